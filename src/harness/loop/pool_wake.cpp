/*
 * Runs the lazy pool's wake for the main loop. `check_lazy_wake` asks the lifecycle for an attempt
 * number once queued work waits, then spawns a task that starts the pool and offers the outcome on
 * the one-slot result channel. `on_wake_result` passes that outcome to the lifecycle and installs
 * the pool in the harness if the lifecycle then holds a ready one. `on_wake_task_end` turns a task
 * that did not finish into a failed completion of the attempt still waking. The attempt number
 * ties each result to its `begin_wake`, so the lifecycle can refuse results from an older attempt.
 */
#include "harness/loop/pool_wake.hpp"

#include <utility>

#include "base/log.hpp"
#include "harness/dispatch/turn_end.hpp"
#include "harness/startup/harness_main.hpp"
#include "pool_lifecycle/pool_lifecycle.hpp"

namespace tavrel {
namespace {

// Fills in the harness's observer, start nonce, agent key and relay URL, so callers pass only the
// lifecycle word and an optional error text.
void emit_lifecycle(const Harness& harness, std::string_view word,
                    std::optional<std::string_view> error) {
  pool_lifecycle::emit_runtime_lifecycle(harness.observer, harness.start_nonce,
                                         harness.agent_key_hex, harness.config.relay_url, word,
                                         error);
}

// The wake task's body: one result, offered without waiting. The channel holds one result and
// one wake runs at a time, so it only refuses when the loop is gone; the pool then goes with
// the result and its agents are killed.
runtime::awaitable<void> run_pool_wake(PoolStarter start, PoolStartup startup,
                                       ShutdownReceiver shutdown,
                                       runtime::Sender<WakeResult> results, std::uint32_t attempt) {
  auto pool = co_await start(std::move(startup), std::move(shutdown));
  (void)results.try_send(WakeResult{attempt, std::move(pool)});
}

void complete(Harness& harness, std::uint32_t attempt, expected<pool::AgentPool, std::string> pool,
              runtime::Clock::time_point now) {
  // The error text is copied out before the result is moved into the lifecycle, because it cannot
  // be read from the moved-from value.
  std::optional<std::string> error;
  if (!pool) error = pool.error();
  auto accepted = harness.lifecycle.complete_wake(attempt, std::move(pool), now);
  // A refused result, such as one from an attempt that is no longer current, is only logged; no
  // "failed" record goes out for it.
  if (!accepted) {
    LOG_WARN(kHarnessLogTarget, "discarding stale pool wake result",
             {"attempt", static_cast<std::uint64_t>(attempt)}, {"error", accepted.error()});
    return;
  }
  // Only an accepted failure emits "failed" here; an accepted success emits "ready" later, when
  // `on_wake_result` takes the pool.
  if (error) emit_lifecycle(harness, "failed", *error);
}

}  // namespace

void check_lazy_wake(runtime::Executor ex, Harness& harness, LazyWake& wake,
                     const PoolStarter& start, runtime::Clock::time_point now) {
  // Both marks are cleared at every check, so a work flag or retry deadline from an earlier
  // iteration never outlives the state that set it.
  wake.work_waiting = false;
  wake.retry.reset();
  // An eager pool, or a lazy pool that is already ready, has nothing to wake.
  if (!harness.config.lazy_pool || harness.pool_ready) return;
  // A harness without a queue counts as having no work waiting.
  wake.work_waiting = harness.queue && harness.queue->has_flushable_work();
  if (!wake.work_waiting) return;
  // The lifecycle either grants a new attempt number or refuses, for instance while it waits out a
  // failure. On refusal, its retry time, if any, arms the deadline that makes the loop check
  // again.
  const auto attempt = harness.lifecycle.begin_wake(now);
  if (!attempt) {
    if (auto retry_at = harness.lifecycle.retry_at()) wake.retry.emplace(*retry_at);
    return;
  }
  emit_lifecycle(harness, "waking", std::nullopt);
  // The starter, startup data, shutdown receiver and result sender are taken by value into the
  // task's frame, so the task does not depend on the loop's copies.
  wake.tasks.spawn(ex, run_pool_wake(start, harness.pool_startup, *harness.shutdown_rx,
                                     wake.result_tx, *attempt));
}

bool on_wake_result(Harness& harness, WakeResult result, runtime::Clock::time_point now) {
  // The outcome always goes through the lifecycle first, which decides whether it is current.
  complete(harness, result.attempt, std::move(result.pool), now);
  auto pool = harness.lifecycle.take_ready();
  // False for a failure or a refused stale result; the loop then has no pool to dispatch to.
  if (!pool) return false;
  harness.pool.reset();
  harness.pool.emplace(std::move(*pool));
  harness.pool_ready = true;
  emit_lifecycle(harness, "ready", std::nullopt);
  return true;
}

void on_wake_task_end(Harness& harness, const runtime::TaskEnd<void>& end,
                      runtime::Clock::time_point now) {
  // A finished task has already offered its result, which `on_wake_result` handles.
  if (end.outcome.finished()) return;
  // Only an attempt that is still waking is failed; if the lifecycle has moved on, the ended task
  // concerns nothing current.
  const auto* waking = std::get_if<pool_lifecycle::Waking>(&harness.lifecycle.state());
  if (!waking) return;
  complete(harness, waking->attempt, unexpected("pool wake task failed: " + task_failure_text(end)),
           now);
}

}  // namespace tavrel
