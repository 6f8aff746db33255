/*
 * Brings a session's reasoning effort in line with the prompt context's policy: the agent's
 * per-session reasoning map is looked up by id, and the found state's own `apply` does the work
 * with the agent's client.
 */
#include "pool/session/reasoning.hpp"

#include <utility>

namespace tavrel::pool {

runtime::awaitable<expected<void, acp::AcpError>> apply_session_reasoning(
    std::string session_id, OwnedAgent& agent, const PromptContext& context,
    core::ReasoningTaskType task, reasoning::ApplyOptions options) {
  if (context.managed_provider) co_return expected<void, acp::AcpError>{};
  auto state = agent.sessions.reasoning.find(session_id);
  if (state == agent.sessions.reasoning.end()) {
    co_return unexpected(acp::AcpError::protocol(std::string(kReasoningNotCaptured)));
  }
  // The id is moved only here, after `find` has used it. A failure from `apply` is passed through
  // unchanged.
  co_return co_await state->second.apply(agent.client, std::move(session_id),
                                         context.reasoning_policy, task, options);
}

}  // namespace tavrel::pool
