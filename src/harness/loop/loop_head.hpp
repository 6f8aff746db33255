// The housekeeping at the head of every main-loop iteration, before its wait: the maintenance
// pass (at most every 30 s, once the pool is ready: queue compaction and the refill of empty
// agent slots) and the drain of finished respawns back into their slots.
//
// Runs on the main loop's task over the state it owns; never waits. The dispatch that may follow
// is the caller's: each step says whether one is due.
#pragma once

#include "harness/startup/harness_main.hpp"
#include "runtime/poll.hpp"

namespace tavrel {

// Whether the maintenance pass is due: the pool is ready and 30 s or more have passed since
// the last one.
bool maintenance_due(const Harness& harness, runtime::Clock::time_point last_maintenance,
                     runtime::Clock::time_point now);

// Compacts the queue's expired state and starts a background respawn for every slot that holds
// no agent, is named by no running turn and whose circuit lets a replacement through at `now`
// ("slot refill: spawning background respawn"). True when the queue has work to dispatch.
bool run_maintenance(runtime::Executor ex, Harness& harness, runtime::Clock::time_point now);

// Takes every finished respawn without waiting: clears the slot's respawn-pending flag; a
// started agent goes back to its slot as a fresh record ("respawn complete"), a failure opens
// the slot's circuit from `now` ("respawn failed: {} — circuit re-opened"). True when at least
// one agent came back.
bool drain_respawn_results(Harness& harness, runtime::Clock::time_point now);

}  // namespace tavrel
