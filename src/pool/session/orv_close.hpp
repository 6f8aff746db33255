// Ending a channel's managed Orv session before the harness forgets it: one request to the agent,
// then the channel is forgotten in the agent's session registry whatever the agent answered, so
// a session whose close was attempted is never reused. Runs in the turn task that owns the agent.
#pragma once

#include <string_view>

#include "acp/error.hpp"
#include "base/expected.hpp"
#include "base/uuid.hpp"
#include "pool/agents/records.hpp"
#include "runtime/runtime.hpp"

namespace tavrel::pool {

// The agent request that ends a managed session.
inline constexpr std::string_view kSessionCloseMethod = "_tavrel/unstable/session/close";
inline constexpr std::string_view kCloseMismatch =
    "session close response did not match the requested session";

// Ends the channel's session at the agent ("_tavrel/unstable/session/close", which must answer
// with the same "sessionId" and "closed" true), then forgets the channel in the agent's session
// registry whatever the outcome. A channel without a session sends nothing and succeeds.
// Failures: the request's error, or `Protocol` "session close response did not match the
// requested session".
runtime::awaitable<expected<void, acp::AcpError>> close_orv_session_before_invalidation(
    OwnedAgent& agent, base::Uuid channel);

}  // namespace tavrel::pool
