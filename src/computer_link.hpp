// The computer link: a linked computer that the agent may drive through an MCP server, bound to
// one owner and one channel named in the harness's environment. These checks read the process
// environment each time they are called; they never fail, log or throw.
#pragma once

#include <optional>
#include <string>

#include "acp/mcp_server.hpp"
#include "base/uuid.hpp"
#include "config/config.hpp"

namespace tavrel::computer_link {

inline constexpr const char* kOwnerEnv = "TAVREL_LINK_AGENT_OWNER";
inline constexpr const char* kChannelEnv = "TAVREL_LINK_AGENT_CHANNEL";
inline constexpr const char* kServerName = "tavrel-computer";

// The configured owner key (64 lower-case hex digits) when TAVREL_LINK_AGENT_OWNER names exactly
// that key; otherwise nothing (also when no owner is configured, or the value is upper case).
std::optional<std::string> approved_owner(const config::Config& config);

// The channel named by TAVREL_LINK_AGENT_CHANNEL, when it is a UUID in any usual text form.
std::optional<base::Uuid> approved_channel();

// Whether the entry is the computer-link server: named "tavrel-computer", arguments exactly
// "computer", "mcp", and a TAVREL_LINK_AGENT_TOKEN environment entry (any value).
bool is_computer_server(const acp::McpServer& server);

}  // namespace tavrel::computer_link
