// The background task against scripted relays, with short timings and pauses recorded at their
// nominal value (waited as a thousandth of it): losing the connection and both reconnection
// stages, a stale Reconnect, Shutdown in a pause, a dead connection found by its pings, the
// ladder reset of a stable connection, the proactive resubscription after lost events, and the
// close frame at the end.
#include "relay/background.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "link_support.hpp"

namespace tavrel::relay {
namespace {

using namespace test;
using log::Level;
using std::chrono::nanoseconds;
using std::chrono::seconds;
using Peer = tavrel::test::RelayPeer;

std::vector<nanoseconds> background_secs(std::initializer_list<int> values) {
  std::vector<nanoseconds> out;
  for (int v : values) out.push_back(seconds(v));
  return out;
}

RelayCommand subscribe(base::Uuid channel) {
  return RelayCommand{RelayCommand::Subscribe{channel, std::nullopt, 100, false}};
}

class Background : public ::testing::Test {
 protected:
  RelayContext context_for(const std::string& url) {
    RelayTimings timings = short_timings();
    timings.jitter = jitter.fn();
    return test_context(url, timings);
  }

  // Handshake, then drop the connection once the first connection has been handed to the task:
  // a relay that drops at once can race the end of the client's handshake (a send completing
  // after the close is reported as a closed connection), and that first connection must succeed.
  ConnectionScripts::Script accept_then_drop() {
    return [this](Peer& peer) {
      accept_auth(peer);
      handed_over.wait();
    };
  }

  // The background task on its first connection; the relay may drop that connection from now on.
  std::optional<BackgroundRun> start(RelayContext context) {
    auto run = start_background(rt, std::move(context));
    handed_over.open();
    return run;
  }

  runtime::Runtime rt{runtime::test::small_runtime()};
  JitterLog jitter;
  FrameLog received;
  Latch handed_over;
};

TEST_F(Background, FiveFailedAttemptsThenTheOpenEndedStageThenTheQueuedCommand) {
  ConnectionScripts relay(
      {accept_then_drop(), refuse, refuse, refuse, refuse, refuse, [this](Peer& peer) {
         accept_auth(peer);
         record_frames(peer, received);
       }});
  log::CaptureSink logs;
  auto bg = start(context_for(relay.url()));
  ASSERT_TRUE(bg);
  // The main loop hears that the connection dropped, and asks for a subscription meanwhile.
  const auto dropped = recv_within(rt, bg->events);
  ASSERT_TRUE(dropped);
  ASSERT_TRUE(*dropped);
  EXPECT_FALSE(**dropped);
  ASSERT_TRUE(send_command(rt, bg->commands, subscribe(channel_a())));

  const auto frames = received.wait_for(1);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frame_json(frames[0])[1], channel_sub_id(channel_a()));
  EXPECT_EQ(relay.connections(), 7u);
  EXPECT_EQ(jitter.nominal(), background_secs({1, 2, 4, 8}));
  const auto infos = relay_logs(logs, Level::kInfo);
  for (int a = 1; a <= 5; ++a) {
    EXPECT_EQ(count_prefixed(
                  infos, fmt::format("autonomous reconnect attempt {}/5 to {}…", a, relay.url())),
              1u);
  }
  EXPECT_EQ(count_prefixed(infos, "retrying autonomous reconnect in "), 4u);
  EXPECT_EQ(count_prefixed(infos, "attempting relay reconnect to " + relay.url() + "…"), 1u);
  EXPECT_EQ(count_prefixed(infos, "relay reconnected to " + relay.url()), 1u);
  EXPECT_EQ(count_prefixed(relay_logs(logs, Level::kWarn), "autonomous reconnect attempt "), 5u);

  ASSERT_TRUE(send_command(rt, bg->commands, RelayCommand{RelayCommand::Shutdown{}}));
  EXPECT_TRUE(ended_within(rt, bg->task));
}

TEST_F(Background, AReconnectQueuedWhileReconnectingIsDroppedAsStale) {
  Latch release;
  ConnectionScripts relay({accept_then_drop(), [&](Peer& peer) {
                             release.wait();
                             accept_auth(peer);
                             record_frames(peer, received);
                           }});
  log::CaptureSink logs;
  auto bg = start(context_for(relay.url()));
  ASSERT_TRUE(bg);
  const auto dropped = recv_within(rt, bg->events);
  ASSERT_TRUE(dropped && *dropped && !**dropped);
  // The main loop answers the dropped connection with a Reconnect, while the reconnect runs.
  ASSERT_TRUE(send_command(rt, bg->commands, RelayCommand{RelayCommand::Reconnect{}}));
  ASSERT_TRUE(send_command(rt, bg->commands, subscribe(channel_a())));
  release.open();

  ASSERT_EQ(received.wait_for(1).size(), 1u);
  EXPECT_TRUE(
      logs.contains(Level::kDebug, kRelayLogTarget, "drained stale Reconnect after reconnect"));
  ASSERT_TRUE(send_command(rt, bg->commands, RelayCommand{RelayCommand::Shutdown{}}));
  EXPECT_TRUE(ended_within(rt, bg->task));
  EXPECT_EQ(relay.connections(), 2u);  // no second reconnection
}

TEST_F(Background, ShutdownDuringAPacingPauseStopsAtOnceAndSendsACloseFrame) {
  std::atomic<bool> close_received{false};
  Latch script_done;
  ConnectionScripts relay({[](Peer& peer) {
                             accept_auth(peer);
                             for (int i = 0; i < 3; ++i) peer.read_text();  // three REQs, then drop
                           },
                           [&](Peer& peer) {
                             accept_auth(peer);
                             record_frames(peer, received);
                             close_received = peer.close_received();
                             script_done.open();
                           }});
  RelayContext context = context_for(relay.url());
  context.timings.pacing = std::chrono::seconds(60);
  auto bg = start_background(rt, std::move(context));
  ASSERT_TRUE(bg);
  const base::Uuid c = *base::Uuid::parse("6ba7b810-9dad-11d1-80b4-00c04fd430c8");
  for (const base::Uuid& ch : {channel_a(), channel_b(), c}) {
    ASSERT_TRUE(send_command(rt, bg->commands, subscribe(ch)));
  }
  // The resubscription sent its first REQ and now waits its pacing interval.
  ASSERT_EQ(received.wait_for(1).size(), 1u);
  ASSERT_TRUE(send_command(rt, bg->commands, RelayCommand{RelayCommand::Shutdown{}}));
  EXPECT_TRUE(ended_within(rt, bg->task, std::chrono::seconds(10)));
  EXPECT_TRUE(script_done.wait());
  EXPECT_TRUE(close_received);
  EXPECT_EQ(received.frames().size(), 1u);
}

TEST_F(Background, ShutdownDuringABackOffPauseStopsAtOnce) {
  ConnectionScripts relay({accept_then_drop(), refuse});
  RelayContext context = context_for(relay.url());
  context.timings.jitter = [](nanoseconds) -> nanoseconds { return std::chrono::seconds(60); };
  log::CaptureSink logs;
  auto bg = start(std::move(context));
  ASSERT_TRUE(bg);
  const auto dropped = recv_within(rt, bg->events);
  ASSERT_TRUE(dropped && *dropped && !**dropped);
  ASSERT_TRUE(send_command(rt, bg->commands, RelayCommand{RelayCommand::Shutdown{}}));
  EXPECT_TRUE(ended_within(rt, bg->task, std::chrono::seconds(10)));
  EXPECT_EQ(relay.connections(), 2u);  // the first attempt failed; the task ended in its pause
}

TEST_F(Background, AConnectionWhosePingsGoUnansweredIsReplaced) {
  Latch release;
  ConnectionScripts relay({[&](Peer& peer) {
                             accept_auth(peer);
                             release.wait();  // reads nothing: pings go unanswered
                           },
                           [&](Peer& peer) {
                             accept_auth(peer);
                             record_frames(peer, received);
                           }});
  RelayContext context = context_for(relay.url());
  context.timings.ping_period = std::chrono::milliseconds(50);
  context.timings.pong_limit = std::chrono::milliseconds(200);
  log::CaptureSink logs;
  auto bg = start_background(rt, std::move(context));
  ASSERT_TRUE(bg);
  const auto dropped = recv_within(rt, bg->events);
  ASSERT_TRUE(dropped && *dropped && !**dropped);
  ASSERT_TRUE(send_command(rt, bg->commands, subscribe(channel_a())));
  ASSERT_EQ(received.wait_for(1).size(), 1u);
  release.open();
  EXPECT_TRUE(logs.contains(Level::kWarn, kRelayLogTarget,
                            "no pong received within 200ms — connection dead, reconnecting"));
  EXPECT_TRUE(
      logs.contains(Level::kInfo, kRelayLogTarget, "autonomous reconnect succeeded (attempt 1)"));
  ASSERT_TRUE(send_command(rt, bg->commands, RelayCommand{RelayCommand::Shutdown{}}));
  EXPECT_TRUE(ended_within(rt, bg->task));
}

TEST_F(Background, AStableConnectionPutsTheLadderBackToItsFirstStep) {
  // Lost; five autonomous failures; two open-ended failures (the step stays at 1); a connection
  // that answers eight pings (more than the stable time) and drops; five autonomous failures; one
  // open-ended failure, whose pause shows the step; then a connection that holds.
  ConnectionScripts relay({accept_then_drop(), refuse, refuse, refuse, refuse, refuse, refuse, refuse,
                           [](Peer& peer) {
                             accept_auth(peer);
                             peer.hold_until_pings(peer.pings() + 8);
                           },
                           refuse, refuse, refuse, refuse, refuse, refuse,
                           [this](Peer& peer) {
                             accept_auth(peer);
                             record_frames(peer, received);
                           }});
  RelayContext context = context_for(relay.url());
  context.timings.ping_period = std::chrono::milliseconds(20);
  context.timings.stable_after = std::chrono::milliseconds(100);
  log::CaptureSink logs;
  auto bg = start(std::move(context));
  ASSERT_TRUE(bg);
  ASSERT_TRUE(send_command(rt, bg->commands, subscribe(channel_a())));
  const auto frames = received.wait_for(1);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(relay.connections(), 16u);
  EXPECT_EQ(jitter.nominal(), background_secs({1, 2, 4, 8, 1, 2, 1, 2, 4, 8, 1}));
  EXPECT_GE(
      logs.find(Level::kDebug, kRelayLogTarget, "connection stable for >0s — backoff ladder reset")
          .size(),
      1u);
  ASSERT_TRUE(send_command(rt, bg->commands, RelayCommand{RelayCommand::Shutdown{}}));
  EXPECT_TRUE(ended_within(rt, bg->task));
}

TEST_F(Background, EventsLostToAFullChannelAreFetchedAgainByAProactiveResubscription) {
  std::vector<nostr::Event> events{channel_message(channel_a(), 1000),
                                   channel_message(channel_a(), 1001),
                                   channel_message(channel_a(), 1002)};
  ConnectionScripts relay({[&](Peer& peer) {
    accept_auth(peer);
    const auto req = peer.read_text();
    received.push(req.value_or(""));
    for (const nostr::Event& e : events) {
      peer.send_text(R"(["EVENT",")" + channel_sub_id(channel_a()) + R"(",)" + e.as_json() + "]");
    }
    // The lost events are asked for again once the request that was streaming has ended.
    peer.send_text(R"(["EOSE",")" + channel_sub_id(channel_a()) + R"("])");
    record_frames(peer, received);
  }});
  log::CaptureSink logs;
  auto bg = start_background(rt, context_for(relay.url()), /*event_capacity=*/1);
  ASSERT_TRUE(bg);
  ASSERT_TRUE(send_command(rt, bg->commands, subscribe(channel_a())));
  const auto frames = received.wait_for(2);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frame_json(frames[0])[2]["since"], 95);
  // Asked again from the oldest lost event.
  EXPECT_EQ(frame_json(frames[1])[1], channel_sub_id(channel_a()));
  EXPECT_EQ(frame_json(frames[1])[2]["since"], 996);
  EXPECT_TRUE(logs.contains(Level::kInfo, kRelayLogTarget,
                            "proactive resubscribe triggered by backpressure event loss"));
  const auto first = recv_within(rt, bg->events);
  ASSERT_TRUE(first && *first && **first);
  EXPECT_EQ((**first)->event.id, events[0].id);
  ASSERT_TRUE(send_command(rt, bg->commands, RelayCommand{RelayCommand::Shutdown{}}));
  EXPECT_TRUE(ended_within(rt, bg->task));
}

TEST_F(Background, ABurstOfFramesIsHandledInOrderAndAForgedEventNeverReachesTheLoop) {
  std::vector<nostr::Event> events;
  for (int i = 0; i < 40; ++i) events.push_back(channel_message(channel_a(), 1000 + i));
  nostr::Event forged = channel_message(channel_a(), 2000);
  forged.sig.bytes[0] ^= 0x01;
  ConnectionScripts relay({[&](Peer& peer) {
    accept_auth(peer);
    received.push(peer.read_text().value_or(""));
    const std::string sub = channel_sub_id(channel_a());
    for (std::size_t i = 0; i < events.size(); ++i) {
      if (i == 20) peer.send_text(R"(["EVENT",")" + sub + R"(",)" + forged.as_json() + "]");
      if (i == 30) peer.send_text(R"(["EOSE",")" + sub + R"("])");
      peer.send_text(R"(["EVENT",")" + sub + R"(",)" + events[i].as_json() + "]");
    }
    record_frames(peer, received);
  }});
  log::CaptureSink logs;
  auto bg = start_background(rt, context_for(relay.url()), /*event_capacity=*/64);
  ASSERT_TRUE(bg);
  ASSERT_TRUE(send_command(rt, bg->commands, subscribe(channel_a())));
  for (const nostr::Event& expected : events) {
    const auto item = recv_within(rt, bg->events);
    ASSERT_TRUE(item && *item && **item);
    EXPECT_EQ((**item)->event.id, expected.id);
  }
  EXPECT_TRUE(logs.contains(Level::kWarn, kRelayLogTarget,
                            "dropping event " + forged.id.to_hex() + " from subscription " +
                                channel_sub_id(channel_a()) + ": signature does not verify"));
  ASSERT_TRUE(send_command(rt, bg->commands, RelayCommand{RelayCommand::Shutdown{}}));
  EXPECT_TRUE(ended_within(rt, bg->task));
  const auto rest = bg->events.try_recv();  // nothing more: no forged event, no duplicate
  EXPECT_FALSE(rest && *rest);
}

TEST_F(Background, AnAbortedTaskStillClosesItsConnectionWithACloseFrame) {
  std::atomic<bool> close_received{false};
  Latch running;
  Latch script_done;
  ConnectionScripts relay({[&](Peer& peer) {
    accept_auth(peer);
    (void)peer.read_text();  // the subscription: the task runs
    running.open();
    peer.hold();
    close_received = peer.close_received();
    script_done.open();
  }});
  auto bg = start_background(rt, context_for(relay.url()));
  ASSERT_TRUE(bg);
  // Aborted once it runs: a task aborted before it starts never runs at all.
  ASSERT_TRUE(send_command(rt, bg->commands, subscribe(channel_a())));
  ASSERT_TRUE(running.wait());
  bg->task.abort();  // no Shutdown: the task is stopped where it waits
  EXPECT_TRUE(ended_within(rt, bg->task));
  EXPECT_TRUE(script_done.wait());
  EXPECT_TRUE(close_received);
}

TEST_F(Background, WhenEverySenderIsGoneTheTaskClosesTheConnectionAndItsChannels) {
  std::atomic<bool> close_received{false};
  Latch script_done;
  ConnectionScripts relay({[&](Peer& peer) {
    accept_auth(peer);
    peer.hold();
    close_received = peer.close_received();
    script_done.open();
  }});
  auto bg = start_background(rt, context_for(relay.url()));
  ASSERT_TRUE(bg);
  { CommandSender gone = std::move(bg->commands); }
  EXPECT_TRUE(ended_within(rt, bg->task));
  const auto end = recv_within(rt, bg->events);
  ASSERT_TRUE(end);
  EXPECT_FALSE(*end);  // the channel ended
  EXPECT_TRUE(script_done.wait());
  EXPECT_TRUE(close_received);
}

}  // namespace
}  // namespace tavrel::relay
