// The loop head's housekeeping and the lazy pool's wake, each on an injected clock: the wake's
// attempts and retry delays with a scripted pool start (failure, failed task, success, a stale
// result), the maintenance pass that refills an empty slot unless its circuit is open and the
// respawn results that come back; and the presence refresh that a tick replaces.
#include "harness/loop/loop_head.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "harness/loop/loop_ticks.hpp"
#include "harness/loop/pool_wake.hpp"
#include "harness/presence/presence.hpp"
#include "relay/commands.hpp"
#include "runtime/kit_fixture.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"
#include "support/fake_transport.hpp"
#include "support/peers_installed.hpp"
#include "support/tracked_agent.hpp"

namespace tavrel {
namespace {

using namespace std::chrono_literals;
using log::Level;
using runtime::Clock;

// Fixed channel id; the parse of this literal is dereferenced without a check.
base::Uuid channel_one() { return *base::Uuid::parse("00000000-0000-4000-8000-000000000001"); }

// received_at is taken from the queue's own clock, so the event's age is measured on the queue's
// time.
queue::QueuedEvent queued(queue::EventQueue& queue) {
  queue::QueuedEvent e;
  e.event.id.bytes[0] = 1;
  e.event.kind = 9;
  e.event.content = "hello";
  e.prompt_tag = "@mention";
  e.received_at = queue.now();
  e.channel = channel_one();
  return e;
}

// Builds a Harness with a shutdown signal, a queue, a pool of empty slots, closed circuits and a
// respawn channel sized to the slot count. The in-process observer lets the lifecycle records be
// read back. rt and logs are declared before harness, so they are built before it and destroyed
// after it.
struct HeadFixture {
  explicit HeadFixture(std::size_t slots = 1) : harness(config::Config(nostr::Keys::generate())) {
    auto [tx, rx] = shutdown_signal();
    harness.shutdown_tx = std::make_shared<ShutdownSender>(std::move(tx));
    harness.shutdown_rx.emplace(std::move(rx));
    harness.agent_key_hex = std::string(64, 'a');
    harness.config.agents = static_cast<std::uint32_t>(slots);
    harness.observer = observer::ObserverHandle::in_process();
    harness.queue.emplace(config::DedupMode{});
    harness.pool.emplace(pool::AgentPool::from_slots(AgentSlots(slots)));
    harness.circuits = closed_circuits(slots);
    auto [respawn_tx, respawn_rx] = runtime::channel<RespawnResult>(slots);
    harness.respawn_tx.emplace(std::move(respawn_tx));
    harness.respawn_rx.emplace(std::move(respawn_rx));
  }

  // Keeps only lifecycle records, in snapshot order, appending ": error" when the record carries
  // one.
  std::vector<std::string> lifecycle_words() const {
    std::vector<std::string> words;
    for (const auto& r : harness.observer->snapshot()) {
      if (r.kind != "managed_agent_runtime_lifecycle") continue;
      words.push_back(r.payload["lifecycle"].get<std::string>());
      if (!r.payload["error"].is_null())
        words.back() += ": " + r.payload["error"].get<std::string>();
    }
    return words;
  }

  runtime::Runtime rt{runtime::test::small_runtime()};
  log::CaptureSink logs{"tavrel_acp=debug"};
  Harness harness;
};

// Delays double from 5 s and run from the time a failure is handled, not from the start of the
// attempt. Attempt 1 ends at t0, so it retries at t0 + 5 s. Attempt 2 ends at t0 + 6 s, so it
// retries at t0 + 16 s. Attempt 3 ends at t0 + 17 s, so it retries at t0 + 37 s. Attempt 4 yields
// the pool.
TEST(PoolWake, AttemptsRetryDelaysAndStaleResultsOnAnInjectedClock) {
  HeadFixture f;
  f.harness.config.lazy_pool = true;
  // Each wake takes the next scripted step: a failure text, a throw, or a pool.
  std::deque<std::string> script{"no agent started", "throw", "no agent either", "pool"};
  PoolStarter start =
      [&](PoolStartup,
          ShutdownReceiver) -> runtime::awaitable<expected<pool::AgentPool, std::string>> {
    // The test makes exactly four wakes, one per scripted step, so the script is never read empty.
    const std::string step = script.front();
    script.pop_front();
    // A throw ends the wake task with a failure instead of a result, which on_wake_task_end
    // reports.
    if (step == "throw") throw std::runtime_error("wake exploded");
    if (step == "pool") co_return pool::AgentPool::from_slots(AgentSlots(1));
    co_return unexpected(step);
  };
  LazyWake wake;
  // Runs the wake the check started (if any) to its end and hands it to the loop's handlers.
  auto finish_wake = [&](Clock::time_point now) -> bool {
    return f.rt.block_on([&]() -> runtime::awaitable<bool> {
      auto end = co_await wake.tasks.join_next();
      if (!end) co_return false;
      on_wake_task_end(f.harness, *end, now);
      auto result = wake.result_rx.try_recv();
      if (!result) co_return false;
      co_return on_wake_result(f.harness, std::move(*result), now);
    }());
  };
  // check_lazy_wake needs an executor to spawn the wake task, so it runs inside the runtime.
  auto check = [&](Clock::time_point now) {
    f.rt.block_on([&]() -> runtime::awaitable<void> {
      check_lazy_wake(co_await boost::asio::this_coro::executor, f.harness, wake, start, now);
    }());
  };
  const auto t0 = Clock::now();

  // With nothing queued, no wake starts.
  check(t0);
  EXPECT_FALSE(wake.work_waiting);
  EXPECT_TRUE(wake.tasks.empty()) << "no wake without work waiting";

  // Queued work is what lets the next check start a wake.
  ASSERT_TRUE(f.harness.queue->push(queued(*f.harness.queue)));
  check(t0);
  EXPECT_TRUE(wake.work_waiting);
  EXPECT_FALSE(finish_wake(t0));  // attempt 1 fails: retry at t0 + 5 s
  check(t0 + 4999ms);
  EXPECT_TRUE(wake.tasks.empty());
  ASSERT_TRUE(wake.retry);
  // The timer is armed at the retry instant even though no task is running.
  EXPECT_EQ(wake.retry->at(), t0 + 5s) << "the retry timer is armed while work waits";
  check(t0 + 5s);
  EXPECT_FALSE(finish_wake(t0 + 6s));  // attempt 2's task throws: retry 10 s later
  check(t0 + 15s);
  EXPECT_TRUE(wake.tasks.empty());
  check(t0 + 16s);
  EXPECT_FALSE(finish_wake(t0 + 17s));  // attempt 3 fails: retry 20 s later
  EXPECT_EQ(f.harness.lifecycle.retry_at(), t0 + 37s);
  check(t0 + 37s);
  EXPECT_TRUE(finish_wake(t0 + 38s)) << "attempt 4 gives the pool";
  EXPECT_TRUE(f.harness.pool_ready);
  EXPECT_TRUE(std::holds_alternative<pool_lifecycle::Listening>(f.harness.lifecycle.state()));

  // A late result changes nothing.
  EXPECT_FALSE(on_wake_result(f.harness, WakeResult{2, unexpected(std::string("late"))}, t0 + 40s));
  EXPECT_TRUE(f.harness.pool_ready);
  // The warning carries the late result's attempt number and the reason it was not used.
  auto stale = f.logs.find(Level::kWarn, "tavrel_acp", "discarding stale pool wake result");
  ASSERT_EQ(stale.size(), 1u);
  EXPECT_EQ(stale[0].field("attempt")->value, "2");
  EXPECT_EQ(stale[0].field("error")->value, "wake completed while lifecycle was not Waking");

  // The failed wake task is named by the runtime's description: its task id, then the failure.
  std::vector<std::string> words = f.lifecycle_words();
  // Four wakes give four pairs of "waking" and its outcome.
  ASSERT_EQ(words.size(), 8u);
  const std::string failed_task = words[3];
  // The thrown task's text contains a runtime task id that varies between runs, so it is checked
  // by prefix and suffix and then replaced before the whole list is compared.
  EXPECT_TRUE(failed_task.starts_with("failed: pool wake task failed: task ")) << failed_task;
  EXPECT_TRUE(failed_task.ends_with(" panicked: wake exploded")) << failed_task;
  words[3] = "failed: pool wake task failed";
  const std::vector<std::string> expected_words{
      "waking", "failed: no agent started",
      "waking", "failed: pool wake task failed",
      "waking", "failed: no agent either",
      "waking", "ready"};
  EXPECT_EQ(words, expected_words);
}

// Both slots start empty with the pool ready. Three crashes at t0 open slot 1's circuit for 300 s.
// Maintenance runs 30 s after the time given as its first argument. Only slot 0 is refilled at
// first; after the open period slot 1 gets one probe, whose failure re-opens the circuit 300 s
// after the failure is drained, here t0 + 601 s.
TEST(LoopHead, MaintenanceRefillsEmptySlotsAsTheirCircuitsAllow) {
  ASSERT_TRUE(test::peers_installed());
  HeadFixture f(2);
  auto agent = test::TrackedAgent::sdk_agent();
  f.harness.pool_startup.agent_command = agent.command();
  f.harness.pool_startup.agents = 2;
  f.harness.pool_startup.client_options.exit_wait = 2s;
  f.harness.pool_ready = true;
  const auto t0 = Clock::now();
  // Slot 1 lost three agents within a minute: its circuit is open until t0 + 300 s.
  for (int i = 0; i < 3; ++i) (void)f.harness.circuits[1].record_crash(t0, {});
  ASSERT_EQ(f.harness.circuits[1].open_until(), t0 + 300s);

  EXPECT_FALSE(maintenance_due(f.harness, t0, t0 + 29999ms)) << "not at once";
  EXPECT_TRUE(maintenance_due(f.harness, t0, t0 + 30s));

  auto run = [&](Clock::time_point now) {
    return f.rt.block_on([&]() -> runtime::awaitable<bool> {
      auto ex = co_await boost::asio::this_coro::executor;
      // The return value reports whether queued work waits: false with an empty queue, true once
      // an event is pushed.
      const bool work = run_maintenance(ex, f.harness, now);
      // All respawn tasks are joined so their results are in the respawn channel before
      // drain_respawn_results reads it.
      while (co_await f.harness.respawn_tasks.join_next()) {
      }
      co_return work;
    }());
  };
  EXPECT_FALSE(run(t0 + 30s)) << "nothing queued";
  auto refills =
      f.logs.find(Level::kInfo, "tavrel_acp", "slot refill: spawning background respawn");
  ASSERT_EQ(refills.size(), 1u) << "the open circuit keeps slot 1 empty";
  EXPECT_EQ(refills[0].field("agent")->value, "0");
  // True here because a spawned agent was placed into slot 0; the failed probe later returns
  // false.
  EXPECT_TRUE(drain_respawn_results(f.harness, t0 + 31s));
  ASSERT_TRUE(f.harness.pool->slots[0]);
  EXPECT_EQ(f.harness.pool->slots[0]->slot, 0u);
  EXPECT_FALSE(f.harness.circuits[0].respawn_pending());
  EXPECT_TRUE(f.logs.contains(Level::kInfo, "tavrel_acp", "respawn complete"));

  // Once the open period has passed, slot 1 gets one probe; it fails and the circuit re-opens.
  f.harness.pool_startup.agent_command = "/nonexistent/agent";
  ASSERT_TRUE(f.harness.queue->push(queued(*f.harness.queue)));
  EXPECT_TRUE(run(t0 + 300s)) << "queued work is reported for the dispatch step";
  EXPECT_EQ(f.harness.circuits[1].recent_crashes().size(), 2u) << "half-open: two fresh crashes";
  EXPECT_FALSE(drain_respawn_results(f.harness, t0 + 301s));
  EXPECT_EQ(f.harness.circuits[1].open_until(), t0 + 601s);
  std::vector<log::Record> failed;
  // The warning's text includes the spawn error, so it is matched by prefix and suffix.
  for (auto& r : f.logs.records()) {
    if (r.level == Level::kWarn && r.message.starts_with("respawn failed: ")) failed.push_back(r);
  }
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_TRUE(failed[0].message.ends_with(" — circuit re-opened")) << failed[0].message;
  EXPECT_EQ(failed[0].field("agent")->value, "1");
  // Stops the agent processes spawned by the refill so they do not outlive the test.
  f.rt.block_on(shutdown_agent_slots(f.harness.pool->slots));
}

// The command channel holds one command and starts full, so the first refresh waits for room. The
// second call aborts that waiting refresh, hands back its handle, and starts a new one.
TEST(LoopTicks, PresenceTickReplacesARefreshStillWaitingForRoom) {
  runtime::Runtime rt{runtime::test::small_runtime()};
  auto [commands_tx, commands_rx] = runtime::channel<relay::RelayCommand>(1);
  ASSERT_TRUE(commands_tx.try_send(relay::RelayCommand{relay::RelayCommand::Reconnect{}}));
  relay::RelayEventPublisher publisher(commands_tx);
  auto keys = std::make_shared<const nostr::Keys>(nostr::Keys::generate());

  rt.block_on([&]() -> runtime::awaitable<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    std::optional<runtime::JoinHandle<void>> presence;
    // With no refresh running, nothing is replaced.
    EXPECT_FALSE(refresh_presence_on_tick(presence, ex, publisher, keys));
    auto replaced = refresh_presence_on_tick(presence, ex, publisher, keys);
    EXPECT_TRUE(replaced);
    auto first = co_await replaced->join();
    EXPECT_TRUE(first.aborted()) << "the refresh still waiting for room is aborted";

    // Taking the filler makes room, which lets the second refresh send its command.
    auto filler = commands_rx.try_recv();
    EXPECT_TRUE(filler && filler->is<relay::RelayCommand::Reconnect>());
    auto online = co_await commands_rx.recv();
    EXPECT_TRUE(online && online->is<relay::RelayCommand::PublishEvent>());
    if (online && online->is<relay::RelayCommand::PublishEvent>()) {
      const auto& event = std::get<relay::RelayCommand::PublishEvent>(online->value).event;
      EXPECT_EQ(event.kind, kPresenceKind);
      EXPECT_EQ(event.content, "online");
    }
    (void)co_await presence->join();
    // The aborted refresh never sent, so only one presence command came through.
    EXPECT_FALSE(commands_rx.try_recv()) << "only one online command was ever queued";
  }());
}

// Both channels hold one item. publish_typing uses non-blocking offers, so once the command
// channel is full, later indicators are dropped and logged at debug level.
TEST(LoopTicks, TypingTickOffersOneIndicatorPerRunningChannelWithoutWaiting) {
  runtime::Runtime rt{runtime::test::small_runtime()};
  log::CaptureSink logs{"tavrel_acp=debug"};
  auto [events_tx, events_rx] = runtime::channel<std::optional<relay::TavrelEvent>>(1);
  auto [commands_tx, commands_rx] = runtime::channel<relay::RelayCommand>(1);
  auto keys = std::make_shared<const nostr::Keys>(nostr::Keys::generate());
  relay::HarnessRelay relay(relay::HarnessRelay::Parts{
      std::move(events_rx), std::nullopt, commands_tx, test::FakeTransport::answering(200, "[]"),
      "wss://relay.example.com/", keys, std::nullopt, std::nullopt, 2s});

  publish_typing(relay, {});
  // An empty map leaves the channel empty.
  EXPECT_FALSE(commands_rx.try_recv()) << "an empty map publishes nothing";

  // A 64-character root id, used as both of the thread tags' first fields.
  const std::string root(64, 'b');
  const auto second = *base::Uuid::parse("00000000-0000-4000-8000-000000000002");
  TypingMap typing{{channel_one(), queue::ThreadTags{root, root, {}}}};
  publish_typing(relay, typing);
  auto offered = commands_rx.try_recv();
  ASSERT_TRUE(offered && offered->is<relay::RelayCommand::PublishEvent>());
  const auto& event = std::get<relay::RelayCommand::PublishEvent>(offered->value).event;
  EXPECT_EQ(event.kind, 20002);
  // The indicator is signed with the relay's keys.
  EXPECT_EQ(event.pubkey, keys->public_key());

  // The command channel is full: the indicator of the second channel is dropped, not awaited.
  typing.emplace(second, queue::ThreadTags{});
  publish_typing(relay, typing);
  EXPECT_TRUE(commands_rx.try_recv());
  EXPECT_FALSE(commands_rx.try_recv());
  // The map's iteration order decides which indicator is dropped: the channel iterated second,
  // which is whichever one is not at begin().
  EXPECT_EQ(logs.find(Level::kDebug, "tavrel_acp",
                      "typing indicator dropped for " +
                          (typing.begin()->first == second ? channel_one() : second).to_string() +
                          ": Connection closed")
                .size(),
            1u);
  // Stops the relay's tasks before the runtime goes away.
  rt.block_on(relay.shutdown());
}

}  // namespace
}  // namespace tavrel
