#include "harness/shutdown/shutdown.hpp"

#include <utility>

#include "base/log.hpp"
#include "harness/dispatch/turn_end.hpp"
#include "harness/presence/presence.hpp"
#include "harness/slots/agent_start.hpp"
#include "runtime/select.hpp"

namespace tavrel {
namespace {

runtime::awaitable<void> shut_down_agent(pool::OwnedAgent agent, std::string_view reaped) {
  const std::size_t slot = agent.slot;
  co_await agent.client.shutdown();
  LOG_DEBUG(kHarnessLogTarget, reaped, agent_slot_field(slot));
}

// Waits for the wake tasks to end on their own (they watch the shutdown signal), then aborts
// whatever is left.
runtime::awaitable<void> drain_wake_tasks(runtime::TaskSet<void>& tasks,
                                          const ShutdownLimits& limits) {
  runtime::Deadline grace = runtime::Deadline::after(limits.wake_grace);
  while (!tasks.empty()) {
    runtime::Select select(runtime::SelectOrder::kPriority);
    auto ended = select.add(tasks);
    auto expired = select.add(grace);
    const std::size_t fired = co_await select.wait();
    if (fired == expired) {
      LOG_WARN(kHarnessLogTarget, "wake task did not drain within grace period — aborting");
      (void)co_await tasks.shutdown(limits.aborted_task_wait);
      co_return;
    }
    (void)select.take(ended);
  }
}

// Lets the running turns finish: each agent handed back is shut down; each task that ends
// badly is logged. Past the grace period the remaining turns are aborted.
runtime::awaitable<void> drain_turns(pool::AgentPool& pool, const ShutdownLimits& limits) {
  runtime::Deadline grace = runtime::Deadline::after(limits.turn_grace);
  while (!pool.tasks.empty()) {
    // Neither a stream of results nor a stream of task ends may starve the other.
    runtime::Select select(runtime::SelectOrder::kRandom);
    auto result = select.add_values(pool.result_rx);
    auto ended = select.add(pool.tasks);
    auto expired = select.add(grace);
    const std::size_t fired = co_await select.wait();
    if (fired == expired) {
      LOG_WARN(kHarnessLogTarget, "grace period expired, aborting remaining tasks");
      (void)co_await pool.tasks.shutdown(limits.aborted_task_wait);
      co_return;
    }
    if (fired == result) {
      // The batch and its outcome are dropped: nothing is requeued, no notice is posted.
      pool::PromptResult handed_back = select.take(result);
      co_await shut_down_agent(std::move(handed_back.agent),
                               "reaped checked-out agent on shutdown");
      continue;
    }
    runtime::TaskEnd<void> end = select.take(ended);
    if (!end.outcome.finished()) {
      LOG_WARN(kHarnessLogTarget, "task error during shutdown: " + task_failure_text(end));
    }
  }
}

runtime::awaitable<void> reap_respawns(RespawnTasks* tasks, RespawnReceiver* results,
                                       const ShutdownLimits& limits) {
  // An aborted respawn task's guard hands a failure for its slot over as it goes.
  if (tasks) (void)co_await tasks->shutdown(limits.aborted_task_wait);
  if (!results) co_return;
  while (auto result = results->try_recv()) {
    if (!result->outcome) continue;
    co_await result->outcome->client.shutdown();
    LOG_DEBUG(kHarnessLogTarget, "reaped respawned agent on shutdown",
              agent_slot_field(result->slot));
  }
}

runtime::awaitable<void> publish_offline(const ShutdownPieces& pieces,
                                         const ShutdownLimits& limits) {
  if (!pieces.presence || !pieces.publisher) co_return;
  auto offline = co_await runtime::with_timeout(
      limits.offline_presence, publish_presence(*pieces.publisher, pieces.keys, "offline"));
  if (!offline) {
    LOG_WARN(kHarnessLogTarget, "offline presence timed out");
  } else if (!*offline) {
    LOG_WARN(kHarnessLogTarget, "failed to set offline presence: " + offline->error().to_string());
  } else {
    LOG_INFO(kHarnessLogTarget, "presence set to offline");
  }
}

}  // namespace

runtime::awaitable<void> shutdown_agent_pool(pool::AgentPool pool,
                                             runtime::Clock::duration aborted_task_wait) {
  (void)co_await pool.tasks.shutdown(aborted_task_wait);
  while (auto result = pool.result_rx_try_recv()) co_await result->agent.client.shutdown();
  for (auto& slot : pool.slots) {
    if (!slot) continue;
    co_await slot->client.shutdown();
    slot.reset();
  }
}

runtime::awaitable<void> run_shutdown(ShutdownPieces pieces, ShutdownLimits limits) {
  if (pieces.shutdown_tx) fire_shutdown(*pieces.shutdown_tx);

  if (pieces.wake_tasks) co_await drain_wake_tasks(*pieces.wake_tasks, limits);
  if (pieces.take_woken_pools) {
    for (auto& woken : pieces.take_woken_pools()) {
      co_await shutdown_agent_pool(std::move(woken), limits.aborted_task_wait);
    }
  }

  LOG_INFO(kHarnessLogTarget, "shutdown: waiting for in-flight prompts");
  if (pieces.pool) {
    pool::AgentPool& pool = *pieces.pool;
    co_await drain_turns(pool, limits);
    while (auto late = pool.result_rx_try_recv()) {
      co_await shut_down_agent(std::move(late->agent), "reaped late-arriving agent on shutdown");
    }
    for (auto& slot : pool.slots) {
      if (!slot) continue;
      pool::OwnedAgent idle = std::move(*slot);
      slot.reset();
      co_await shut_down_agent(std::move(idle), "reaped idle agent on shutdown");
    }
    pieces.pool.reset();
  }

  co_await reap_respawns(pieces.respawn_tasks ? &*pieces.respawn_tasks : nullptr,
                         pieces.respawn_rx ? &*pieces.respawn_rx : nullptr, limits);

  // Released without waiting: an aborted task ends at its next wait.
  if (pieces.presence_refresh) pieces.presence_refresh->abort();
  co_await publish_offline(pieces, limits);
  if (pieces.observer_publisher) pieces.observer_publisher->abort();

  // Bounded inside: the Shutdown command and the task's end share the handle's shutdown wait.
  if (pieces.relay) co_await pieces.relay->shutdown();
  LOG_INFO(kHarnessLogTarget, "tavrel-acp stopped");
}

expected<void, FatalError> main_task_result(LoopExit exit) {
  switch (exit) {
    case LoopExit::kShutdown:
    case LoopExit::kResultsClosed:
      return {};
    case LoopExit::kAllAgentsDead:
      return unexpected(FatalError{"all agents dead", {}});
    case LoopExit::kRelayGone:
      return unexpected(FatalError{"relay background task is gone", {}});
  }
  return {};
}

}  // namespace tavrel
