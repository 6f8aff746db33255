// The relay handle: the first-connection ladder against a scripted relay, the queueing
// operations and the publisher with a full or closed command channel, stopping (in time, late,
// by dropping the handle), scope tags and typing indicators, and the REST client it hands out.
#include "relay/harness_relay.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "link_support.hpp"
#include "support/fake_transport.hpp"

namespace tavrel::relay {
namespace {

using namespace test;
using log::Level;
using std::chrono::nanoseconds;
using std::chrono::seconds;
using Peer = tavrel::test::RelayPeer;

using ConnectResult = std::optional<expected<HarnessRelay, RelayError>>;

// Turns whole seconds into nanoseconds so an expected retry ladder compares directly with
// jitter.nominal(); secs({1, 2}) gives {1s, 2s}.
std::vector<nanoseconds> secs(std::initializer_list<int> values) {
  std::vector<nanoseconds> out;
  for (int v : values) out.push_back(seconds(v));
  return out;
}

// A task that only sleeps. Given 60 s, it outlasts every shutdown wait used here, so the handle
// has to abort it.
runtime::awaitable<void> idle_for(std::chrono::seconds d) { co_await runtime::sleep(d); }

// The publisher is taken by value, so the spawned coroutine keeps its own copy in its frame. The
// publish is expected to succeed once the command channel has room.
runtime::awaitable<void> publish_one(RelayEventPublisher publisher) {
  auto published = co_await publisher.publish_event(signed_event(9, {}));
  EXPECT_TRUE(published);
}

class Handle : public ::testing::Test {
 protected:
  // Connects with short timings, jitter recorded in the fixture's JitterLog, and an HTTP transport
  // answering 200 with an empty JSON array. It blocks on the runtime until the connect ladder ends
  // in success or failure.
  ConnectResult connect(const std::string& url) {
    HarnessRelayOptions options;
    options.timings = short_timings();
    options.timings.jitter = jitter.fn();
    options.http = tavrel::test::FakeTransport::answering(200, "[]");
    return rt.block_on(owned([&]() -> runtime::awaitable<ConnectResult> {
      co_return co_await HarnessRelay::connect(url, std::nullopt, agent_keys(), options);
    }));
  }

  // A handle around a command channel the test holds the other end of, and optionally a task.
  HarnessRelay handle_on(CommandReceiver*& receiver,
                         std::optional<runtime::JoinHandle<void>> task = std::nullopt,
                         std::chrono::nanoseconds wait = seconds(2)) {
    // Only the receiving end of this event channel goes into the handle; its sending end is
    // destroyed when this function returns.
    auto [etx, erx] = runtime::channel<std::optional<TavrelEvent>>(4);
    auto [command_tx, command_rx] = runtime::channel<RelayCommand>(kCommandChannelCapacity);
    // The receiver is heap-owned by the fixture's vector, so the pointer handed back survives the
    // vector's growth. Clearing the vector destroys the receiver, which closes the reading side of
    // the command channel.
    receivers.push_back(std::make_unique<CommandReceiver>(std::move(command_rx)));
    receiver = receivers.back().get();
    // The wss URL here is the one rest_client later turns into its HTTP base URL, and wait bounds
    // how long shutdown lets the task run before aborting it.
    return HarnessRelay(HarnessRelay::Parts{std::move(erx), std::nullopt, std::move(command_tx),
                                            tavrel::test::FakeTransport::answering(200, "[]"),
                                            "wss://relay.example.com/", agent_keys(), std::nullopt,
                                            std::move(task), wait});
  }

  runtime::Runtime rt{runtime::test::small_runtime()};
  // Records the nominal delay of each retry, so tests can check the ladder without depending on
  // the jittered value.
  JitterLog jitter;
  // Frames the scripted relay receives, filled by record_frames.
  FrameLog received;
  std::vector<std::unique_ptr<CommandReceiver>> receivers;
};

TEST_F(Handle, TheFirstConnectionIsRetriedOnItsLadderAndTheHandleStopsCleanly) {
  std::atomic<bool> close_received{false};
  Latch script_done;
  // Five connections are refused before the sixth is authenticated, so the ladder's five waits
  // fall between six attempts.
  ConnectionScripts relay({refuse, refuse, refuse, refuse, refuse, [&](Peer& peer) {
                             accept_auth(peer);
                             record_frames(peer, received);
                             close_received = peer.close_received();
                             script_done.open();
                           }});
  log::CaptureSink logs;
  auto connected = connect(relay.url());
  ASSERT_TRUE(*connected) << (*connected).error().to_string();
  HarnessRelay& handle = **connected;
  // The delays double from 1 s: 1, 2, 4, 8 and 16 s between the six attempts.
  EXPECT_EQ(jitter.nominal(), secs({1, 2, 4, 8, 16}));
  const auto warnings = relay_logs(logs, Level::kWarn);
  const auto infos = relay_logs(logs, Level::kInfo);
  // Warnings number attempts from 0, while each retry message names the next attempt, so attempt
  // k's failure pairs with "attempt k+1".
  for (int k = 0; k < 5; ++k) {
    EXPECT_EQ(count_prefixed(warnings, fmt::format("initial relay connect attempt {} failed: ", k)),
              1u);
    EXPECT_EQ(count_prefixed(infos,
                             fmt::format("retrying initial relay connect (attempt {}) in ", k + 1)),
              1u);
  }

  const bool queued = rt.block_on(owned([&]() -> runtime::awaitable<bool> {
    auto subscribed = co_await handle.subscribe_channel(channel_a(), std::nullopt, false);
    co_return subscribed.has_value();
  }));
  EXPECT_TRUE(queued);
  EXPECT_TRUE(logs.contains(Level::kDebug, kRelayLogTarget,
                            "queued subscribe for channel " + channel_a().to_string()));
  // The queued subscribe reaches the relay as exactly one frame.
  ASSERT_EQ(received.wait_for(1).size(), 1u);

  // Taken before shutdown so it can still be used after the background task is gone.
  RelayEventPublisher publisher = handle.event_publisher();
  rt.block_on(owned([&]() -> runtime::awaitable<void> { co_await handle.shutdown(); }));
  EXPECT_TRUE(script_done.wait());
  // The relay saw the close frame that shutdown sent.
  EXPECT_TRUE(close_received);
  // The task finished within its wait, so no abort warning was written.
  EXPECT_EQ(count_prefixed(relay_logs(logs, Level::kWarn), "relay background task did not finish"),
            0u);

  // The task has ended: publishing fails, waiting or not.
  const auto published =
      rt.block_on(owned([&]() -> runtime::awaitable<std::optional<expected<void, RelayError>>> {
        co_return co_await publisher.publish_event(signed_event(9, {}));
      }));
  ASSERT_FALSE(*published);
  EXPECT_EQ(published->error().to_string(), "Connection closed");
  EXPECT_EQ(publisher.try_publish_event(signed_event(9, {})).error().to_string(),
            "Connection closed");
}

// Every attempt times out. The error text is still "Connection closed", but timed_out() tells this
// cause apart.
TEST_F(Handle, AFirstConnectionThatTimesOutSaysSo) {
  HarnessRelayOptions options;
  options.timings = short_timings();
  options.timings.jitter = jitter.fn();
  options.http = tavrel::test::FakeTransport::answering(200, "[]");
  options.connector = []() -> runtime::awaitable<expected<AuthenticatedConnection, RelayError>> {
    co_return unexpected(RelayError::connect_timed_out());
  };
  log::CaptureSink logs;
  auto connected = rt.block_on(owned([&]() -> runtime::awaitable<ConnectResult> {
    co_return co_await HarnessRelay::connect("wss://relay.example.com/", std::nullopt, agent_keys(),
                                             options);
  }));
  ASSERT_FALSE(*connected);
  EXPECT_EQ(connected->error().to_string(), "Connection closed");
  EXPECT_TRUE(connected->error().timed_out());
  const auto warnings = relay_logs(logs, Level::kWarn);
  // Each of the six attempts writes both the websocket timeout warning and the attempt-failed
  // warning.
  EXPECT_EQ(count_prefixed(warnings, "relay did not open the websocket within "), 6u);
  EXPECT_EQ(count_prefixed(warnings, "initial relay connect attempt "), 6u);
}

TEST_F(Handle, TheFirstConnectionFailsAfterSixAttemptsOrAtOnceOnATerminalError) {
  {
    // A relay that refuses every connection gets six connections, six warnings and the same five
    // waits as a ladder that succeeds.
    ConnectionScripts relay({refuse});
    log::CaptureSink logs;
    auto connected = connect(relay.url());
    ASSERT_FALSE(*connected);
    EXPECT_EQ(relay.connections(), 6u);
    EXPECT_EQ(count_prefixed(relay_logs(logs, Level::kWarn), "initial relay connect attempt "), 6u);
    EXPECT_EQ(jitter.nominal(), secs({1, 2, 4, 8, 16}));
  }
  // The relay answers the client's AUTH with a rejection and keeps the socket open, so the failure
  // comes from the OK frame alone. Being terminal, it ends the ladder after one connection, with
  // no retry.
  ConnectionScripts relay({[](Peer& peer) {
    peer.send_text(R"(["AUTH","c"])");
    peer.read_text();
    peer.send_text(R"(["OK","x",false,"restricted: not invited"])");
    peer.hold();
  }});
  log::CaptureSink logs;
  auto connected = connect(relay.url());
  ASSERT_FALSE(*connected);
  EXPECT_EQ(connected->error().to_string(), "Auth failed: restricted: not invited");
  EXPECT_EQ(relay.connections(), 1u);
  EXPECT_EQ(relay_logs(logs, Level::kWarn),
            std::vector<std::string>{
                "initial relay connect failed with terminal error: Auth failed: restricted: not "
                "invited"});
}

TEST_F(Handle, QueueingFailsWithConnectionClosedOnceTheTaskHasEnded) {
  CommandReceiver* commands = nullptr;
  HarnessRelay handle = handle_on(commands);
  // Destroying the receiver closes the command channel, as if the background task had ended.
  receivers.clear();  // the background task is gone
  log::CaptureSink logs;
  const auto results = rt.block_on(owned([&]() -> runtime::awaitable<std::vector<std::string>> {
    std::vector<std::string> out;
    auto a = co_await handle.subscribe_channel(channel_a(), std::nullopt, false);
    out.push_back(a ? "ok" : a.error().to_string());
    auto b = co_await handle.unsubscribe_channel(channel_a());
    out.push_back(b ? "ok" : b.error().to_string());
    auto c = co_await handle.set_startup_watermark(5);
    out.push_back(c ? "ok" : c.error().to_string());
    auto d = co_await handle.subscribe_membership_notifications();
    out.push_back(d ? "ok" : d.error().to_string());
    co_return out;
  }));
  // Each of the four queueing calls reports "Connection closed", and none of them writes a log
  // line.
  EXPECT_EQ(results, std::vector<std::string>(4, "Connection closed"));
  EXPECT_EQ(handle.try_publish_event(signed_event(9, {})).error().to_string(), "Connection closed");
  EXPECT_TRUE(logs.records().empty());
  rt.block_on(owned([&]() -> runtime::awaitable<void> { co_await handle.shutdown(); }));
}

TEST_F(Handle, AFullCommandChannelDropsOffersAndMakesPublishersWait) {
  CommandReceiver* commands = nullptr;
  HarnessRelay handle = handle_on(commands);
  // Fills the command channel to capacity while nothing reads it.
  for (std::size_t i = 0; i < kCommandChannelCapacity; ++i) {
    ASSERT_TRUE(handle.try_publish_event(signed_event(9, {})));
  }
  // A full channel is reported with the same "Connection closed" error as a closed one.
  EXPECT_EQ(handle.try_publish_event(signed_event(9, {})).error().to_string(), "Connection closed");
  RelayEventPublisher publisher = handle.event_publisher();
  EXPECT_FALSE(publisher.try_publish_event(signed_event(9, {})));

  // publish_event waits for room rather than failing. It is still pending after 100 ms and
  // finishes once one command is read.
  auto waiting = runtime::spawn(rt.executor(), publish_one(publisher));
  EXPECT_FALSE(ended_within(rt, waiting, std::chrono::milliseconds(100)));
  ASSERT_TRUE(commands->try_recv());  // the task takes one command: room for the waiting one
  EXPECT_TRUE(ended_within(rt, waiting));
}

TEST_F(Handle, AShutdownThatRunsOutOfTimeAbortsTheTask) {
  auto hung = runtime::spawn(rt.executor(), idle_for(seconds(60)));
  CommandReceiver* commands = nullptr;
  // A 200 ms wait against a task sleeping 60 s. The warning names the wait, the task is aborted
  // well before its sleep ends, and the Shutdown command was still queued.
  HarnessRelay handle = handle_on(commands, hung, std::chrono::milliseconds(200));
  log::CaptureSink logs;
  rt.block_on(owned([&]() -> runtime::awaitable<void> { co_await handle.shutdown(); }));
  EXPECT_TRUE(logs.contains(Level::kWarn, kRelayLogTarget,
                            "relay background task did not finish in 200ms — aborting"));
  EXPECT_TRUE(ended_within(rt, hung, seconds(5)));
  EXPECT_TRUE(commands->try_recv().value().is<RelayCommand::Shutdown>());
}

TEST_F(Handle, DroppingAHandleOffersShutdownAndAbortsTheTaskAtOnce) {
  auto hung = runtime::spawn(rt.executor(), idle_for(seconds(60)));
  CommandReceiver* commands = nullptr;
  { HarnessRelay handle = handle_on(commands, hung); }
  EXPECT_TRUE(ended_within(rt, hung, seconds(5)));
  EXPECT_TRUE(commands->try_recv().value().is<RelayCommand::Shutdown>());
}

TEST_F(Handle, ScopeTagsAndTheTypingIndicator) {
  const std::string root(64, 'a');
  const std::string reply(64, 'b');
  const std::string h = channel_a().to_string();
  struct Case {
    std::optional<std::string_view> root, reply;
    std::vector<nostr::Tag> tags;
  };
  // The h tag always comes first. A root alone adds nothing. A root with a different reply adds
  // both e tags, marked root and reply. A root equal to the reply, or a reply alone, adds only the
  // reply tag.
  const Case cases[] = {
      {std::nullopt, std::nullopt, {{"h", h}}},
      {root, std::nullopt, {{"h", h}}},
      {root, reply, {{"h", h}, {"e", root, "", "root"}, {"e", reply, "", "reply"}}},
      {reply, reply, {{"h", h}, {"e", reply, "", "reply"}}},
      {std::nullopt, reply, {{"h", h}, {"e", reply, "", "reply"}}},
  };
  for (const Case& c : cases) EXPECT_EQ(thread_scope_tags(channel_a(), c.root, c.reply), c.tags);

  CommandReceiver* commands = nullptr;
  HarnessRelay handle = handle_on(commands);
  // The typing event has kind 20002 and empty content, carries the root-and-reply tags, is signed
  // with the agent's keys and is stamped with the current time to within 5 s.
  auto typing = handle.build_typing_event(channel_a(), root, reply);
  ASSERT_TRUE(typing);
  EXPECT_EQ(typing->kind, 20002);
  EXPECT_EQ(typing->content, "");
  EXPECT_EQ(typing->tags, cases[2].tags);
  EXPECT_EQ(typing->pubkey, agent_keys()->public_key());
  EXPECT_TRUE(nostr::has_valid_id(*typing) && nostr::has_valid_signature(*typing));
  EXPECT_LE(now_unix_seconds() - typing->created_at, 5u);
}

TEST_F(Handle, RestClientsAndChannelDiscoveryUseTheSharedHttpClient) {
  CommandReceiver* commands = nullptr;
  HarnessRelay handle = handle_on(commands);
  const RestClient rest = handle.rest_client();
  // The base URL comes from the relay URL: wss becomes https and the trailing slash is dropped.
  EXPECT_EQ(rest.base_url(), "https://relay.example.com");
  EXPECT_EQ(rest.public_key(), agent_keys()->public_key());
  log::CaptureSink logs;
  const auto discovered = rt.block_on(
      owned([&]() -> runtime::awaitable<std::optional<expected<DiscoveredChannels, RelayError>>> {
        // With the HTTP transport answering "[]", discovery succeeds with no channels and logs the
        // count.
        co_return co_await handle.discover_channels();
      }));
  ASSERT_TRUE(*discovered);
  EXPECT_TRUE((*discovered)->empty());
  EXPECT_TRUE(logs.contains(Level::kDebug, kRelayLogTarget, "discovered 0 channel(s)"));
  // For a handle built this way, take_control_receiver hands out nothing.
  EXPECT_FALSE(handle.take_control_receiver());
}

}  // namespace
}  // namespace tavrel::relay
