// How the prompt of a turn ends: what happens to the reply, the agent's sessions and the batch
// once the prompt has completed, failed, or been overtaken by the turn's control signal, and
// the endings of the initial message. Each handler returns the turn's ending; handing the agent
// back (usage, metric, result) is the caller's.
//
// Runs inside the turn task on the agent it owns; the only waits are the cancellations (bounded
// by their grace or by the agent client's drain limit) and the turn's posts (bounded by their
// own limits).
#pragma once

#include <optional>

#include "acp/error.hpp"
#include "acp/prompt.hpp"
#include "core/agent_turn_metric.hpp"
#include "pool/agents/records.hpp"
#include "pool/agents/steer.hpp"
#include "pool/turn/turn_prompt.hpp"
#include "queue/batch.hpp"
#include "runtime/task.hpp"

namespace tavrel::pool {

// The ending of a turn.
struct TurnEnding {
  PromptOutcome outcome;
  // The batch handed back for requeueing.
  std::optional<queue::FlushBatch> batch;
  // The stop reason of the turn metric; none for the endings before the prompt was sent (those
  // publish no metric).
  std::optional<core::agent_turn_metric::StopReason> metric;
};

// The prompt answered with a stop reason: the reply is published (a failed publish ends the
// turn as that error would have), the session is kept or rotated.
runtime::awaitable<TurnEnding> end_completed_prompt(ResolvedTurn& turn, acp::StopReason reason);

// The prompt failed: an exited agent, an idle or a time limit (cancelled, the time limit with
// the stop notice), or any other error.
runtime::awaitable<TurnEnding> end_failed_prompt(ResolvedTurn& turn, acp::AcpError error);

// The control signal overtook the prompt: a prompt already answered is published as completed;
// an outstanding one is cancelled within the control grace.
runtime::awaitable<TurnEnding> end_on_control_signal(ResolvedTurn& turn, ControlSignal signal);

// The initial message failed (no metric, the batch requeued when queueing).
runtime::awaitable<TurnEnding> end_failed_initial_message(ResolvedTurn& turn, acp::AcpError error);

}  // namespace tavrel::pool
