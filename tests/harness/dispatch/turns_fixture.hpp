// Shared pieces of the dispatch and turn-end tests: a pool of agents over sleeping processes, an
// event queue on a test clock, a turn context over the fake relay, scripted turn tasks in place
// of the turn runner, and the loop state that turn ends need (circuits, respawn channel,
// observer bus, REST client), with replacements started from the ACP SDK test agent.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "harness/dispatch/dispatch.hpp"
#include "harness/dispatch/turn_end.hpp"
#include "harness/pool/agents/agents_fixture.hpp"
#include "harness/pool/pool_fixture.hpp"
#include "harness/pool/session/sdk_agent.hpp"
#include "harness/slots/pool_start.hpp"
#include "harness/slots/respawn.hpp"
#include "harness/slots/slot_circuit.hpp"
#include "observer.hpp"
#include "queue/event_queue.hpp"
#include "runtime/time.hpp"
#include "support/tracked_agent.hpp"

namespace tavrel::dispatch_test {

using namespace std::chrono_literals;
using log::Level;
using nlohmann::json;
using pool::test::channel_n;

// Everything a turn task is started with.
struct TurnCall {
  pool::OwnedAgent agent;
  std::optional<runtime::OneshotReceiver<pool::ControlSignal>> control;
  std::string turn_id;
  std::optional<queue::FlushBatch> batch;
  std::optional<std::string> prompt_text;
  pool::SharedPromptContext context;
  runtime::UnboundedSender<pool::PromptResult> results;

  pool::PromptSource source() const {
    return batch ? pool::PromptSource::channel(batch->channel) : pool::PromptSource::heartbeat();
  }
  // Sends the turn's one result, the steer receiver detached as a finished turn leaves it;
  // `hand_back` keeps the batch in it for settling.
  void answer(pool::PromptOutcome outcome, bool hand_back) {
    agent.client.clear_steer_rx();
    auto src = source();
    std::optional<queue::FlushBatch> back;
    if (hand_back) back = std::move(batch);
    (void)results.send(pool::PromptResult{std::move(agent), turn_id, std::move(outcome),
                                          std::move(back), src});
  }
};

// What a scripted turn task does with its inputs.
using TurnScript = std::function<runtime::awaitable<void>(TurnCall)>;

// A turn that answers at once with `outcome`, handing its batch back when `hand_back`.
inline TurnScript answering(pool::PromptOutcome outcome, bool hand_back) {
  return [outcome, hand_back](TurnCall call) -> runtime::awaitable<void> {
    call.answer(outcome, hand_back);
    co_return;
  };
}

// A turn whose task fails with `what` before it answers.
inline TurnScript throwing(std::string what) {
  return [what](TurnCall) -> runtime::awaitable<void> {
    throw std::runtime_error(what);
    co_return;
  };
}

inline pool::PromptOutcome agent_error(std::int64_t code, std::string message) {
  return {pool::PromptOutcome::Error{acp::AcpError(acp::AcpError::AgentError{code, std::move(message)})}};
}

class TurnsFixture : public pool::test::PoolFixture {
 protected:
  // A pool of `agents` slots, each with a sleeping agent; replacements start the SDK agent.
  void make_pool(std::size_t agents) {
    std::vector<std::optional<pool::OwnedAgent>> slots;
    for (std::size_t i = 0; i < agents; ++i) {
      slots.emplace_back(pool::test::start_sleeping_agent(rt, i));
    }
    agent_pool.emplace(pool::AgentPool::from_slots(std::move(slots)));
    circuits = closed_circuits(agents);
    auto [tx, rx] = runtime::channel<RespawnResult>(agents);
    respawn_tx.emplace(std::move(tx));
    respawn_rx.emplace(std::move(rx));
    launch.agent_command = sdk_agent.command();
    launch.agents = static_cast<std::uint32_t>(agents);
    launch.client_options = pool::test::sdk_agent_limits();
    launch.init_limit = 30s;
  }

  pool::AgentPool& pool() { return *agent_pool; }

  // Queues a fresh event of `channel` now; its id.
  std::string push(const base::Uuid& channel, std::string content = "hello") {
    nostr::Event event =
        pool::test::event_of(pool::test::signed_event(alice, 9, ++created_at, {}, std::move(content)));
    std::string id = event.id.to_hex();
    queue.push(queue::QueuedEvent{std::move(event), "mention", queue.now(), channel});
    return id;
  }

  TurnSpawner spawner() {
    return TurnSpawner{rt.executor(),
                       [this](pool::OwnedAgent agent,
                              std::optional<runtime::OneshotReceiver<pool::ControlSignal>> control,
                              std::string turn_id, std::optional<queue::FlushBatch> batch,
                              std::optional<std::string> prompt_text,
                              pool::SharedPromptContext context,
                              runtime::UnboundedSender<pool::PromptResult> results) {
                         return script(TurnCall{std::move(agent), std::move(control),
                                                std::move(turn_id), std::move(batch),
                                                std::move(prompt_text), std::move(context),
                                                std::move(results)});
                       }};
  }

  DispatchList dispatch(bool paused = false) {
    return dispatch_pending(spawner(), pool(), queue, context, last_activity, paused);
  }

  TurnSupervision supervision() {
    return TurnSupervision{rt.executor(), launch,       7200, circuits, *respawn_tx,
                           respawn_tasks, observer_bus, rest};
  }

  // The next turn result, within a bound.
  pool::PromptResult next_result() {
    auto got = rt.block_on(runtime::with_timeout(5s, agent_pool->result_rx.recv()));
    if (!got || !*got) throw std::runtime_error("no turn result");
    return std::move(**got);
  }
  // The next end of a turn task, within a bound.
  runtime::TaskEnd<void> next_task_end() {
    auto got = rt.block_on(runtime::with_timeout(5s, agent_pool->tasks.join_next()));
    if (!got || !*got) throw std::runtime_error("no turn task ended");
    return std::move(**got);
  }
  // The next replacement result, within a bound for the SDK agent's start.
  RespawnResult next_respawn() {
    auto got = rt.block_on(runtime::with_timeout(30s, respawn_rx->recv()));
    if (!got || !*got) throw std::runtime_error("no respawn result");
    return std::move(**got);
  }
  bool settle(pool::PromptResult result) {
    auto sup = supervision();
    return handle_prompt_result(sup, pool(), queue, std::move(result), heartbeat_in_flight,
                                removed);
  }

  // The contents of the events stored at the relay (the failure notices), waiting up to a bound
  // for `count` of them.
  std::vector<std::string> notices(std::size_t count) {
    const auto until = std::chrono::steady_clock::now() + 5s;
    for (;;) {
      std::vector<std::string> out;
      for (const json& e : relay->events()) out.push_back(e.value("content", ""));
      if (out.size() >= count || std::chrono::steady_clock::now() >= until) return out;
      rt.block_on(runtime::sleep(5ms));
    }
  }

  // The observer records of this kind.
  std::vector<observer::ObserverEvent> records(std::string_view kind) const {
    std::vector<observer::ObserverEvent> out;
    for (auto& e : observer_bus->snapshot()) {
      if (e.kind == kind) out.push_back(e);
    }
    return out;
  }

  std::size_t count_logs(Level level, std::string_view message) const {
    return logs.find(level, "tavrel_acp", message).size();
  }

  queue::Instant now = queue::Instant{} + 1000h;
  queue::EventQueue queue{config::DedupMode::Queue,
                          queue::QueueClock{[this] { return now; },
                                            [] { return std::chrono::system_clock::now(); }}};
  std::shared_ptr<pool::PromptContext> context = make_context();
  std::optional<pool::AgentPool> agent_pool;
  TurnScript script = answering({pool::PromptOutcome::Ok{}}, false);
  runtime::Clock::time_point last_activity{};
  bool heartbeat_in_flight = false;
  RemovedChannels removed;
  TypingMap typing;

  test::TrackedAgent sdk_agent = test::TrackedAgent::sdk_agent();
  PoolStartup launch;
  std::vector<SlotCircuit> circuits;
  std::optional<RespawnSender> respawn_tx;
  std::optional<RespawnReceiver> respawn_rx;
  RespawnTasks respawn_tasks;
  std::optional<observer::ObserverHandle> observer_bus = observer::ObserverHandle::in_process();
  std::optional<relay::RestClient> rest = make_client();
  std::uint64_t created_at = pool::test::kTime;
};

}  // namespace tavrel::dispatch_test
