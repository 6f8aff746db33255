// The shutdown sequence over the main loop's pieces, with short injected bounds: every agent is
// shut down wherever it is (idle, handed back, arriving late, respawned, in a pool woken late),
// with its whole process group; wake tasks and turns get their grace and are aborted after it;
// the offline presence and the relay stop hold their bounds however the relay behaves; and the
// main task's result tells a clean stop from a failed one, also after a real loop whose relay
// task is gone.
#include "harness/shutdown/shutdown.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/log.hpp"
#include "harness/loop/main_loop.hpp"
#include "harness/shutdown/stop_harness.hpp"
#include "runtime/channel.hpp"
#include "runtime/kit_fixture.hpp"
#include "runtime/runtime.hpp"
#include "runtime/time.hpp"
#include "support/fake_transport.hpp"
#include "support/processes.hpp"

namespace tavrel {
namespace {

using namespace std::chrono_literals;
using log::Level;
using runtime::awaitable;

constexpr auto kGroupEndBound = 20s;
// An agent process that leaves a grandchild ignoring SIGTERM in its group: only a kill of the
// whole group ends both.
constexpr const char* kStubbornAgent = "(trap '' TERM; exec sleep 600) & exec sleep 600";

bool group_ends_within(pid_t group, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!test::live_group_members(group).empty()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// The harness's own log lines as "message" or "message agent=N", in order.
std::vector<std::string> harness_lines(const log::CaptureSink& logs) {
  std::vector<std::string> lines;
  for (const auto& r : logs.records()) {
    if (r.target != kHarnessLogTarget) continue;
    const log::Field* agent = r.field("agent");
    lines.push_back(agent ? r.message + " agent=" + agent->value : r.message);
  }
  return lines;
}

std::vector<std::string> relay_warnings(const log::CaptureSink& logs) {
  std::vector<std::string> out;
  for (const auto& r : logs.records()) {
    if (r.target == relay::kRelayLogTarget && r.level == Level::kWarn) out.push_back(r.message);
  }
  return out;
}

class Shutdown : public ::testing::Test {
 protected:
  // A started agent process for `slot`, recorded so the test can check its group afterwards.
  pool::OwnedAgent agent(std::size_t slot) {
    auto client = rt.block_on(acp::AcpClient::spawn_with_process_group(
        "sh", {"-c", kStubbornAgent}, {}, false, /*own_process_group=*/true, false));
    if (!client) throw std::runtime_error("cannot start the agent stub");
    groups.push_back(*client->process_id());
    return pool::OwnedAgent(std::move(*client), slot, "stub", 1, std::nullopt);
  }

  static pool::PromptResult result_of(pool::OwnedAgent agent) {
    return pool::PromptResult{std::move(agent), "turn",
                              pool::PromptOutcome{pool::PromptOutcome::Exited{}}, std::nullopt,
                              pool::PromptSource::heartbeat()};
  }

  // A relay handle around a command channel the test holds, with an optional background task.
  relay::HarnessRelay relay_handle(std::optional<runtime::JoinHandle<void>> task,
                                   std::chrono::nanoseconds wait) {
    auto [etx, erx] = runtime::channel<std::optional<relay::TavrelEvent>>(4);
    auto [ctx, crx] = runtime::channel<relay::RelayCommand>(relay::kCommandChannelCapacity);
    commands.emplace(std::move(crx));
    return relay::HarnessRelay(relay::HarnessRelay::Parts{
        std::move(erx), std::nullopt, std::move(ctx), test::FakeTransport::answering(200, "[]"),
        "ws://relay.test/", keys, std::nullopt, std::move(task), wait});
  }

  // Every agent started by the test has no process left.
  void expect_every_group_ended() {
    for (pid_t group : groups) {
      EXPECT_TRUE(group_ends_within(group, kGroupEndBound)) << "group " << group;
    }
  }

  static ShutdownLimits short_limits() {
    ShutdownLimits limits;
    limits.wake_grace = 300ms;
    limits.turn_grace = 300ms;
    limits.aborted_task_wait = 2s;
    limits.offline_presence = 100ms;
    return limits;
  }

  runtime::Runtime rt{runtime::test::small_runtime()};
  std::shared_ptr<const nostr::Keys> keys =
      std::make_shared<const nostr::Keys>(nostr::Keys::generate());
  std::optional<relay::CommandReceiver> commands;
  std::vector<pid_t> groups;
};

TEST_F(Shutdown, EveryAgentIsShutDownWhereverItIs) {
  // Slots 0 and 2 idle, slot 1's agent handed back after the drain, slot 3 respawned; a pool
  // woken too late for the loop holds an idle agent and a turn result of its own.
  std::vector<std::optional<pool::OwnedAgent>> slots(4);
  slots[0] = agent(0);
  slots[2] = agent(2);
  auto pieces_pool = pool::AgentPool::from_slots(std::move(slots));
  ASSERT_TRUE(pieces_pool.result_tx.send(result_of(agent(1))));

  std::vector<std::optional<pool::OwnedAgent>> woken_slots(2);
  woken_slots[0] = agent(0);
  auto woken = pool::AgentPool::from_slots(std::move(woken_slots));
  ASSERT_TRUE(woken.result_tx.send(result_of(agent(1))));

  auto [respawn_tx, respawn_rx] = runtime::channel<RespawnResult>(4);
  auto respawned = agent(3);
  ASSERT_TRUE(
      respawn_tx.try_send(RespawnResult{3, StartedAgent{std::move(respawned.client), 1, "stub"}}));
  // A respawn still running at the stop: aborted, its guard hands over a failure.
  RespawnTasks respawns;
  RespawnGuard guard(respawn_tx, 1);
  respawns.spawn(rt.executor(), [g = std::move(guard)]() mutable -> awaitable<void> {
    co_await runtime::sleep(600s);
  });

  ShutdownPieces pieces;
  pieces.pool.emplace(std::move(pieces_pool));
  std::optional<pool::AgentPool> late(std::move(woken));
  pieces.take_woken_pools = [&late] {
    std::vector<pool::AgentPool> pools;
    if (late) pools.push_back(std::move(*late));
    late.reset();
    return pools;
  };
  pieces.respawn_tasks.emplace(std::move(respawns));
  pieces.respawn_rx.emplace(std::move(respawn_rx));
  pieces.presence = true;
  pieces.relay.emplace(relay_handle(std::nullopt, 1s));
  pieces.publisher = pieces.relay->event_publisher();
  pieces.keys = keys;

  log::CaptureSink logs;
  rt.block_on(run_shutdown(std::move(pieces), short_limits()));

  const std::vector<std::string> expected = {
      "shutdown: waiting for in-flight prompts",
      "reaped late-arriving agent on shutdown agent=1",
      "reaped idle agent on shutdown agent=0",
      "reaped idle agent on shutdown agent=2",
      "respawn task exited without sending result — sending failure agent=1",
      "reaped respawned agent on shutdown agent=3",
      "presence set to offline",
      "tavrel-acp stopped",
  };
  EXPECT_EQ(harness_lines(logs), expected) << "the woken pool is stopped without a line";
  expect_every_group_ended();

  // What the relay's command channel received: the offline presence, then the stop.
  auto first = commands->try_recv();
  ASSERT_TRUE(first && first->is<relay::RelayCommand::PublishEvent>());
  const auto& presence = std::get<relay::RelayCommand::PublishEvent>(first->value).event;
  EXPECT_EQ(presence.kind, 20001);
  EXPECT_EQ(presence.content, "offline");
  EXPECT_TRUE(presence.tags.empty());
  EXPECT_TRUE(commands->try_recv().value().is<relay::RelayCommand::Shutdown>());
}

TEST_F(Shutdown, WakeTasksAndTurnsGetTheirGraceThenAreAborted) {
  auto [shutdown_tx, shutdown_rx] = shutdown_signal();
  // One wake task gives up when the signal fires, the other ignores it.
  runtime::TaskSet<void> wake_tasks;
  wake_tasks.spawn(rt.executor(), [rx = std::move(shutdown_rx)]() mutable -> awaitable<void> {
    (void)co_await rx.changed();
  });
  wake_tasks.spawn(rt.executor(), []() -> awaitable<void> { co_await runtime::sleep(600s); });

  auto pool = pool::AgentPool::from_slots(std::vector<std::optional<pool::OwnedAgent>>(3));
  // Slot 0 finishes its turn during the grace and hands its agent back; another turn panics;
  // slot 2's turn outlasts the grace and is aborted with its agent.
  pool.tasks.spawn(rt.executor(), [a = agent(0), tx = pool.result_tx]() mutable -> awaitable<void> {
    co_await runtime::sleep(50ms);
    (void)tx.send(result_of(std::move(a)));
  });
  pool.tasks.spawn(rt.executor(), []() -> awaitable<void> {
    co_await runtime::sleep(20ms);
    throw std::runtime_error("boom");
  });
  pool.tasks.spawn(rt.executor(),
                   [a = agent(2)]() mutable -> awaitable<void> { co_await runtime::sleep(600s); });

  ShutdownPieces pieces;
  pieces.shutdown_tx = std::make_shared<ShutdownSender>(std::move(shutdown_tx));
  pieces.wake_tasks.emplace(std::move(wake_tasks));
  pieces.pool.emplace(std::move(pool));

  log::CaptureSink logs;
  const auto started = runtime::Clock::now();
  rt.block_on(run_shutdown(std::move(pieces), short_limits()));
  const auto took = runtime::Clock::now() - started;

  auto lines = harness_lines(logs);
  ASSERT_EQ(lines.size(), 6u) << testing::PrintToString(lines);
  EXPECT_EQ(lines[0], "wake task did not drain within grace period — aborting");
  EXPECT_EQ(lines[1], "shutdown: waiting for in-flight prompts");
  // The panic and the hand-back may come in either order.
  std::vector<std::string> during = {lines[2], lines[3]};
  std::sort(during.begin(), during.end());
  EXPECT_EQ(during[0], "reaped checked-out agent on shutdown agent=0");
  EXPECT_TRUE(during[1].starts_with("task error during shutdown: task ")) << during[1];
  EXPECT_TRUE(during[1].ends_with(" panicked: boom")) << during[1];
  EXPECT_EQ(lines[4], "grace period expired, aborting remaining tasks");
  EXPECT_EQ(lines[5], "tavrel-acp stopped");
  expect_every_group_ended();
  // Both graces ran out once each; the aborts ended at once.
  EXPECT_LT(took, 5s);
}

TEST_F(Shutdown, PresenceAndRelayStopsHoldTheirBounds) {
  struct Case {
    const char* name;
    bool presence;
    bool relay_gone;                 // the background task has ended: nobody reads commands
    bool channel_full;               // the command channel stays full
    bool task_hangs;                 // the background task never ends
    std::vector<std::string> lines;  // after "shutdown: waiting for in-flight prompts"
    std::vector<std::string> relay;  // the relay's own warnings
  };
  const std::string did_not_finish = "relay background task did not finish in 200ms — aborting";
  const Case cases[] = {
      {"presence off", false, false, false, false, {"tavrel-acp stopped"}, {}},
      {"relay gone",
       true,
       true,
       false,
       false,
       {"failed to set offline presence: Connection closed", "tavrel-acp stopped"},
       {}},
      {"relay stops answering",
       true,
       false,
       true,
       true,
       {"offline presence timed out", "tavrel-acp stopped"},
       {did_not_finish}},
      {"relay task hangs",
       true,
       false,
       false,
       true,
       {"presence set to offline", "tavrel-acp stopped"},
       {did_not_finish}},
  };
  for (const auto& c : cases) {
    std::optional<runtime::JoinHandle<void>> task;
    if (c.task_hangs) task = runtime::spawn(rt.executor(), runtime::sleep(600s));
    ShutdownPieces pieces;
    pieces.relay.emplace(relay_handle(task, 200ms));
    pieces.presence = c.presence;
    pieces.publisher = pieces.relay->event_publisher();
    pieces.keys = keys;
    if (c.relay_gone) commands.reset();
    if (c.channel_full) {
      while (pieces.publisher->try_publish_event(nostr::Event{})) {
      }
    }

    log::CaptureSink logs;
    const auto started = runtime::Clock::now();
    rt.block_on(run_shutdown(std::move(pieces), short_limits()));
    const auto took = runtime::Clock::now() - started;

    std::vector<std::string> expected = {"shutdown: waiting for in-flight prompts"};
    expected.insert(expected.end(), c.lines.begin(), c.lines.end());
    EXPECT_EQ(harness_lines(logs), expected) << c.name;
    EXPECT_EQ(relay_warnings(logs), c.relay) << c.name;
    // Within the sequence's own bounds for these pieces: 2 s for presence, 5 s for the relay.
    EXPECT_LT(took, 7s) << c.name;
    if (task) {
      auto ended = rt.block_on(runtime::with_timeout(2s, task->join()));
      EXPECT_TRUE(ended && ended->aborted()) << c.name << ": the hung relay task is aborted";
    }
    if (!c.presence && commands) {
      EXPECT_TRUE(commands->try_recv().value().is<relay::RelayCommand::Shutdown>())
          << "no presence is published with presence off";
    }
  }
}

TEST(MainTaskResult, OnlyTheTwoFailuresEndWithAnError) {
  struct Case {
    LoopExit exit;
    const char* report;  // empty: success
  } cases[] = {
      {LoopExit::kShutdown, ""},
      {LoopExit::kResultsClosed, ""},
      {LoopExit::kAllAgentsDead, "Error: all agents dead\n"},
      {LoopExit::kRelayGone, "Error: relay background task is gone\n"},
  };
  for (const auto& c : cases) {
    auto result = main_task_result(c.exit);
    if (*c.report == '\0') {
      EXPECT_TRUE(result) << static_cast<int>(c.exit);
      EXPECT_EQ(exit_with(result), 0);
    } else {
      ASSERT_FALSE(result) << static_cast<int>(c.exit);
      EXPECT_EQ(result.error().report(), c.report);
    }
  }
}

TEST_F(Shutdown, ALostRelayTaskEndsTheLoopStopsInOrderAndFails) {
  Harness harness(config::Config(nostr::Keys::generate()));
  harness.config.presence = true;
  harness.keys = keys;
  harness.agent_key_hex = keys->public_key().to_hex();
  auto [tx, rx] = shutdown_signal();
  harness.shutdown_tx = std::make_shared<ShutdownSender>(std::move(tx));
  harness.shutdown_rx.emplace(std::move(rx));
  std::vector<std::optional<pool::OwnedAgent>> slots(1);
  slots[0] = agent(0);
  harness.pool.emplace(pool::AgentPool::from_slots(std::move(slots)));
  // The background task is gone: its command channel is closed, its event channel ended.
  harness.relay.emplace(relay_handle(std::nullopt, 200ms));
  harness.publisher = harness.relay->event_publisher();
  // The loop's inbound routing reads the shared turn context.
  harness.prompt_context = std::make_shared<const pool::PromptContext>(
      harness.relay->rest_client(),
      pool::ChannelInfoResolver(harness.relay->rest_client(), pool::ChannelInfoSeed{}),
      keys->clone(), conversation::Conversations("test-agent", std::nullopt));
  commands.reset();
  auto [etx, erx] = runtime::channel<std::optional<relay::TavrelEvent>>(1);
  { auto gone = std::move(etx); }

  log::CaptureSink logs;
  LoopOptions loop;
  loop.events = &erx;
  loop.relay_gone_pause = 10ms;
  auto result = rt.block_on([&]() -> awaitable<expected<void, FatalError>> {
    const LoopExit exit = co_await run_main_loop(harness, loop);
    co_return co_await stop_harness(harness, exit, short_limits());
  }());

  const std::vector<std::string> expected = {
      "relay event stream ended — requesting reconnect",
      "relay background task is gone: Connection closed — exiting",
      "shutdown: waiting for in-flight prompts",
      "reaped idle agent on shutdown agent=0",
      "failed to set offline presence: Connection closed",
      "tavrel-acp stopped",
  };
  EXPECT_EQ(harness_lines(logs), expected);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().report(), "Error: relay background task is gone\n");
  expect_every_group_ended();
}

}  // namespace
}  // namespace tavrel
