// The reasoning effort of an agent session before a prompt goes into it: the session's reasoning
// state (recorded when the session was created) is brought to the effort the harness's policy
// names for the task type, with at most one change request of 5 seconds. Agents of a managed
// provider keep their own effort. Runs in the turn task that owns the agent.
#pragma once

#include <string>
#include <string_view>

#include "acp/error.hpp"
#include "base/expected.hpp"
#include "core/agent_reasoning.hpp"
#include "pool/agents/records.hpp"
#include "pool/context/prompt_context.hpp"
#include "reasoning/session_reasoning.hpp"
#include "runtime/runtime.hpp"

namespace tavrel::pool {

inline constexpr std::string_view kReasoningNotCaptured =
    "ACP reasoning configuration was not captured for the session";

// Succeeds at once for a managed provider; fails with `Protocol` "ACP reasoning configuration
// was not captured for the session" when the session has no reasoning state; otherwise applies
// the context's policy for the task (`SessionReasoning::apply`: its refusals, the 5-second
// limit, the confirmation and the "reasoning_effort_applied" record).
runtime::awaitable<expected<void, acp::AcpError>> apply_session_reasoning(
    std::string session_id, OwnedAgent& agent, const PromptContext& context,
    core::ReasoningTaskType task, reasoning::ApplyOptions options = {});

}  // namespace tavrel::pool
