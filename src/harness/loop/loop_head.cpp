/*
 * Housekeeping run at the top of each loop iteration. A timed maintenance pass compacts the queue
 * and starts respawns for empty slots, and a non-blocking drain puts respawned agents back into
 * the pool. Each step returns whether a dispatch is worth trying and leaves the dispatch to the
 * caller.
 */
#include "harness/loop/loop_head.hpp"

#include <chrono>
#include <utility>

#include "base/log.hpp"
#include "harness/loop/loop_timers.hpp"

namespace tavrel {
namespace {

// An agent lent to a running turn leaves its slot empty in pool.slots while the slot is still
// taken; this scan over in_flight keeps refill from spawning a second agent for it.
bool slot_in_turn(const pool::AgentPool& pool, std::size_t slot) {
  for (const auto& [id, meta] : pool.in_flight) {
    if (meta.slot == slot) return true;
  }
  return false;
}

}  // namespace

bool maintenance_due(const Harness& harness, runtime::Clock::time_point last_maintenance,
                     runtime::Clock::time_point now) {
  return harness.pool_ready && now - last_maintenance >= kMaintenancePeriod;
}

bool run_maintenance(runtime::Executor ex, Harness& harness, runtime::Clock::time_point now) {
  if (harness.queue) harness.queue->compact_expired_state();
  pool::AgentPool& pool = *harness.pool;
  // Bounded by both sizes, so a circuits vector shorter than slots is never indexed past its end.
  for (std::size_t slot = 0; slot < pool.slots.size() && slot < harness.circuits.size(); ++slot) {
    if (pool.slots[slot] || slot_in_turn(pool, slot)) continue;
    // A slot whose circuit refuses a refill at now is left for a later pass.
    if (!harness.circuits[slot].begin_refill(now)) continue;
    LOG_INFO(kHarnessLogTarget, "slot refill: spawning background respawn", agent_slot_field(slot));
    start_respawn_task(ex, harness.respawn_tasks, *harness.respawn_tx, harness.circuits[slot],
                       std::nullopt, std::chrono::nanoseconds::zero(), harness.pool_startup, slot);
  }
  return harness.queue && harness.queue->has_flushable_work();
}

bool drain_respawn_results(Harness& harness, runtime::Clock::time_point now) {
  bool returned = false;
  while (auto result = harness.respawn_rx->try_recv()) {
    const std::size_t slot = result->slot;
    // An out-of-range slot only skips the circuit update; a started agent is still returned to the
    // pool below.
    if (slot < harness.circuits.size()) {
      harness.circuits[slot].respawn_drained(result->outcome.has_value(), now);
    }
    if (!result->outcome) {
      LOG_WARN(kHarnessLogTarget,
               "respawn failed: " + result->outcome.error() + " — circuit re-opened",
               agent_slot_field(slot));
      continue;
    }
    StartedAgent& started = *result->outcome;
    harness.pool->return_agent(pool::OwnedAgent(std::move(started.client), slot,
                                                std::move(started.name), started.protocol_version,
                                                harness.pool_startup.configured_model));
    LOG_INFO(kHarnessLogTarget, "respawn complete", agent_slot_field(slot));
    returned = true;
  }
  return returned;
}

}  // namespace tavrel
