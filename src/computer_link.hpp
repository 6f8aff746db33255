// The computer link: a linked computer that the agent may drive through an MCP server, bound to
// one owner and one channel named in the harness's environment. These checks read the process
// environment each time they are called; they never fail, log or throw. The link token read from
// the environment goes only into the server entry's environment, never into a log line.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "acp/mcp_server.hpp"
#include "base/uuid.hpp"
#include "config/config.hpp"
#include "nostr/keys.hpp"
#include "pool/context/channel_info.hpp"
#include "relay/rest_client.hpp"
#include "runtime/runtime.hpp"

namespace tavrel::computer_link {

inline constexpr const char* kOwnerEnv = "TAVREL_LINK_AGENT_OWNER";
inline constexpr const char* kChannelEnv = "TAVREL_LINK_AGENT_CHANNEL";
inline constexpr const char* kServerName = "tavrel-computer";
inline constexpr const char* kHelperEnv = "TAVREL_LINK_AGENT_HELPER";
inline constexpr const char* kTokenEnv = "TAVREL_LINK_AGENT_TOKEN";
inline constexpr const char* kPortEnv = "TAVREL_LINK_AGENT_PORT";
// How long the channel's member list may take to arrive.
inline constexpr auto kMemberListTimeout = std::chrono::seconds(5);

// The configured owner key (64 lower-case hex digits) when TAVREL_LINK_AGENT_OWNER names exactly
// that key; otherwise nothing (also when no owner is configured, or the value is upper case).
std::optional<std::string> approved_owner(const config::Config& config);
// The same for the owner key the harness resolved at start-up.
std::optional<std::string> approved_owner(const std::optional<nostr::PublicKey>& owner);

// The channel named by TAVREL_LINK_AGENT_CHANNEL, when it is a UUID in any usual text form.
std::optional<base::Uuid> approved_channel();

// Whether the entry is the computer-link server: named "tavrel-computer", arguments exactly
// "computer", "mcp", and a TAVREL_LINK_AGENT_TOKEN environment entry (any value).
bool is_computer_server(const acp::McpServer& server);

// The server entry when TAVREL_LINK_AGENT_HELPER, TAVREL_LINK_AGENT_TOKEN and
// TAVREL_LINK_AGENT_PORT are all set (valid UTF-8) and the helper is an absolute path: command the
// helper, arguments "computer" "mcp", environment the port, then the token.
std::optional<acp::McpServer> server_from_env();

// Whether the channel is a direct chat of exactly the owner and the agent: it resolves with type
// exactly "dm", and its member list (kind 39002, "d" = the channel), read from the relay within
// `limit`, names exactly those two keys (hexadecimal, lower case). Any failure gives false.
runtime::awaitable<bool> verified_direct_chat(pool::ChannelInfoResolver resolver,
                                              relay::RestClient rest, base::Uuid channel,
                                              std::string owner, std::string agent,
                                              std::chrono::nanoseconds limit = kMemberListTimeout);

// The linked-computer server for a session on `route`, when the route is the approved channel,
// the owner is approved, the environment names the helper, and the channel is verified as the
// direct chat of the owner and the agent; conditions are tested in that order and the first
// that fails gives none.
runtime::awaitable<std::optional<acp::McpServer>> agent_server(
    std::optional<base::Uuid> route, std::optional<nostr::PublicKey> owner, nostr::PublicKey agent,
    pool::ChannelInfoResolver resolver, relay::RestClient rest,
    std::chrono::nanoseconds limit = kMemberListTimeout);

}  // namespace tavrel::computer_link
