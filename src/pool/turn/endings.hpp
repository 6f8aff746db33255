// How a turn ends: the stop-reason log line, the rotation decision of a completed prompt, the
// ending of a turn stopped at its time limit, and what a control signal does to the turn
// (the batch it hands back, its session effect, the ending of a failed cancellation).
//
// The decisions are functions of values; only `log_stop_reason` logs and only the functions
// that take a `SessionState` or an `OwnedAgent` change them.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "acp/error.hpp"
#include "acp/prompt.hpp"
#include "base/expected.hpp"
#include "config/options.hpp"
#include "pool/agents/records.hpp"
#include "pool/agents/steer.hpp"
#include "queue/batch.hpp"
#include "runtime/oneshot.hpp"

namespace tavrel::pool {

// The grace a control signal gives the agent to stop, and the grace at the time limit.
inline constexpr auto kControlCancelGrace = std::chrono::seconds(5);
inline constexpr auto kTimeLimitCancelGrace = std::chrono::seconds(20);
// An agent silent for less than this at the time limit was recently active.
inline constexpr auto kRecentActivity = std::chrono::seconds(60);

// The ending of a turn that had to be stopped.
struct TimeLimitEnding {
  std::optional<queue::FlushBatch> batch;  // to requeue
  PromptOutcome outcome;
  bool invalidate_all = false;  // every session of the agent is forgotten
};

// One line, target `pool::prompt`: info "turn complete for {}: end_turn", else a warning
// naming the stop ("turn cancelled for {}", "turn hit max_tokens for {} — session will be
// rotated", "turn spent its round budget for {} — session is kept for the continuation",
// "turn refused for {}"), with the source's `prompt_label`.
void log_stop_reason(const PromptSource& source, acp::StopReason reason);

// Whether a completed prompt rotates the source's session: `MaxTokens` always; otherwise, with a
// limit of turns per session (0 = none, nothing counted), the source's turn count goes up by one
// and the session rotates once the count reaches the limit.
bool count_turn_and_decide_rotation(SessionState& sessions, const PromptSource& source,
                                    acp::StopReason reason, std::uint32_t max_turns_per_session);

// The batch handed back by an ending that requeues "when queueing": the batch with dedup mode
// queue, none with drop.
std::optional<queue::FlushBatch> requeue_when_queueing(config::DedupMode mode,
                                                       std::optional<queue::FlushBatch> batch);

// The ending after the grace cancellation at the time limit: stopped → `Ok` `Cancelled`;
// `AgentExited` → `Exited` with every session forgotten; any other error → `Timeout` (hard, as
// recently active as given) with every session forgotten. Never a batch.
TimeLimitEnding classify_time_limit_stop(expected<acp::StopReason, acp::AcpError> cancelled,
                                         bool recently_active);

// The signal a turn takes from its control channel: a sender dropped without sending counts as
// `Cancel`.
ControlSignal control_signal_or_cancel(expected<ControlSignal, runtime::Closed> received);

// What a turn does first on a signal: a `SwitchModel` sets the agent's model for its next
// session and marks it switched. Answers whether the signal is `Rotate`.
bool receive_control_signal(OwnedAgent& agent, const ControlSignal& signal);

// The batch a successfully cancelled turn hands back (dedup mode queue only): `Interrupt` and
// `SwitchModel` with the steer flag false, `Steer` with it true; `Cancel` and `Rotate` none.
std::optional<queue::FlushBatch> requeue_cancelled_batch(config::DedupMode mode,
                                                         const ControlSignal& signal,
                                                         std::optional<queue::FlushBatch> batch);

// The ending when the cancellation after a signal failed: `AgentExited` → `Exited` with every
// session forgotten; `IdleTimeout` → `Timeout` (idle); `HardTimeout` → `CancelDrainTimeout` of the
// control grace; `CancelDrainTimeout` → the same with its duration; other errors → `Error`. The
// batch follows `requeue_cancelled_batch`.
TimeLimitEnding classify_control_cancel_failure(config::DedupMode mode, acp::AcpError error,
                                                const ControlSignal& signal,
                                                std::optional<queue::FlushBatch> batch);

// The session effect of a signal that came after the prompt had completed: `Rotate` and
// `SwitchModel` forget the source's session; the others change nothing.
void apply_completed_before_control_signal(SessionState& sessions, const PromptSource& source,
                                           const ControlSignal& signal);

}  // namespace tavrel::pool
