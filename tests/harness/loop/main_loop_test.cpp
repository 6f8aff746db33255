// The main loop's wait: the relay source's order (resumed events, room posts handed back, the
// relay's events without copies of resumed ones), the shutdown signal winning over a relay
// flood, the stream's end, the timers' decisions on an injected clock, a turn result taken before
// a relay event, and a lazy pool woken by queued work whose event is dispatched right after.
#include "harness/loop/main_loop.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "harness/loop/loop_timers.hpp"
#include "harness/loop/relay_source.hpp"
#include "runtime/channel.hpp"
#include "runtime/runtime.hpp"
#include "runtime/select.hpp"
#include "support/fake_transport.hpp"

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
    harness.config.typing = false;
    harness.keys = std::make_shared<const nostr::Keys>(harness.config.keys.clone());
    auto [tx, rx] = shutdown_signal();
    harness.shutdown_tx = std::make_shared<ShutdownSender>(std::move(tx));
    harness.shutdown_rx.emplace(std::move(rx));
    harness.agent_key_hex = std::string(64, 'a');
    harness.queue.emplace(config::DedupMode::Queue);
    harness.pool.emplace(pool::AgentPool::from_slots(AgentSlots(1)));
    harness.circuits = closed_circuits(1);
    auto [respawn_tx, respawn_rx] = runtime::channel<RespawnResult>(1);
    harness.respawn_tx.emplace(std::move(respawn_tx));
    harness.respawn_rx.emplace(std::move(respawn_rx));
    // Routing reads the channels and the relay's REST side through the shared turn context; no
    // test here reaches them.
    relay::RestClient rest(test::FakeTransport::answering(200, "[]"), "wss://relay.example.com/",
                           harness.keys, std::nullopt);
    harness.prompt_context = std::make_shared<const pool::PromptContext>(
        rest, pool::ChannelInfoResolver(rest, pool::ChannelInfoSeed{}), harness.config.keys.clone(),
        conversation::Conversations("test-agent", std::nullopt));
  }
  ~LoopFixture() {
    if (harness.pool) rt.block_on(shutdown_agent_slots(harness.pool->slots));
  }

  // An idle agent of slot 0 whose process sleeps until it is killed.
  pool::OwnedAgent sleeping_agent() {
    std::optional<acp::AcpClient> client;
    rt.block_on([&]() -> runtime::awaitable<void> {
      std::vector<std::string> args{"600"};
      auto started = co_await acp::AcpClient::spawn_with_process_group(
          "sleep", std::move(args), std::vector<config::EnvEntry>{}, false, true, false);
      if (started) client.emplace(std::move(*started));
    }());
    if (!client) throw std::runtime_error("cannot start the test agent");
    return pool::OwnedAgent(std::move(*client), 0, "tavrel-agent", 1, std::nullopt);
  }

  runtime::Runtime rt;
  log::CaptureSink logs{"tavrel_acp=debug"};
  Harness harness;
};

base::Uuid main_channel_one() { return *base::Uuid::parse("00000000-0000-4000-8000-000000000001"); }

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

TEST(MainLoop, TurnResultIsHandledBeforeARelayEventReadyWithIt) {
  LoopFixture f;
  f.harness.pool_ready = true;
  auto [relay_tx, relay_rx] = runtime::channel<std::optional<relay::TavrelEvent>>(4);
  ASSERT_TRUE(relay_tx.try_send(event_numbered(9)));
  // A heartbeat turn ended: its agent comes back with the result.
  f.harness.heartbeat_in_flight = true;
  ASSERT_TRUE(f.harness.pool->result_tx.send(pool::PromptResult{
      f.sleeping_agent(), "turn-1", pool::PromptOutcome{pool::PromptOutcome::Ok{}}, std::nullopt,
      pool::PromptSource::heartbeat()}));

  bool agent_back_first = false;
  LoopOptions options;
  options.events = &relay_rx;
  options.inbound = [&](RelayItem) {
    agent_back_first = f.harness.pool->slots[0].has_value() && !f.harness.heartbeat_in_flight;
    fire_shutdown(*f.harness.shutdown_tx);
  };
  EXPECT_EQ(f.rt.block_on(run_main_loop(f.harness, std::move(options))), LoopExit::kShutdown);
  EXPECT_TRUE(agent_back_first) << "the turn result was handled before the relay event";
}

// The switch alone decides the flag of a replayed event: a resumed post that names nobody is
// taken as claimed whenever room posts are switched on, even where start-up set up no claim
// check (it was accepted in the run that was interrupted).
TEST(MainLoop, ResumedPostTakesTheRoomPostFlagFromTheSwitch) {
  struct Case {
    const char* switch_value;
    bool flagged;
  } cases[] = {{"true", true}, {"TRUE", false}, {nullptr, false}};
  const char* before = std::getenv("TAVREL_ACP_ROOM_POSTS");
  const std::optional<std::string> saved = before ? std::optional<std::string>(before) : std::nullopt;
  for (const auto& c : cases) {
    if (c.switch_value) {
      ::setenv("TAVREL_ACP_ROOM_POSTS", c.switch_value, 1);
    } else {
      ::unsetenv("TAVREL_ACP_ROOM_POSTS");
    }
    LoopFixture f;
    ASSERT_EQ(f.harness.room_post_broker, nullptr);
    relay::TavrelEvent post = event_numbered(6);
    post.event.pubkey = nostr::Keys::generate().public_key();
    f.harness.resume_inbox = resume::ResumeInbox({post});
    auto [relay_tx, relay_rx] = runtime::channel<std::optional<relay::TavrelEvent>>(1);

    std::optional<bool> flag;
    LoopOptions options;
    options.events = &relay_rx;
    options.inbound = [&](RelayItem item) {
      flag = item.room_post;
      fire_shutdown(*f.harness.shutdown_tx);
    };
    EXPECT_EQ(f.rt.block_on(run_main_loop(f.harness, std::move(options))), LoopExit::kShutdown);
    EXPECT_EQ(flag, c.flagged) << (c.switch_value ? c.switch_value : "unset");
  }
  if (saved) {
    ::setenv("TAVREL_ACP_ROOM_POSTS", saved->c_str(), 1);
  } else {
    ::unsetenv("TAVREL_ACP_ROOM_POSTS");
  }
}

// A scripted turn: fires the shutdown signal and answers its batch at once.
runtime::awaitable<void> answer_and_stop(pool::OwnedAgent agent, std::string turn_id,
                                         std::optional<queue::FlushBatch> batch,
                                         runtime::UnboundedSender<pool::PromptResult> results,
                                         std::shared_ptr<ShutdownSender> shutdown) {
  fire_shutdown(*shutdown);
  (void)results.send(pool::PromptResult{
      std::move(agent), std::move(turn_id), pool::PromptOutcome{pool::PromptOutcome::Ok{}},
      std::move(batch), pool::PromptSource::channel(main_channel_one())});
  co_return;
}

TEST(MainLoop, LazyPoolWakesOnQueuedWorkAndDispatchesIt) {
  LoopFixture f;
  f.harness.config.lazy_pool = true;
  f.harness.observer = observer::ObserverHandle::in_process();
  queue::QueuedEvent queued;
  queued.event = event_numbered(4).event;
  queued.prompt_tag = "@mention";
  queued.received_at = f.harness.queue->now();
  queued.channel = main_channel_one();
  ASSERT_TRUE(f.harness.queue->push(std::move(queued)));
  auto [relay_tx, relay_rx] = runtime::channel<std::optional<relay::TavrelEvent>>(1);

  std::optional<pool::OwnedAgent> agent(f.sleeping_agent());
  int wakes = 0;
  LoopOptions options;
  options.events = &relay_rx;
  options.start_pool =
      [&](PoolStartup,
          ShutdownReceiver) -> runtime::awaitable<expected<pool::AgentPool, std::string>> {
    ++wakes;
    AgentSlots slots;
    slots.push_back(std::move(agent));
    co_return pool::AgentPool::from_slots(std::move(slots));
  };
  std::optional<base::Uuid> dispatched;
  // The closure goes once the task is started: the turn itself takes what it needs by value.
  options.turn_starter =
      [&f, &dispatched](
          pool::OwnedAgent agent, std::optional<runtime::OneshotReceiver<pool::ControlSignal>>,
          std::string turn_id, std::optional<queue::FlushBatch> batch, std::optional<std::string>,
          pool::SharedPromptContext, runtime::UnboundedSender<pool::PromptResult> results) {
        dispatched = batch ? std::optional(batch->channel) : std::nullopt;
        return answer_and_stop(std::move(agent), std::move(turn_id), std::move(batch),
                               std::move(results), f.harness.shutdown_tx);
      };
  EXPECT_EQ(f.rt.block_on(run_main_loop(f.harness, std::move(options))), LoopExit::kShutdown);
  EXPECT_EQ(wakes, 1);
  EXPECT_TRUE(f.harness.pool_ready);
  EXPECT_EQ(dispatched, main_channel_one())
      << "the queued event was dispatched right after the wake";
  std::vector<std::string> words;
  for (const auto& r : f.harness.observer->snapshot()) {
    if (r.kind == "managed_agent_runtime_lifecycle") words.push_back(r.payload["lifecycle"]);
  }
  EXPECT_EQ(words, (std::vector<std::string>{"waking", "ready"}));
}

}  // namespace
}  // namespace tavrel
