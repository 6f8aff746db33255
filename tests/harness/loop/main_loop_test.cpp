// The main loop's wait: the relay source's order (resumed events, room posts handed back, the
// relay's events without copies of resumed ones), the shutdown signal winning over a relay
// flood, the stream's end, and the timers' decisions on an injected clock.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "harness/loop/loop_timers.hpp"
#include "harness/loop/main_loop.hpp"
#include "harness/loop/relay_source.hpp"
#include "runtime/channel.hpp"
#include "runtime/runtime.hpp"
#include "runtime/select.hpp"

namespace tavrel {
namespace {

using namespace std::chrono_literals;

relay::TavrelEvent event_numbered(std::uint8_t n) {
  relay::TavrelEvent e;
  e.event.id.bytes[0] = n;
  e.event.kind = 9;
  e.event.content = "message " + std::to_string(n);
  return e;
}

std::uint8_t number_of(const RelayItem& item) { return item.event->event.id.bytes[0]; }

TEST(LoopTimers, InactivityPeriodAndExit) {
  EXPECT_EQ(inactivity_period(0), std::nullopt);
  EXPECT_EQ(inactivity_period(45), 30s);
  EXPECT_EQ(inactivity_period(10), 10s);
  EXPECT_EQ(inactivity_period(30), 30s);

  // Bound 45 s: the ticks come at 30 s and 60 s after the last activity.
  const auto start = runtime::Clock::time_point{} + 1000s;
  struct Case {
    runtime::Clock::duration since_activity;
    bool busy;
    bool exits;
  } cases[] = {
      {30s, false, false}, {44s + 999ms, false, false}, {45s, false, true},
      {60s, false, true},  {60s, true, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(inactivity_exit_due(c.busy, start, start + c.since_activity, 45), c.exits)
        << std::chrono::duration_cast<std::chrono::milliseconds>(c.since_activity).count();
  }
  EXPECT_FALSE(inactivity_exit_due(false, start, start + 1000s, 0)) << "bound 0 never exits";
}

TEST(LoopTimers, HeartbeatSkipOrder) {
  struct Case {
    bool pool_ready, flushable, paused, idle;
    HeartbeatAction action;
  } cases[] = {
      {false, true, true, false, HeartbeatAction::kSkipPoolNotReady},
      {true, true, true, false, HeartbeatAction::kSkipEvents},
      {true, false, true, true, HeartbeatAction::kSkipPaused},
      {true, false, false, false, HeartbeatAction::kSkipBusy},
      {true, false, false, true, HeartbeatAction::kFire},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(heartbeat_action(c.pool_ready, c.flushable, c.paused, c.idle), c.action);
  }
  EXPECT_EQ(heartbeat_skip_text(HeartbeatAction::kSkipEvents), "heartbeat_skipped_events");
}

TEST(RelaySource, ResumedFirstThenRoomPostsThenRelayWithoutResumedCopies) {
  runtime::Runtime rt;
  resume::ResumeInbox inbox({event_numbered(1), event_numbered(2)});
  auto [room_tx, room_rx] = runtime::unbounded_channel<relay::TavrelEvent>();
  auto [relay_tx, relay_rx] = runtime::channel<std::optional<relay::TavrelEvent>>(16);
  RelayEventSource source(inbox, room_rx, relay_rx, std::string(64, 'a'), false);

  // The relay's copy of a resumed event, before and after its replay, never comes out.
  ASSERT_TRUE(relay_tx.try_send(event_numbered(1)));
  ASSERT_TRUE(relay_tx.try_send(event_numbered(7)));
  ASSERT_TRUE(room_tx.send(event_numbered(5)));
  ASSERT_TRUE(relay_tx.try_send(event_numbered(2)));
  ASSERT_TRUE(relay_tx.try_send(std::nullopt));  // connection dropped

  auto items = rt.block_on([&]() -> runtime::awaitable<std::vector<RelayItem>> {
    std::vector<RelayItem> got;
    for (int i = 0; i < 5; ++i) got.push_back(co_await runtime::next(source));
    co_return got;
  }());
  ASSERT_EQ(items.size(), 5u);
  EXPECT_EQ(number_of(items[0]), 1);
  EXPECT_FALSE(items[0].room_post) << "room posts are off";
  EXPECT_EQ(number_of(items[1]), 2);
  EXPECT_EQ(number_of(items[2]), 5) << "a room post handed back beats a relay event";
  EXPECT_TRUE(items[2].room_post);
  EXPECT_EQ(number_of(items[3]), 7);
  EXPECT_FALSE(items[3].room_post);
  EXPECT_FALSE(items[4].event) << "a dropped connection ends the stream";

  // A closed relay channel also ends the stream, on every poll.
  { auto gone = std::move(relay_tx); }
  auto ended = rt.block_on(runtime::next(source));
  EXPECT_FALSE(ended.event);
}

struct LoopFixture {
  LoopFixture() : harness(config::Config(nostr::Keys::generate())) {
    harness.config.presence = false;
    auto [tx, rx] = shutdown_signal();
    harness.shutdown_tx = std::make_shared<ShutdownSender>(std::move(tx));
    harness.shutdown_rx.emplace(std::move(rx));
    harness.agent_key_hex = std::string(64, 'a');
  }
  runtime::Runtime rt;
  Harness harness;
};

TEST(MainLoop, ShutdownWinsOverARelayFlood) {
  LoopFixture f;
  constexpr int kFlood = 5000;
  auto [relay_tx, relay_rx] = runtime::channel<std::optional<relay::TavrelEvent>>(kFlood + 1);
  for (int i = 0; i < kFlood; ++i) ASSERT_TRUE(relay_tx.try_send(event_numbered(i % 200)));

  // The relay source stays ready for the whole run; the signal fires while the loop is busy
  // with the flood and is taken on the very next wait.
  int handled = 0;
  LoopOptions options;
  options.events = &relay_rx;
  options.inbound = [&](RelayItem) {
    if (++handled == 100) fire_shutdown(*f.harness.shutdown_tx);
  };
  const LoopExit exit = f.rt.block_on(run_main_loop(f.harness, std::move(options)));
  EXPECT_EQ(exit, LoopExit::kShutdown);
  EXPECT_EQ(handled, 100);
}

TEST(MainLoop, RelayGoneEndsTheLoopAndAReconnectKeepsItGoing) {
  LoopFixture f;
  auto [relay_tx, relay_rx] = runtime::channel<std::optional<relay::TavrelEvent>>(8);
  ASSERT_TRUE(relay_tx.try_send(std::nullopt));
  ASSERT_TRUE(relay_tx.try_send(event_numbered(3)));
  { auto gone = std::move(relay_tx); }

  int reconnects = 0;
  int handled = 0;
  LoopOptions options;
  options.events = &relay_rx;
  options.relay_gone_pause = 1ms;
  options.inbound = [&](RelayItem) { ++handled; };
  options.reconnect = [&]() -> runtime::awaitable<expected<void, relay::RelayError>> {
    if (++reconnects == 1) co_return expected<void, relay::RelayError>{};
    co_return unexpected(relay::RelayError::connection_closed());
  };
  const LoopExit exit = f.rt.block_on(run_main_loop(f.harness, std::move(options)));
  EXPECT_EQ(exit, LoopExit::kRelayGone);
  EXPECT_EQ(reconnects, 2) << "the dropped connection was reconnected, the closed channel not";
  EXPECT_EQ(handled, 1);
}

}  // namespace
}  // namespace tavrel
