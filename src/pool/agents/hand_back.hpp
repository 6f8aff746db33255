// The single exit of every turn task: `send_prompt_result` detaches what belongs to the finished
// turn from the agent, ends (or parks) the turn's run with an outcome derived from the turn's,
// and sends the `PromptResult` to the main loop.
#pragma once

#include <optional>
#include <string>

#include "pool/agents/records.hpp"
#include "queue/batch.hpp"
#include "run_emitter/run_progress_handle.hpp"
#include "runtime/channel.hpp"

namespace tavrel::pool {

// The run outcome of a turn outcome when no outcome was recorded for the run in advance.
// `unstarted_plan_items`: whether a plan item of the run is still in its first state (an
// `EndTurn` then ends the run "partial").
run_emitter::FinishRequest run_outcome_for(const PromptOutcome& outcome, bool unstarted_plan_items);

// In order: merges the accepted steer events into the batch, detaches the steer receiver, takes
// the run-progress handle out of the client and parks or ends its run, then sends the result.
// Never fails: when the main loop's receiver is gone the result, and with it the agent (its
// process killed), is dropped.
void send_prompt_result(runtime::UnboundedSender<PromptResult> result_tx,
                        std::string turn_id, OwnedAgent agent, PromptSource source,
                        PromptOutcome outcome, std::optional<queue::FlushBatch> batch);

}  // namespace tavrel::pool
