/*
 * Ends a turn's hand-back. `send_prompt_result` merges the withheld steer events into the batch,
 * detaches the steer receiver and moves the run-progress handle out of the client. It passes that
 * handle to `settle_run` together with the channel's session id. `settle_run` parks a cleanly
 * ended run that has no recorded outcome in the process-wide parked-run registry. Every other run
 * it finishes, either with the recorded outcome or with the one `run_outcome_for` maps from the
 * turn outcome.
 */
#include "pool/agents/hand_back.hpp"

#include <chrono>
#include <utility>

#include "pool/agents/steer_merge.hpp"
#include "run_emitter/parked_runs.hpp"

namespace tavrel::pool {
namespace {

using run_emitter::FinishRequest;
using run_emitter::OutcomeReason;
using run_emitter::OutcomeStatus;

// Fills the `FinishRequest` aggregate in member order: the first member stays empty, then come the
// resumable flag, the status and the reason.
FinishRequest ending(OutcomeStatus status, std::optional<OutcomeReason> reason, bool resumable) {
  return FinishRequest{std::nullopt, resumable, status, reason};
}

// Parks or ends the run the turn carried; the handle leaves the agent either way.
void settle_run(run_emitter::RunProgressHandle run, const PromptOutcome& outcome,
                std::optional<std::string> session_id) {
  std::optional<FinishRequest> recorded = run.recorded_outcome();
  const auto* ok = outcome.get_if<PromptOutcome::Ok>();
  // Only an `Ok` turn stopped by `EndTurn` with no recorded outcome is offered for parking. When
  // `run.park` declines, control falls through and the run is finished like any other.
  if (ok && ok->stop_reason == acp::StopReason::EndTurn && !recorded) {
    if (run.park(std::chrono::steady_clock::now())) {
      run_emitter::ParkedRuns::process_wide().park(std::move(run),
                                                   std::chrono::steady_clock::now());
      // Returning here skips `finish_in`, so the run stays open in the registry instead of ending.
      return;
    }
  }
  // A recorded outcome wins for every turn outcome but the agent-client errors, an exit and a
  // cancellation, which always end the run their own way.
  const bool keeps_recorded =
      recorded && (ok != nullptr || outcome.get_if<PromptOutcome::Timeout>() != nullptr);
  // Example: a `Timeout` turn whose run has a recorded outcome finishes with that outcome. An
  // `Error` turn with a recorded outcome ignores it and finishes Failed with ModelError or Crash.
  const FinishRequest request =
      keeps_recorded ? *recorded : run_outcome_for(outcome, run.has_unstarted_plan_items());
  run.finish_in(request, std::move(session_id));
}

}  // namespace

// `std::visit` with `if constexpr` picks one branch per alternative. The final `else` catches both
// `Cancelled` and `CancelDrainTimeout`.
FinishRequest run_outcome_for(const PromptOutcome& outcome, bool unstarted_plan_items) {
  return std::visit(
      [&](const auto& v) -> FinishRequest {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, PromptOutcome::Ok>) {
          switch (v.stop_reason) {
            case acp::StopReason::EndTurn:
              // `EndTurn` is the only non-resumable ending apart from `Refusal`. Example: a run
              // with one plan item still in its first state ends `kPartial` rather than
              // `kCompleted`.
              return ending(unstarted_plan_items ? OutcomeStatus::kPartial
                                                 : OutcomeStatus::kCompleted,
                            std::nullopt, false);
            case acp::StopReason::Cancelled:
              return ending(OutcomeStatus::kCancelled, OutcomeReason::kCancelled, true);
            case acp::StopReason::MaxTokens:
              return ending(OutcomeStatus::kStopped, OutcomeReason::kTurnLimit, true);
            case acp::StopReason::MaxTurnRequests:
              return ending(OutcomeStatus::kStopped, OutcomeReason::kBudget, true);
            case acp::StopReason::Refusal:
              return ending(OutcomeStatus::kFailed, OutcomeReason::kModelError, false);
          }
          // Reached only for a stop-reason value outside the five cases, since the switch has no
          // default. It ends Failed with Crash and stays resumable.
          return ending(OutcomeStatus::kFailed, OutcomeReason::kCrash, true);
        } else if constexpr (std::is_same_v<V, PromptOutcome::Error>) {
          // Only the agent-client error's `AgentError` alternative counts as a model error; every
          // other client error is reported as a crash. The `template` keyword is needed because
          // `v` is dependent inside the generic lambda.
          const bool agent_reported = v.error.template get_if<acp::AcpError::AgentError>() != nullptr;
          return ending(OutcomeStatus::kFailed,
                        agent_reported ? OutcomeReason::kModelError : OutcomeReason::kCrash, true);
        } else if constexpr (std::is_same_v<V, PromptOutcome::Exited>) {
          return ending(OutcomeStatus::kStopped, OutcomeReason::kCrash, true);
        } else if constexpr (std::is_same_v<V, PromptOutcome::Timeout>) {
          return ending(OutcomeStatus::kStopped, OutcomeReason::kTimeout, true);
        } else {  // Cancelled, CancelDrainTimeout
          return ending(OutcomeStatus::kCancelled, OutcomeReason::kCancelled, true);
        }
      },
      outcome.value);
}

void send_prompt_result(runtime::UnboundedSender<PromptResult> result_tx,
                        std::string turn_id, OwnedAgent agent, PromptSource source,
                        PromptOutcome outcome, std::optional<queue::FlushBatch> batch) {
  // The merge has to happen before `batch` moves into the result, which then carries the steer
  // events the turn took in.
  if (batch) merge_accepted_steer_events(batch->events, agent.client.withheld_events);
  // Detaching here means no further steer requests reach the agent once it leaves the turn.
  agent.client.clear_steer_rx();

  if (agent.client.run_progress) {
    // The handle is moved out and the optional reset, so the agent returning to the pool carries
    // no run.
    run_emitter::RunProgressHandle run = std::move(*agent.client.run_progress);
    agent.client.run_progress.reset();
    std::optional<std::string> session_id;
    // Heartbeat turns have no channel, and a channel without a session entry also leaves
    // `session_id` empty.
    if (const auto channel = source.channel_id()) {
      const auto found = agent.sessions.sessions.find(*channel);
      if (found != agent.sessions.sessions.end()) session_id = found->second;
    }
    settle_run(std::move(run), outcome, std::move(session_id));
  }

  // A closed channel hands the result back; dropping it drops the agent, which kills it.
  (void)result_tx.send(PromptResult{std::move(agent), std::move(turn_id), std::move(outcome),
                                    std::move(batch), std::move(source)});
}

}  // namespace tavrel::pool
