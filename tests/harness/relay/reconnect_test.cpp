// The reconnection stages and the resubscription, called directly on a link to a scripted relay:
// the name-resolution allowance, the open-ended ladder and its cap, the pacing of resent
// subscriptions, deferred commands, and the drain after a reconnect. Pauses are recorded at their
// nominal value and waited as a thousandth of it.
#include "relay/reconnect.hpp"

#include <gtest/gtest.h>

#include "link_support.hpp"

namespace tavrel::relay {
namespace {

using namespace test;
using log::Level;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// Completes at once with the given error, so the connector can hand back a failed attempt without
// touching the network.
runtime::awaitable<expected<AuthenticatedConnection, RelayError>> fail_with(RelayError error) {
  co_return unexpected(std::move(error));
}

// A WebSocket name-resolution failure whose text is recognised by is_dns_error, as the DnsErrors
// test checks. The stages treat it separately from other failures.
RelayError dns_error() {
  return RelayError::websocket(ws_client::Error::name_resolution(
      std::make_error_code(std::errc::host_unreachable), "Name or service not known"));
}

// Turns whole seconds into nanoseconds so an expected pause list compares directly with
// jitter.nominal().
std::vector<nanoseconds> secs(std::initializer_list<int> values) {
  std::vector<nanoseconds> out;
  for (int v : values) out.push_back(seconds(v));
  return out;
}

// The fixture drives the reconnect stages by hand on a RelayLink. BgState lives in the fixture, so
// it persists across make_link calls within one test.
class Reconnect : public ::testing::Test {
 protected:
  // The link's first connection is the relay's first; `failures` later connection attempts fail
  // with `error` before they reach the relay again.
  void make_link(int failures, RelayError error) {
    // The jitter function is swapped for the log's, so every pause is recorded at its nominal
    // length.
    RelayTimings timings = short_timings();
    timings.jitter = jitter.fn();
    RelayContext context = test_context(relay.url(), timings);
    const std::string url = relay.url();
    // Each call counts one attempt. The first `failures` calls fail with `error`, and every later
    // call connects to the scripted relay. For example, with failures = 12, calls 1–12 fail and
    // call 13 connects.
    context.connector = [this, failures, error, url]() {
      if (++attempts <= failures) return fail_with(error);
      return do_connect(url, std::nullopt, agent_keys());
    };
    // The event and control outlets are bounded at 16. The command channel uses the production
    // capacity.
    auto [etx, erx] = runtime::channel<std::optional<TavrelEvent>>(16);
    auto [ctx, crx] = runtime::channel<nostr::Event>(16);
    auto [command_tx, command_rx] = runtime::channel<RelayCommand>(kCommandChannelCapacity);
    // The first connection is made directly with do_connect, not through the connector, so it
    // never counts as an attempt.
    auto first = rt.block_on(owned(
        [&]() -> runtime::awaitable<std::optional<expected<AuthenticatedConnection, RelayError>>> {
          co_return co_await do_connect(url, std::nullopt, agent_keys());
        }));
    ASSERT_TRUE(*first);
    // Clears the count left by an earlier make_link in the same test, so the failure budget starts
    // fresh each time.
    attempts = 0;
    // The link starts on the first connection's WebSocket. The relay's first script holds that
    // connection open.
    link.emplace(RelayLink{std::move(context), std::move((*first)->websocket),
                           std::move(command_rx), Outlets{std::move(etx), std::move(ctx)}});
    commands.emplace(std::move(command_tx));
    events.emplace(std::move(erx));
  }

  // Runs one coroutine to completion on the test runtime and returns its value.
  template <class T>
  T run(std::function<runtime::awaitable<T>()> f) {
    return rt.block_on(owned(std::move(f)));
  }

  runtime::Runtime rt{runtime::test::small_runtime()};
  JitterLog jitter;
  FrameLog received;  // frames of the connections after the first
  // The first script authenticates and holds the link's initial connection. The second script
  // authenticates and records what the client sends into `received`.
  ConnectionScripts relay{{[](tavrel::test::RelayPeer& peer) {
                             accept_auth(peer);
                             peer.hold();
                           },
                           [this](tavrel::test::RelayPeer& peer) {
                             accept_auth(peer);
                             record_frames(peer, received);
                           }}};
  // Only the connector increments this; make_link resets it.
  std::atomic<int> attempts{0};
  std::optional<RelayLink> link;
  std::optional<CommandSender> commands;
  std::optional<EventReceiver> events;
  // Shared reconnect and subscription state, passed to every stage under test.
  BgState state;
};

// Twelve DNS failures followed by success test the ten-failure DNS allowance before failures start
// counting as ladder attempts.
TEST_F(Reconnect, TheAutonomousStageForgivesTenNameResolutionFailures) {
  make_link(12, dns_error());
  log::CaptureSink logs;
  const auto result = run<ReconnectResult>([&]() -> runtime::awaitable<ReconnectResult> {
    co_return co_await try_autonomous_reconnect(*link, state);
  });
  EXPECT_EQ(result, ReconnectResult::kReconnected);
  // Ten flat 2 s retries while the attempt stays at 1, then the 11th and 12th count as attempts
  // 1 and 2, each followed by its back-off; attempt 3 connects.
  std::vector<nanoseconds> expected(10, seconds(2));
  expected.push_back(seconds(1));
  expected.push_back(seconds(2));
  EXPECT_EQ(jitter.nominal(), expected);
  const auto warnings = relay_logs(logs, Level::kWarn);
  // Twelve warnings in total: ten forgiven DNS failures, then two counted attempt failures.
  ASSERT_EQ(warnings.size(), 12u);
  EXPECT_EQ(warnings[0], "autonomous reconnect DNS failure (1/10), flat retry in 2.0s: " +
                             dns_error().to_string());
  EXPECT_TRUE(
      warnings[9].starts_with("autonomous reconnect DNS failure (10/10), flat retry in "
                              "2.0s: "));
  EXPECT_TRUE(warnings[10].starts_with("autonomous reconnect attempt 1 failed: WebSocket error: "));
  EXPECT_TRUE(warnings[11].starts_with("autonomous reconnect attempt 2 failed: "));
  const auto infos = relay_logs(logs, Level::kInfo);
  // Eleven "attempt 1/5" announcements: the ten forgiven tries plus the eleventh, which is the
  // first one counted.
  EXPECT_EQ(count_prefixed(infos, "autonomous reconnect attempt 1/5 to " + relay.url() + "…"), 11u);
  EXPECT_EQ(count_prefixed(infos, "autonomous reconnect attempt 3/5 to "), 1u);
  EXPECT_EQ(count_prefixed(infos, "autonomous reconnect succeeded (attempt 3)"), 1u);
  // Two retry announcements, matching the 1 s and 2 s back-offs in the pause list.
  EXPECT_EQ(count_prefixed(infos, "retrying autonomous reconnect in "), 2u);
}

// Five ordinary failures use up all five attempts. The connector would succeed on a sixth call,
// but that call is never made.
TEST_F(Reconnect, TheAutonomousStageGivesUpAfterFiveAttempts) {
  make_link(5, RelayError::connection_closed());
  log::CaptureSink logs;
  const auto result = run<ReconnectResult>([&]() -> runtime::awaitable<ReconnectResult> {
    co_return co_await try_autonomous_reconnect(*link, state);
  });
  EXPECT_EQ(result, ReconnectResult::kGaveUp);
  // The back-off doubles from 1 s between attempts.
  EXPECT_EQ(jitter.nominal(), secs({1, 2, 4, 8}));  // no pause after the fifth
  // One warning per failed attempt.
  EXPECT_EQ(count_prefixed(relay_logs(logs, Level::kWarn), "autonomous reconnect attempt "), 5u);
}

// Each case sets a starting rung and a failure count. The test checks the pauses taken and the
// rung stored after the reconnect succeeds.
TEST_F(Reconnect, TheOpenEndedStageClimbsItsLadderToTheCapAndForgivesEveryDnsFailure) {
  struct Case {
    const char* name;
    std::uint64_t start_step;
    int failures;
    RelayError error;
    std::vector<nanoseconds> pauses;
    std::uint64_t stored_step;
  };
  // From rung 0 the pauses are 1 s and 2 s, and the stored rung is 1. From rung 5 the pauses are
  // 32 s, then 64 s capped to 60 s twice, and the stored rung is 7. A DNS failure pauses a flat 2
  // s and leaves the rung unchanged.
  const Case cases[] = {
      {"from the bottom", 0, 2, RelayError::connection_closed(), secs({1, 2}), 1},
      {"capped at 60 s", 5, 3, RelayError::timeout(), secs({32, 60, 60}), 7},
      {"name resolution never climbs", 3, 15, dns_error(), std::vector<nanoseconds>(15, seconds(2)),
       3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The jitter log is a fixture member and keeps growing across cases, so only the entries added
    // by this case are compared.
    const std::size_t earlier = jitter.nominal().size();
    make_link(c.failures, c.error);
    // State carries over between cases, so each case sets its own starting rung.
    state.reconnect_backoff_step = c.start_step;
    log::CaptureSink logs;
    const auto result = run<DrainResult>([&]() -> runtime::awaitable<DrainResult> {
      co_return co_await wait_for_reconnect(*link, state);
    });
    EXPECT_EQ(result, DrainResult::kDone);
    const auto nominal = jitter.nominal();
    EXPECT_EQ(std::vector<nanoseconds>(nominal.begin() + static_cast<std::ptrdiff_t>(earlier),
                                       nominal.end()),
              c.pauses);
    EXPECT_EQ(state.reconnect_backoff_step, c.stored_step);
    const auto infos = relay_logs(logs, Level::kInfo);
    // One announcement for each failed attempt, plus one for the attempt that succeeds.
    EXPECT_EQ(count_prefixed(infos, "attempting relay reconnect to " + relay.url() + "…"),
              static_cast<std::size_t>(c.failures + 1));
    EXPECT_EQ(count_prefixed(infos, "relay reconnected to " + relay.url()), 1u);
    const auto warnings = relay_logs(logs, Level::kWarn);
    // Only the name-resolution case has the WebSocket kind here. The 15 below is that case's
    // failure count.
    if (c.error.kind() == RelayError::Kind::WebSocket) {
      EXPECT_EQ(count_prefixed(warnings,
                               "relay reconnect DNS failure (not consuming ladder "
                               "rung): " +
                                   dns_error().to_string()),
                15u);
      EXPECT_EQ(count_prefixed(warnings, "retrying reconnect in "), 0u);
    } else {
      EXPECT_EQ(count_prefixed(warnings, "relay reconnect failed: " + c.error.to_string()),
                static_cast<std::size_t>(c.failures));
      EXPECT_EQ(count_prefixed(warnings, "retrying reconnect in "),
                static_cast<std::size_t>(c.failures));
    }
    // Drops this case's link before the next case builds a new one.
    link.reset();
  }
}

TEST_F(Reconnect, ResubscriptionIsPacedAndDefersCommandsToItsEnd) {
  // With no failures, the error argument is never used.
  make_link(0, RelayError::timeout());
  ASSERT_TRUE(link);
  // The test's relay records the connections after the first: reconnect once, plainly.
  const auto reconnected = run<ReconnectResult>([&]() -> runtime::awaitable<ReconnectResult> {
    co_return co_await try_autonomous_reconnect(*link, state);
  });
  ASSERT_EQ(reconnected, ReconnectResult::kReconnected);

  const base::Uuid c = *base::Uuid::parse("6ba7b810-9dad-11d1-80b4-00c04fd430c8");
  for (const base::Uuid& ch : {channel_a(), channel_b(), c}) {
    // Every channel gets a filter, so all three are resent.
    state.subscriptions[ch] = channel_sub_id(ch);
    state.channel_filters[ch] = ChannelFilter{};
  }
  // The resent REQ for channel a is expected to carry since = 895. That is five below the
  // lost-since value of 900, not derived from the last-seen value of 1000.
  state.channel_last_seen[channel_a()] = 1000;
  state.channel_lost_since[channel_a()] = 900;
  state.membership_wanted = true;
  state.observer_control_wanted = true;
  // Channel b is marked as waiting on the rate limit. Since it is resent anyway, this entry is
  // expected to be cleared.
  state.rate_limited_pending[channel_b()] = state.now();
  const base::Uuid late = *base::Uuid::parse("6ba7b811-9dad-11d1-80b4-00c04fd430c8");
  // These commands are queued before resubscribing. The Subscribe must come out after the channel,
  // membership and observer-control REQs. The Reconnect is discarded as stale.
  ASSERT_TRUE(send_command(rt, *commands,
                           RelayCommand{RelayCommand::Subscribe{late, std::nullopt, 10, false}}));
  ASSERT_TRUE(send_command(rt, *commands, RelayCommand{RelayCommand::Reconnect{}}));

  log::CaptureSink logs;
  const auto started = std::chrono::steady_clock::now();
  const auto result = run<DrainResult>([&]() -> runtime::awaitable<DrainResult> {
    co_return co_await resubscribe_after_reconnect(*link, state, true);
  });
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(result, DrainResult::kDone);

  // Six frames: three channel REQs, then membership, observer control, and the deferred Subscribe.
  const auto frames = received.wait_for(6);
  ASSERT_EQ(frames.size(), 6u);
  std::vector<std::string> ids;
  // Element 1 of each REQ frame is the subscription id.
  for (const std::string& f : frames) ids.push_back(frame_json(f)[1]);
  // Only the last three ids are checked in order; the order of the three channel REQs is not
  // asserted.
  EXPECT_EQ(std::vector<std::string>(ids.begin() + 3, ids.end()),
            (std::vector<std::string>{std::string(kMembershipSubId),
                                      std::string(kObserverControlSubId), channel_sub_id(late)}));
  // channel, pause, channel, pause, channel, pause, pause, membership, pause, observer control,
  // then the deferred Subscribe.
  EXPECT_GE(took, 5 * link->context.timings.pacing);
  for (const std::string& f : frames) {
    const auto json = frame_json(f);
    if (json[1] == channel_sub_id(channel_a())) {
      // Element 2 is the filter object.
      EXPECT_EQ(json[2]["since"], 895);
    }
  }
  // Kept until the resent request's stored events have ended.
  EXPECT_TRUE(state.channel_lost_since.contains(channel_a()));
  // End of stored events for channel a's resent subscription is what clears its lost-since entry.
  state.note_end_of_stored(channel_sub_id(channel_a()));
  EXPECT_FALSE(state.channel_lost_since.contains(channel_a()));
  EXPECT_TRUE(state.rate_limited_pending.empty());  // forgotten: every channel was resent
  EXPECT_TRUE(logs.contains(Level::kInfo, kRelayLogTarget,
                            "resubscribing to 3 channel(s) after reconnect"));
  EXPECT_TRUE(
      logs.contains(Level::kDebug, kRelayLogTarget, "drained stale Reconnect after reconnect"));
}

TEST_F(Reconnect, WithoutChannelsTheMembershipReqGoesOutAtOnceAndTheGateParksWhatItMeets) {
  make_link(0, RelayError::timeout());
  ASSERT_TRUE(link);
  ASSERT_EQ(run<ReconnectResult>([&]() -> runtime::awaitable<ReconnectResult> {
              co_return co_await try_autonomous_reconnect(*link, state);
            }),
            ReconnectResult::kReconnected);
  state.membership_wanted = true;
  state.observer_control_wanted = true;
  // The subscription has no ChannelFilter, so resubscription has nothing it may send for it.
  state.subscriptions[channel_a()] = channel_sub_id(channel_a());  // no filter: never sent
  // With the gate closed, nothing goes out. Membership and observer control are left pending, and
  // the channel is parked in rate_limited_pending.
  state.set_rate_limit_gate(30);
  log::CaptureSink logs;
  EXPECT_EQ(run<DrainResult>([&]() -> runtime::awaitable<DrainResult> {
              co_return co_await resubscribe_after_reconnect(*link, state, true);
            }),
            DrainResult::kDone);
  EXPECT_TRUE(state.membership_resub_pending);
  EXPECT_TRUE(state.observer_control_resub_pending);
  EXPECT_TRUE(state.rate_limited_pending.contains(channel_a()));

  // Gate open: the channel without a filter is parked for retry, never sent empty.
  state.rate_limited_until.reset();
  state.rate_limited_pending.clear();
  EXPECT_EQ(run<DrainResult>([&]() -> runtime::awaitable<DrainResult> {
              co_return co_await resubscribe_after_reconnect(*link, state, true);
            }),
            DrainResult::kDone);
  // Without a filter, the channel moves to the retry set instead of being sent with an empty
  // filter.
  EXPECT_TRUE(state.resubscribe_retry.contains(channel_a()));
  EXPECT_TRUE(logs.contains(Level::kWarn, kRelayLogTarget,
                            "missing filter for channel " + channel_a().to_string() +
                                " — skipping resubscribe (fail-closed)"));
  // The only frames on the new connection are the two REQs sent after the gate opened.
  const auto frames = received.wait_for(2);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frame_json(frames[0])[1], kMembershipSubId);
  EXPECT_EQ(frame_json(frames[1])[1], kObserverControlSubId);
}

TEST_F(Reconnect, ShutdownDuringAPauseStopsAndAFailedSendTurnsTheRestIntoIntent) {
  make_link(0, RelayError::timeout());
  ASSERT_TRUE(link);
  // Shutdown is queued before the pause starts. backoff_sleep then reports false rather than
  // completing its nominal 30 s.
  ASSERT_TRUE(send_command(rt, *commands, RelayCommand{RelayCommand::Shutdown{}}));
  EXPECT_FALSE(run<bool>([&]() -> runtime::awaitable<bool> {
    co_return co_await backoff_sleep(*link, state, std::chrono::seconds(30));
  }));

  // A failed send in the drain: the commands after it are recorded, a Reconnect dropped.
  link->websocket.close_now();
  // The first Subscribe is the one whose send fails. The three commands after it reach the drain
  // with the link already down.
  for (RelayCommand command :
       {RelayCommand{RelayCommand::Subscribe{channel_a(), std::nullopt, 5, false}},
        RelayCommand{RelayCommand::Reconnect{}},
        RelayCommand{RelayCommand::Subscribe{channel_b(), std::nullopt, 6, false}},
        RelayCommand{RelayCommand::SubscribeMembership{}}}) {
    ASSERT_TRUE(send_command(rt, *commands, std::move(command)));
  }
  log::CaptureSink logs;
  EXPECT_EQ(run<DrainResult>([&]() -> runtime::awaitable<DrainResult> {
              co_return co_await drain_post_reconnect(*link, state);
            }),
            DrainResult::kFailed);
  // Both channel subscriptions end up in state, including the one whose send failed.
  EXPECT_TRUE(state.subscriptions.contains(channel_a()));
  EXPECT_TRUE(state.subscriptions.contains(channel_b()));
  EXPECT_TRUE(state.membership_wanted);
  EXPECT_EQ(count_prefixed(relay_logs(logs, Level::kWarn),
                           "send failed during post-reconnect "
                           "drain — recording remaining commands "
                           "as intent"),
            1u);
  // The Reconnect is dropped without the stale-Reconnect message that a successful drain logs.
  EXPECT_FALSE(
      logs.contains(Level::kDebug, kRelayLogTarget, "drained stale Reconnect after reconnect"));
}

// Recognition depends on the message text, not the error kind: HTTP errors with these phrases also
// count. A shorter phrase such as "no such host" does not.
TEST(DnsErrors, AreRecognisedByTheirText) {
  EXPECT_TRUE(is_dns_error(dns_error()));
  EXPECT_TRUE(is_dns_error(RelayError::http("nodename nor servname provided")));
  EXPECT_TRUE(is_dns_error(RelayError::http("No such host is known")));
  EXPECT_FALSE(is_dns_error(RelayError::http("no such host")));
  EXPECT_FALSE(is_dns_error(RelayError::connection_closed()));
}

}  // namespace
}  // namespace tavrel::relay
