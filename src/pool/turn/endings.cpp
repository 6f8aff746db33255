/*
 * Pure decision helpers that the turn code calls when a turn ends, is stopped at its time limit,
 * or receives a control signal. Time-limit stops and failed control cancellations both yield a
 * `TimeLimitEnding`, and a failed cancellation reuses the requeue rule of a successful one, so
 * both paths hand back the same batch. The only shared state touched is the session turn counters,
 * the session map through `invalidate`, and the agent's configured model and switch flag.
 */
#include "pool/turn/endings.hpp"

#include <utility>

#include "base/log.hpp"
#include "pool/turn/turn_state.hpp"

namespace tavrel::pool {

void log_stop_reason(const PromptSource& source, acp::StopReason reason) {
  const std::string label = prompt_label(source);
  // Each listed reason logs exactly one line and returns. A value not listed here logs nothing.
  switch (reason) {
    case acp::StopReason::EndTurn:
      LOG_INFO(kPromptLogTarget, "turn complete for " + label + ": end_turn");
      return;
    case acp::StopReason::Cancelled:
      LOG_WARN(kPromptLogTarget, "turn cancelled for " + label);
      return;
    case acp::StopReason::MaxTokens:
      LOG_WARN(kPromptLogTarget,
               "turn hit max_tokens for " + label + " — session will be rotated");
      return;
    case acp::StopReason::MaxTurnRequests:
      LOG_WARN(kPromptLogTarget, "turn spent its round budget for " + label +
                                     " — session is kept for the continuation");
      return;
    case acp::StopReason::Refusal:
      LOG_WARN(kPromptLogTarget, "turn refused for " + label);
      return;
  }
}

bool count_turn_and_decide_rotation(SessionState& sessions, const PromptSource& source,
                                    acp::StopReason reason, std::uint32_t max_turns_per_session) {
  // `MaxTokens` returns before any counting, so a token-limited turn does not raise the count.
  if (reason == acp::StopReason::MaxTokens) return true;
  if (max_turns_per_session == 0) return false;
  std::uint32_t* count = nullptr;
  // Channel sources count per channel, and `operator[]` inserts a zero count the first time.
  // Sources without a channel share the single heartbeat counter.
  if (const auto channel = source.channel_id()) {
    count = &sessions.turn_counts[*channel];
  } else {
    count = &sessions.heartbeat_turns;
  }
  // The counter saturates at `UINT32_MAX` instead of wrapping to 0. With a limit of 3, successive
  // turns give counts 1, 2 and 3, answering false, false and true. Nothing here resets the count,
  // so later turns keep answering true.
  if (*count < UINT32_MAX) ++*count;
  return *count >= max_turns_per_session;
}

std::optional<queue::FlushBatch> requeue_when_queueing(config::DedupMode mode,
                                                       std::optional<queue::FlushBatch> batch) {
  // In queue mode the batch passes through as given, including an empty optional.
  if (mode != config::DedupMode::Queue) return std::nullopt;
  return batch;
}

TimeLimitEnding classify_time_limit_stop(expected<acp::StopReason, acp::AcpError> cancelled,
                                         bool recently_active) {
  // The stop reason the cancellation returned is ignored: any success ends as `Ok` `Cancelled`,
  // and sessions are kept.
  if (cancelled) return {std::nullopt, {PromptOutcome::Ok{acp::StopReason::Cancelled}}, false};
  if (cancelled.error().is<acp::AcpError::AgentExited>()) {
    return {std::nullopt, {PromptOutcome::Exited{}}, true};
  }
  // `recently_active` only selects between the two hard timeout kinds. Either way every session is
  // forgotten.
  return {std::nullopt,
          {PromptOutcome::Timeout{recently_active ? TimeoutKind::kHardActive
                                                  : TimeoutKind::kHardInactive}},
          true};
}

ControlSignal control_signal_or_cancel(expected<ControlSignal, runtime::Closed> received) {
  // An error here means the sender closed without sending.
  if (received) return std::move(*received);
  return ControlSignal{ControlSignal::Cancel{}};
}

bool receive_control_signal(OwnedAgent& agent, const ControlSignal& signal) {
  // Only `SwitchModel` changes the agent. Every signal other than `Rotate` makes this return
  // false.
  if (const auto* model = std::get_if<ControlSignal::SwitchModel>(&signal.value)) {
    agent.configured_model = model->model_id;
    agent.model_switched = true;
  }
  return std::holds_alternative<ControlSignal::Rotate>(signal.value);
}

std::optional<queue::FlushBatch> requeue_cancelled_batch(config::DedupMode mode,
                                                         const ControlSignal& signal,
                                                         std::optional<queue::FlushBatch> batch) {
  // A missing batch or drop mode ends the check before the signal is looked at.
  if (mode != config::DedupMode::Queue || !batch) return std::nullopt;
  const bool steer = std::holds_alternative<ControlSignal::Steer>(signal.value);
  const bool again = steer || std::holds_alternative<ControlSignal::Interrupt>(signal.value) ||
                     std::holds_alternative<ControlSignal::SwitchModel>(signal.value);
  if (!again) return std::nullopt;
  // The flag is overwritten, so a batch that was already a steer goes back with false after an
  // `Interrupt` or `SwitchModel`.
  batch->steer = steer;
  return batch;
}

TimeLimitEnding classify_control_cancel_failure(config::DedupMode mode, acp::AcpError error,
                                                const ControlSignal& signal,
                                                std::optional<queue::FlushBatch> batch) {
  // The requeue is computed before the error is classified, so every branch below returns the same
  // batch.
  auto requeued = requeue_cancelled_batch(mode, signal, std::move(batch));
  if (error.is<acp::AcpError::AgentExited>()) {
    return {std::move(requeued), {PromptOutcome::Exited{}}, true};
  }
  if (error.is<acp::AcpError::IdleTimeout>()) {
    return {std::move(requeued), {PromptOutcome::Timeout{TimeoutKind::kIdle}}, false};
  }
  if (error.is<acp::AcpError::HardTimeout>()) {
    // A hard timeout during the cancellation is reported as a drain timeout of
    // `kControlCancelGrace` (5 seconds), not as a `Timeout`.
    return {std::move(requeued), {PromptOutcome::CancelDrainTimeout{kControlCancelGrace}}, false};
  }
  if (const auto* drain = error.get_if<acp::AcpError::CancelDrainTimeout>()) {
    return {std::move(requeued), {PromptOutcome::CancelDrainTimeout{drain->duration}}, false};
  }
  // Only `AgentExited` sets `invalidate_all`. All other failures keep the agent's sessions.
  return {std::move(requeued), {PromptOutcome::Error{std::move(error)}}, false};
}

void apply_completed_before_control_signal(SessionState& sessions, const PromptSource& source,
                                           const ControlSignal& signal) {
  // Only the source's own session is invalidated, not all of the agent's sessions. `Steer`,
  // `Interrupt` and `Cancel` leave it in place.
  if (std::holds_alternative<ControlSignal::Rotate>(signal.value) ||
      std::holds_alternative<ControlSignal::SwitchModel>(signal.value)) {
    sessions.invalidate(source);
  }
}

}  // namespace tavrel::pool
