/*
 * Replaces a lost slot agent in the background. `spawn_respawn_task` asks the slot's circuit
 * whether to respawn. `start_respawn_task` then marks the slot pending and launches
 * `respawn_agent` into the task set. That task stops the old client, waits out the back-off,
 * starts a new agent and offers the outcome through a `RespawnGuard`. The guard makes the main
 * loop hear about the slot even when the task ends early: its destructor offers `kRespawnTaskLost`
 * whenever no result was accepted.
 */
#include "harness/slots/respawn.hpp"

#include <utility>

#include "base/log.hpp"
#include "runtime/time.hpp"

namespace tavrel {
namespace {

// The display text of a refused offer.
std::string refusal_text(const runtime::TrySendError<RespawnResult>& error) {
  // `try_send` refuses only when the bounded channel is full or its receiver is gone. Any refusal
  // that is not "full" is shown as closed.
  return error.full() ? "no available capacity" : "channel closed";
}

}  // namespace

void RespawnGuard::send(expected<StartedAgent, std::string> outcome) {
  // A moved-from guard has no sender, and a guard whose result was accepted ignores further sends.
  if (!sender_ || sent_) return;
  auto offered = sender_->try_send(RespawnResult{slot_, std::move(outcome)});
  if (offered) {
    // `sent_` is set only on acceptance. A refused result therefore still leaves the destructor to
    // offer the failure for the slot.
    sent_ = true;
    return;
  }
  // The refused result goes with `offered`; an agent in it is killed when its client goes.
  LOG_ERROR(kHarnessLogTarget,
            "respawn result channel full or closed: " + refusal_text(offered.error()),
            agent_slot_field(slot_));
}

RespawnGuard::~RespawnGuard() {
  // This also runs when the task is aborted mid-sleep or mid-start, because the coroutine frame
  // holding the guard is destroyed. A refusal of this failure offer is ignored.
  if (!sender_ || sent_) return;
  LOG_ERROR(kHarnessLogTarget, "respawn task exited without sending result — sending failure",
            agent_slot_field(slot_));
  (void)sender_->try_send(
      RespawnResult{slot_, unexpected(std::string(kRespawnTaskLost))});
}

runtime::awaitable<void> respawn_agent(RespawnGuard guard, std::optional<acp::AcpClient> lost,
                                       std::chrono::nanoseconds delay, PoolStartup launch,
                                       std::size_t slot) {
  if (lost) {
    // The lost agent is shut down before the delay and the new start, so the slot never has both
    // processes running.
    co_await lost->shutdown();
    lost.reset();
  }
  // A probe decision carries a zero delay, so the sleep is skipped.
  if (delay > std::chrono::nanoseconds::zero()) {
    co_await runtime::sleep(std::chrono::duration_cast<runtime::Clock::duration>(delay));
  }
  auto started = co_await spawn_and_init(std::move(launch), slot);
  guard.send(std::move(started));
}

void start_respawn_task(runtime::Executor ex, RespawnTasks& tasks, const RespawnSender& sender,
                        SlotCircuit& circuit, std::optional<acp::AcpClient> lost,
                        std::chrono::nanoseconds delay, const PoolStartup& launch,
                        std::size_t slot) {
  // The pending flag is set before the task exists. `begin_refill` refuses the slot until
  // `respawn_drained` clears the flag.
  circuit.set_respawn_pending();
  RespawnGuard guard(sender, slot);
  tasks.spawn(ex, respawn_agent(std::move(guard), std::move(lost), delay, launch, slot));
}

bool spawn_respawn_task(runtime::Executor ex, pool::OwnedAgent lost, const PoolStartup& launch,
                        SlotCircuit& circuit,
                        const RespawnSender& sender, RespawnTasks& tasks,
                        SlotCircuit::Instant now, SlotCircuit::WallTime wall) {
  const std::size_t slot = lost.slot;
  const CrashDecision decision = circuit.record_crash(now, wall);
  switch (decision.kind) {
    case CrashDecision::Kind::kBackoff:
      LOG_INFO(
          kHarnessLogTarget, "respawn backoff", agent_slot_field(slot),
          {"delay_ms",
           static_cast<std::uint64_t>(
               std::chrono::duration_cast<std::chrono::milliseconds>(decision.delay).count())});
      break;
    case CrashDecision::Kind::kOpen:
      LOG_ERROR(kHarnessLogTarget, "circuit open — not respawning", agent_slot_field(slot));
      return false;  // `lost` goes here; its process group is killed
    case CrashDecision::Kind::kProbe:
      LOG_INFO(kHarnessLogTarget, "circuit half-open — probe respawn", agent_slot_field(slot));
      break;
  }
  // Only the client is moved on from `lost`; the rest of the `OwnedAgent` is dropped here.
  start_respawn_task(std::move(ex), tasks, sender, circuit, std::move(lost.client),
                     decision.delay, launch, slot);
  return true;
}

}  // namespace tavrel
