// The MCP server list that every agent session receives: the platform's command-line tool in its
// MCP mode (with the relay, the agent's signing key and its reply settings in its environment)
// and, when configured, the Keelbrook project-context server. Built once at start-up from the
// configuration and the harness's environment, then shared read-only.
#pragma once

#include <vector>

#include "acp/mcp_server.hpp"
#include "config/config.hpp"

namespace tavrel {

// Zero, one or two entries: the platform tool (when an MCP command is configured), then the
// Keelbrook server (when its command is configured, not blank, and either differs from the MCP
// command or has arguments). Never fails.
std::vector<acp::McpServer> build_mcp_servers(const config::Config& config);

}  // namespace tavrel
