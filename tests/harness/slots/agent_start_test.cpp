// Starting agents for pool slots against the ACP SDK test agent: the pool start with its
// partial and failed starts, its time limit, its cancellation by the shutdown signal and its
// abort; the background respawn of a killed agent, the circuit that refuses it, and the result
// guard.
#include "harness/slots/agent_start.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "base/log.hpp"
#include "harness/slots/pool_start.hpp"
#include "harness/slots/respawn.hpp"
#include "runtime/kit_fixture.hpp"
#include "runtime/time.hpp"
#include "support/paths.hpp"
#include "support/peers_installed.hpp"
#include "support/temp_dir.hpp"
#include "support/tracked_agent.hpp"

namespace tavrel {
namespace {

using namespace std::chrono_literals;
using log::Level;
using nlohmann::json;

// Bound for waiting until an agent's process group, or the group of every counted start, has no
// process left after a shutdown, kill or refused respawn.
constexpr auto kGroupEndBound = 5000ms;
// Bound for a respawn result to arrive, and for the aborted-start test to see both of its agents
// started.
constexpr auto kResultBound = 20s;
// The name the SDK test agent reports; it is already lower-case, so normalizing leaves it
// unchanged and the pool tests can compare slot names against it.
constexpr std::string_view kSdkAgentName = "tavrel-test-sdk-agent";

// Traced cases: "  Goose Agent " is trimmed and lower-cased, but kept raw as the reported name;
// serverInfo is used only when agentInfo is absent; a non-string or missing name gives "unknown";
// a blank name normalizes to "". The protocol version falls back to 1 unless it is a non-negative
// JSON integer, and 4294967298 (2^32 + 2) yields 2, so only its low 32 bits are kept.
TEST(AgentStart, NameAndProtocolVersionFromTheAnswer) {
  struct Case {
    const char* answer;
    const char* name;
    const char* reported;
    std::uint32_t version;
  };
  const Case cases[] = {
      {R"({"agentInfo":{"name":"  Goose Agent "},"protocolVersion":2})", "goose agent",
       "  Goose Agent ", 2},
      {R"({"serverInfo":{"name":"Codex-ACP"}})", "codex-acp", "Codex-ACP", 1},
      {R"({"agentInfo":{},"serverInfo":{"name":"other"}})", "unknown", "unknown", 1},
      {R"({"agentInfo":{"name":7}})", "unknown", "unknown", 1},
      {R"({"agentInfo":{"name":"   "}})", "", "   ", 1},
      {R"({})", "unknown", "unknown", 1},
      {R"({"protocolVersion":"2"})", "unknown", "unknown", 1},
      {R"({"protocolVersion":-2})", "unknown", "unknown", 1},
      {R"({"protocolVersion":2.0})", "unknown", "unknown", 1},
      {R"({"protocolVersion":2.5})", "unknown", "unknown", 1},
      {R"({"protocolVersion":4294967298})", "unknown", "unknown", 2},
      {R"([1,2])", "unknown", "unknown", 1},
  };
  // Each case checks all three readers on the same parsed answer, so a failure message shows the
  // raw JSON that caused it.
  for (const auto& c : cases) {
    const json answer = json::parse(c.answer);
    EXPECT_EQ(normalized_agent_name(answer), c.name) << c.answer;
    EXPECT_EQ(reported_agent_name(answer), c.reported) << c.answer;
    EXPECT_EQ(agent_protocol_version(answer), c.version) << c.answer;
  }
}

// An agent command whose n-th start (counted in a file) runs the SDK agent with `args_by_start`
// [n - 1] (the last entry for later starts).
class CountingAgent {
 public:
  // The script keeps its start count in a file across runs. Every entry but the last is guarded by
  // "if [ $n = i+1 ]", and the last runs unguarded, so later starts fall through to it. For
  // example, {"", "--fail initialize", ""} makes only the second start fail its handshake.
  explicit CountingAgent(std::vector<std::string> args_by_start) {
    std::ofstream script(dir_ / "agent.sh");
    script << "#!/bin/sh\n"
           << "n=$(cat '" << (dir_ / "count").string() << "' 2>/dev/null || echo 0)\n"
           << "n=$((n + 1)); echo $n > '" << (dir_ / "count").string() << "'\n"
           << "echo $$ >> '" << (dir_ / "pids").string() << "'\n";
    for (std::size_t i = 0; i < args_by_start.size(); ++i) {
      const bool last = i + 1 == args_by_start.size();
      // exec replaces the shell, so the pid recorded just before is the node agent's own pid.
      script << (last ? "" : "if [ $n = " + std::to_string(i + 1) + " ]; then ")
             << "exec node '" << (test::peers_dir() / "acp_agent.mjs").string() << "' "
             << args_by_start[i] << (last ? "\n" : "; fi\n");
    }
    script.close();
    std::filesystem::permissions(dir_ / "agent.sh", std::filesystem::perms::owner_all);
  }
  std::string command() const { return (dir_ / "agent.sh").string(); }
  // The process ids of every start, in order.
  std::vector<pid_t> pids() const {
    std::ifstream in(dir_ / "pids");
    std::vector<pid_t> out;
    // Reading stops at end of file or at the first token that is not a number, so a start whose
    // pid is not yet written is simply not counted.
    for (pid_t pid; in >> pid;) out.push_back(pid);
    return out;
  }
  bool all_gone_within(std::chrono::milliseconds limit) const {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      bool alive = false;
      // Signal 0 sent to a negated pid probes that process group without delivering anything, so
      // success means some process of that start's group is still alive.
      for (pid_t pid : pids()) alive = alive || ::kill(-pid, 0) == 0;
      if (!alive) return true;
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(20ms);
    }
  }

 private:
  test::TempDir dir_{"tavrel-counting-agent"};
};

// The harness's error lines.
std::vector<log::Record> errors(const log::CaptureSink& logs) {
  // Only error-level records from the harness target are kept; warnings and info lines are checked
  // separately through the sink.
  std::vector<log::Record> out;
  for (auto& r : logs.records()) {
    if (r.level == Level::kError && r.target == "tavrel_acp") out.push_back(r);
  }
  return out;
}

// Builds the startup with just the command and slot count set; each test adds any other limits,
// models or observers it needs.
PoolStartup startup_for(std::string command, std::uint32_t agents) {
  PoolStartup startup;
  startup.agent_command = std::move(command);
  startup.agents = agents;
  startup.client_options.exit_wait = 2s;
  return startup;
}

class PoolStartTest : public ::testing::Test {
 protected:
  // The pool start on the test's runtime (a task's value needs an empty state, hence the
  // optional on the way).
  expected<pool::AgentPool, std::string> start_pool(
      PoolStartup startup, std::optional<ShutdownReceiver> shutdown = std::nullopt,
      std::function<runtime::awaitable<void>()> beside = nullptr) {
    using Started = std::optional<expected<pool::AgentPool, std::string>>;
    // The side coroutine is spawned before the pool start, so it runs alongside it, for example to
    // fire the shutdown signal. It is joined before returning, so it cannot outlive the block_on
    // call.
    auto started = rt.block_on([&]() -> runtime::awaitable<Started> {
      auto ex = co_await boost::asio::this_coro::executor;
      std::optional<runtime::JoinHandle<void>> side;
      if (beside) side = runtime::spawn(ex, beside());
      auto result = co_await initialize_agent_pool(startup, shutdown);
      if (side) co_await side->join();
      co_return std::move(result);
    }());
    // The optional is always filled when the coroutine returns normally; it exists only because
    // the task's value type needs an empty state.
    return std::move(*started);
  }

  runtime::Runtime rt{runtime::test::small_runtime()};
  // The filter captures debug and above from the harness target, which the tests need for the info
  // and warning lines they assert on.
  log::CaptureSink logs{"tavrel_acp=debug"};
};

// With three slots and the second start failing, the pool keeps its size. Slot 1 stays empty,
// while slots 0 and 2 hold agents, and the pool logs 2/3 as a reduced pool rather than failing.
TEST_F(PoolStartTest, SecondOfThreeFailsItsHandshake) {
  ASSERT_TRUE(test::peers_installed());
  CountingAgent agent({"", "--fail initialize", ""});
  auto startup = startup_for(agent.command(), 3);
  startup.configured_model = "model-x";
  auto pool = start_pool(startup);
  ASSERT_TRUE(pool) << pool.error();
  auto& slots = pool->slots;
  ASSERT_EQ(slots.size(), 3u);
  EXPECT_TRUE(slots[0]);
  EXPECT_FALSE(slots[1]);
  ASSERT_TRUE(slots[2]);
  EXPECT_EQ(slots[2]->name, kSdkAgentName);
  EXPECT_EQ(slots[2]->slot, 2u);
  EXPECT_EQ(slots[2]->protocol_version, 1u);
  EXPECT_EQ(slots[2]->configured_model, std::optional<std::string>("model-x"));
  EXPECT_FALSE(slots[2]->model_switched);

  auto failed = errors(logs);
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_TRUE(failed[0].message.starts_with("agent initialize failed: ")) << failed[0].message;
  EXPECT_EQ(failed[0].field("agent")->value, "1");
  EXPECT_TRUE(
      logs.contains(Level::kWarn, "tavrel_acp", "started 2/3 agents — continuing with reduced pool"));
  EXPECT_TRUE(logs.contains(Level::kInfo, "tavrel_acp", "agent_pool_ready agents=2"));
  auto named = logs.find(Level::kInfo, "tavrel_acp", "agent initialized");
  ASSERT_EQ(named.size(), 2u);
  EXPECT_EQ(named[0].field("name")->value, kSdkAgentName);
  EXPECT_EQ(named[0].field("steering_supported")->value, "false");

  // all_gone_within covers every recorded start, including the one whose handshake failed, so that
  // agent's group must end as well.
  rt.block_on(shutdown_agent_slots(slots));
  EXPECT_TRUE(agent.all_gone_within(kGroupEndBound)) << "the failed agent was shut down too";
}

// A start that hangs past init_limit counts as a failure. When every slot fails, the start returns
// an error naming the slot count instead of an empty pool.
TEST_F(PoolStartTest, HandshakeLimitAndNoAgentAtAll) {
  ASSERT_TRUE(test::peers_installed());
  auto hanging = test::TrackedAgent::sdk_agent({"--hang", "initialize"});
  auto startup = startup_for(hanging.command(), 1);
  startup.init_limit = 300ms;
  auto pool = start_pool(startup);
  ASSERT_FALSE(pool);
  EXPECT_EQ(pool.error(), "all 1 agents failed to start — cannot continue");
  EXPECT_TRUE(logs.contains(Level::kError, "tavrel_acp", "agent timed out during init (60s)"));
  EXPECT_TRUE(hanging.group_ends_within(kGroupEndBound));

  auto missing = start_pool(startup_for("/nonexistent/agent-adapter", 2));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "all 2 agents failed to start — cannot continue");
  // Error records accumulate in one sink across both starts, so this total covers the timed-out
  // start and both missing-command starts.
  EXPECT_EQ(errors(logs).size(), 3u);
}

// The observer's agent_initialized record is the point where the first agent is already in its
// slot and the second is hanging. Firing the signal then must cancel the start with
// kPoolStartCancelled.
TEST_F(PoolStartTest, ShutdownDuringAHandshakeStopsEveryAgent) {
  ASSERT_TRUE(test::peers_installed());
  CountingAgent agent({"", "--hang initialize"});
  auto startup = startup_for(agent.command(), 3);
  startup.observer = observer::ObserverHandle::in_process();
  auto [shutdown_tx, shutdown_rx] = shutdown_signal();
  auto records = startup.observer->subscribe();

  // The signal fires once the first agent is in its slot, while the second one hangs.
  auto fire = [&]() -> runtime::awaitable<void> {
    for (;;) {
      auto record = co_await records.recv();
      if (record && (*record)->kind == "agent_initialized") break;
    }
    fire_shutdown(shutdown_tx);
  };
  auto pool = start_pool(startup, shutdown_rx, fire);
  ASSERT_FALSE(pool);
  EXPECT_EQ(pool.error(), kPoolStartCancelled);
  // The third start never comes because the start is cancelled during the second handshake; at
  // most the first two starts record a pid.
  EXPECT_LE(agent.pids().size(), 2u) << "the third agent never started";
  EXPECT_TRUE(agent.all_gone_within(kGroupEndBound));
}

// A start aborted from outside (a stop signal during the program's start-up) kills both the agent
// already in its slot and the one in its handshake at once, while the runtime still runs: the
// handshake's own task must not keep the second agent alive until its request time limit.
TEST_F(PoolStartTest, AnAbortedStartKillsEveryAgentAtOnce) {
  ASSERT_TRUE(test::peers_installed());
  CountingAgent agent({"", "--hang initialize"});
  auto startup = startup_for(agent.command(), 2);
  // The start is spawned as its own task so that it can be aborted from outside while the runtime
  // keeps running.
  rt.block_on([&]() -> runtime::awaitable<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto body = [startup]() -> runtime::awaitable<void> {
      (void)co_await initialize_agent_pool(startup, std::nullopt);
    };
    auto start = runtime::spawn(ex, std::move(body));
    const auto until = runtime::Clock::now() + kResultBound;
    // The loop polls the pid file until both starts have run, which means the first agent is in
    // its slot and the second is in its hanging handshake.
    while (agent.pids().size() < 2 && runtime::Clock::now() < until) {
      co_await runtime::sleep(10ms);
    }
    CO_ASSERT(agent.pids().size() == 2u);
    start.abort();
    auto ended = co_await start.join();
    EXPECT_TRUE(ended.aborted());
  }());
  // This is checked after block_on returns, within kGroupEndBound, which is far shorter than a
  // request time limit, so both agents must have been killed at abort.
  EXPECT_TRUE(agent.all_gone_within(kGroupEndBound));
}

class RespawnTest : public PoolStartTest {
 protected:
  // with_timeout gives an empty value on timeout, and recv gives an empty value on a closed
  // channel; both are asserted before unwrapping.
  runtime::awaitable<RespawnResult> next_result(RespawnReceiver& rx) {
    auto result = co_await runtime::with_timeout(kResultBound, rx.recv());
    CO_ASSERT(result && *result);
    co_return std::move(**result);
  }
};

TEST_F(RespawnTest, AKilledAgentIsReplacedInItsSlot) {
  ASSERT_TRUE(test::peers_installed());
  auto tracked = test::TrackedAgent::sdk_agent();
  auto startup = startup_for(tracked.command(), 2);
  auto [tx, rx] = runtime::channel<RespawnResult>(2);
  RespawnTasks tasks;
  // An expired open period: the replacement is the half-open probe, with no back-off.
  SlotCircuit circuit;
  const auto t0 = runtime::Clock::now();
  // Three crashes recorded at t0 open the circuit; the respawn call passes t0 + kCircuitOpenPeriod
  // as its time.
  for (int i = 0; i < 3; ++i) circuit.record_crash(t0, std::chrono::system_clock::now());

  rt.block_on([&]() -> runtime::awaitable<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto first = co_await spawn_and_init(startup, 1);
    CO_ASSERT(first);
    const pid_t old_pid = *tracked.pid();
    // SIGKILL sent to the whole group stands in for a crash, leaving the client holding a dead
    // agent.
    CO_ASSERT(::kill(-old_pid, SIGKILL) == 0);
    pool::OwnedAgent lost(std::move(first->client), 1, first->name, first->protocol_version,
                          std::nullopt);
    // A true result means a respawn task was started and the circuit marked a respawn as pending.
    CO_ASSERT(spawn_respawn_task(ex, std::move(lost), startup, circuit, tx, tasks,
                                 t0 + kCircuitOpenPeriod, std::chrono::system_clock::now()));
    CO_ASSERT(circuit.respawn_pending());
    auto result = co_await next_result(rx);
    EXPECT_EQ(result.slot, 1u);
    CO_ASSERT(result.outcome);
    EXPECT_EQ(result.outcome->name, kSdkAgentName);
    EXPECT_NE(*tracked.pid(), old_pid);
    EXPECT_EQ(::kill(-*tracked.pid(), 0), 0) << "the replacement runs";
    // The replacement client carries its slot index, so later results can be routed back to slot
    // 1.
    EXPECT_EQ(result.outcome->client.agent_index, std::optional<std::size_t>(1));
    // The replacement is shut down inside the runtime, so its group can end before the final
    // check.
    co_await result.outcome->client.shutdown();
  }());
  EXPECT_TRUE(logs.contains(Level::kInfo, "tavrel_acp", "circuit half-open — probe respawn"));
  EXPECT_TRUE(tracked.group_ends_within(kGroupEndBound));
}

TEST_F(RespawnTest, AnOpenCircuitDropsTheAgent) {
  ASSERT_TRUE(test::peers_installed());
  auto tracked = test::TrackedAgent::sdk_agent();
  auto startup = startup_for(tracked.command(), 1);
  auto [tx, rx] = runtime::channel<RespawnResult>(1);
  RespawnTasks tasks;
  SlotCircuit circuit;
  const auto t0 = runtime::Clock::now();
  circuit.record_crash(t0, std::chrono::system_clock::now());
  // Two crashes one second apart open the circuit, and at t0 + 2s it is still open, so the respawn
  // is refused.
  circuit.record_crash(t0 + 1s, std::chrono::system_clock::now());
  rt.block_on([&]() -> runtime::awaitable<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto agent = co_await spawn_and_init(startup, 0);
    CO_ASSERT(agent);
    pool::OwnedAgent lost(std::move(agent->client), 0, agent->name, agent->protocol_version,
                          std::nullopt);
    EXPECT_FALSE(spawn_respawn_task(ex, std::move(lost), startup, circuit, tx, tasks, t0 + 2s,
                                    std::chrono::system_clock::now()));
  }());
  // On refusal no task is queued, nothing is pending, and the lost agent itself is shut down.
  EXPECT_TRUE(tasks.empty());
  EXPECT_FALSE(circuit.respawn_pending());
  EXPECT_TRUE(logs.contains(Level::kError, "tavrel_acp", "circuit open — not respawning"));
  EXPECT_TRUE(tracked.group_ends_within(kGroupEndBound));
}

TEST_F(RespawnTest, EveryTaskHandsBackOneResult) {
  auto [tx, rx] = runtime::channel<RespawnResult>(1);
  {
    // When a guard is destroyed without having sent, it sends kRespawnTaskLost for its slot, so
    // each task always yields one result.
    RespawnGuard dropped(tx, 3);  // a task that ended without its result
  }
  auto lost = rx.try_recv();
  ASSERT_TRUE(lost);
  EXPECT_EQ(lost->slot, 3u);
  ASSERT_FALSE(lost->outcome);
  EXPECT_EQ(lost->outcome.error(), kRespawnTaskLost);
  EXPECT_TRUE(logs.contains(Level::kError, "tavrel_acp",
                            "respawn task exited without sending result — sending failure"));

  {
    RespawnGuard sent(tx, 0);
    sent.send(unexpected(std::string("failed to spawn agent: nope")));
    EXPECT_TRUE(sent.sent());
    // The channel has capacity 1 and already holds the first failure, so this send is refused and
    // logged.
    RespawnGuard refused(tx, 1);  // the channel holds one result already
    refused.send(unexpected(std::string("agent initialize failed: nope")));
    EXPECT_FALSE(refused.sent());
  }
  EXPECT_TRUE(logs.contains(Level::kError, "tavrel_acp",
                            "respawn result channel full or closed: no available capacity"));
  auto first = rx.try_recv();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->outcome.error(), "failed to spawn agent: nope");
  // Both guards are destroyed while the channel is still full, so nothing is queued after the
  // first failure.
  EXPECT_FALSE(rx.try_recv()) << "the refused guard's failure found no room either";

  // A respawn task aborted while it waits out its back-off still reports its slot.
  RespawnTasks tasks;
  SlotCircuit circuit;
  rt.block_on([&]() -> runtime::awaitable<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    // The long back-off keeps the task waiting. tasks.shutdown aborts it, and its guard then
    // reports slot 2 as lost into the now empty channel.
    start_respawn_task(ex, tasks, tx, circuit, std::nullopt, 1h, startup_for("unused", 1), 2);
    (void)co_await tasks.shutdown(kResultBound);
    auto result = co_await next_result(rx);
    EXPECT_EQ(result.slot, 2u);
    EXPECT_EQ(result.outcome.error(), kRespawnTaskLost);
  }());
}

}  // namespace
}  // namespace tavrel
