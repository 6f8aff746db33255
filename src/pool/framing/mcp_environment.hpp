// The per-session additions to the MCP servers' environments: the git origin of the session's
// work, and the project-context grant for the servers that may use it.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "acp/mcp_server.hpp"
#include "base/uuid.hpp"
#include "pool/agents/process_grant.hpp"

namespace tavrel::pool {

// A copy of the base list with, in this order: the git origin ("TAVREL_GIT_ORIGIN_CHANNEL_ID"
// for a "stream" channel, else "TAVREL_GIT_ORIGIN_AGENT_NAME" with the trimmed session title;
// nothing without a channel) on every server; then, with a grant, on the Keelbrook server the
// broker endpoint, the grant id, a grant token scoped to the channel and its type, and the
// channel id and type, and on every other server that carries the agent's key the endpoint, the
// grant id and an unscoped token. Entries are appended; none is replaced.
std::vector<acp::McpServer> mcp_servers_with_git_origin(
    const std::vector<acp::McpServer>& base, const KeelbrookProcessGrant* grant,
    const std::optional<base::Uuid>& channel, const std::optional<std::string>& channel_type,
    const std::optional<std::string>& session_title);

}  // namespace tavrel::pool
