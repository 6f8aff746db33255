/*
 * Moves what the main loop owned out of the `Harness` into one `ShutdownPieces` value, then runs
 * the shutdown sequence over it. Only after that sequence finishes does it turn the loop's exit
 * into the main task's result, so a failure result is never returned while agents may still be
 * running.
 */
#include "harness/shutdown/stop_harness.hpp"

#include <utility>

namespace tavrel {

ShutdownPieces take_shutdown_pieces(Harness& harness) {
  ShutdownPieces pieces;
  pieces.shutdown_tx = harness.shutdown_tx;
  pieces.wake_tasks.emplace(std::move(harness.wake.tasks));
  // The receiver is held through a `shared_ptr` so the lambda stays copyable, as `std::function`
  // requires. Each call drains only what is already queued and never waits.
  pieces.take_woken_pools = [results = std::make_shared<runtime::Receiver<WakeResult>>(
                                 std::move(harness.wake.result_rx))] {
    std::vector<pool::AgentPool> pools;
    while (auto result = results->try_recv()) {
      // A wake result without a pool is dropped here, so a failed wake reaches the shutdown as
      // nothing to stop.
      if (result->pool) pools.push_back(std::move(*result->pool));
    }
    return pools;
  };
  if (harness.pool) pieces.pool.emplace(std::move(*harness.pool));
  // The reset empties the optional rather than leaving a moved-from pool in the `Harness`. The
  // same holds for the respawn receiver and the relay below.
  harness.pool.reset();
  pieces.respawn_tasks.emplace(std::move(harness.respawn_tasks));
  if (harness.respawn_rx) pieces.respawn_rx.emplace(std::move(*harness.respawn_rx));
  harness.respawn_rx.reset();
  pieces.presence_refresh = std::exchange(harness.presence_refresh, std::nullopt);
  pieces.presence = harness.config.presence;
  // The publisher and keys are copied, not moved, so the `Harness` keeps them.
  pieces.publisher = harness.publisher;
  pieces.keys = harness.keys;
  pieces.observer_publisher = std::exchange(harness.observer_publisher, std::nullopt);
  if (harness.relay) pieces.relay.emplace(std::move(*harness.relay));
  harness.relay.reset();
  return pieces;
}

runtime::awaitable<expected<void, FatalError>> stop_harness(Harness& harness, LoopExit exit,
                                                            ShutdownLimits limits) {
  co_await run_shutdown(take_shutdown_pieces(harness), limits);
  co_return main_task_result(exit);
}

}  // namespace tavrel
