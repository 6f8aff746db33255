// The body of one turn task: the dispatcher checks an agent out of the pool and spawns this
// function; it owns the agent until the turn's single `PromptResult` is on the pool's result
// channel. The first half (`prepare_turn`) may end the turn early; otherwise the prompt run
// (`run_turn_prompt`) ends it. A task that panics sends nothing; the main loop then requeues its
// batch and replaces its agent.
#pragma once

#include <optional>
#include <string>

#include "pool/agents/records.hpp"
#include "pool/context/prompt_context.hpp"
#include "pool/turn/turn_prepare.hpp"
#include "queue/batch.hpp"
#include "runtime/channel.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/task.hpp"

namespace tavrel::pool {

// The seven inputs in the dispatcher's order; `limits` only for tests.
runtime::awaitable<void> run_prompt_task(
    OwnedAgent agent, std::optional<runtime::OneshotReceiver<ControlSignal>> control,
    std::string turn_id, std::optional<queue::FlushBatch> batch,
    std::optional<std::string> prompt_text, SharedPromptContext context,
    runtime::UnboundedSender<PromptResult> results, TurnLimits limits = {});

}  // namespace tavrel::pool
