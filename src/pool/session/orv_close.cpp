/*
 * Ends a channel's managed session at the agent and then forgets the channel in the agent's
 * session registry. A missing session sends nothing, and the registry entry is dropped whether the
 * request fails, is answered with a mismatch, or succeeds.
 */
#include "pool/session/orv_close.hpp"

#include <string>

#include "base/json_member.hpp"

namespace tavrel::pool {

runtime::awaitable<expected<void, acp::AcpError>> close_orv_session_before_invalidation(
    OwnedAgent& agent, base::Uuid channel) {
  const auto session = agent.sessions.sessions.find(channel);
  // The channel is still invalidated, so any other per-channel state is cleared too.
  if (session == agent.sessions.sessions.end()) {
    agent.sessions.invalidate_channel(channel);
    co_return expected<void, acp::AcpError>{};
  }
  const std::string session_id = session->second;
  nlohmann::json params = {{"sessionId", session_id}};
  auto answer =
      co_await agent.client.send_request(std::string(kSessionCloseMethod), std::move(params));
  // This starts as success and is replaced only by a request error or a mismatched answer.
  expected<void, acp::AcpError> outcome;
  if (!answer) {
    outcome = unexpected(std::move(answer).error());
  } else {
    const std::string* closed_id = base::json_text_member(*answer, "sessionId");
    const nlohmann::json* closed = base::json_member(*answer, "closed");
    // "sessionId" must equal the requested id, and "closed" must be the boolean true; a missing
    // field, a wrong type or false all count as a mismatch.
    if (closed_id == nullptr || *closed_id != session_id || closed == nullptr ||
        !closed->is_boolean() || !closed->get<bool>()) {
      outcome = unexpected(acp::AcpError::protocol(std::string(kCloseMismatch)));
    }
  }
  // This runs after every outcome, so a session whose close was tried is never looked up again.
  agent.sessions.invalidate_channel(channel);
  co_return outcome;
}

}  // namespace tavrel::pool
