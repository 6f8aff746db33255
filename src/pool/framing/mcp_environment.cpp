/*
 * Builds a session's MCP server list. Each base server is cloned and the session's git origin is
 * appended to all of them. With a grant, the broker details and a token also go to the Keelbrook
 * server and to the servers that carry the agent's key.
 */
#include "pool/framing/mcp_environment.hpp"

#include <algorithm>
#include <utility>

#include "base/utf8.hpp"
#include "pool/framing/contained.hpp"

namespace tavrel::pool {
namespace {

void add(acp::McpServer& server, std::string_view name, std::string_view value) {
  server.env.push_back(acp::EnvVar{std::string(name), base::SecretString(value)});
}

void add_secret(acp::McpServer& server, std::string_view name, base::SecretString value) {
  server.env.push_back(acp::EnvVar{std::string(name), std::move(value)});
}

bool carries_agent_key(const acp::McpServer& server) {
  return std::any_of(server.env.begin(), server.env.end(),
                     [](const acp::EnvVar& e) { return e.name == "TAVREL_PRIVATE_KEY"; });
}

}  // namespace

std::vector<acp::McpServer> mcp_servers_with_git_origin(
    const std::vector<acp::McpServer>& base, const KeelbrookProcessGrant* grant,
    const std::optional<base::Uuid>& channel, const std::optional<std::string>& channel_type,
    const std::optional<std::string>& session_title) {
  std::vector<acp::McpServer> servers;
  servers.reserve(base.size());
  for (const auto& server : base) servers.push_back(server.clone());

  const std::optional<std::string> channel_text =
      channel ? std::optional<std::string>(channel->to_string()) : std::nullopt;
  // Without a channel no origin is added; a channel whose type is unknown falls through to the
  // session title.
  if (channel) {
    std::optional<std::pair<std::string_view, std::string>> origin;
    if (channel_type && *channel_type == "stream") {
      origin.emplace("TAVREL_GIT_ORIGIN_CHANNEL_ID", *channel_text);
    } else if (session_title) {
      // Example: a title of "  Builder  " gives TAVREL_GIT_ORIGIN_AGENT_NAME=Builder, while a
      // title of only whitespace adds nothing.
      const std::string_view title = base::trim_unicode_whitespace(*session_title);
      if (!title.empty()) origin.emplace("TAVREL_GIT_ORIGIN_AGENT_NAME", std::string(title));
    }
    if (origin) {
      for (auto& server : servers) add(server, origin->first, origin->second);
    }
  }

  // Without a grant, the list carries only the origin entries.
  if (servers.empty() || grant == nullptr) return servers;
  const std::string grant_id = grant->grant_id().to_string();
  for (auto& server : servers) {
    if (server.name == kKeelbrookServerName) {
      add(server, "TAVREL_KEELBROOK_BROKER_ENDPOINT", grant->broker_endpoint());
      add(server, "TAVREL_KEELBROOK_GRANT_ID", grant_id);
      // Only the Keelbrook server gets a token scoped to the channel and its type, followed by the
      // channel entries.
      add_secret(server, "TAVREL_KEELBROOK_GRANT_TOKEN",
                 grant->scoped_token(channel_text, channel_type));
      if (channel_text) add(server, "TAVREL_KEELBROOK_CHANNEL_ID", *channel_text);
      if (channel_type) add(server, "TAVREL_KEELBROOK_CHANNEL_TYPE", *channel_type);
    } else if (carries_agent_key(server)) {
      add(server, "TAVREL_KEELBROOK_BROKER_ENDPOINT", grant->broker_endpoint());
      add(server, "TAVREL_KEELBROOK_GRANT_ID", grant_id);
      add_secret(server, "TAVREL_KEELBROOK_GRANT_TOKEN",
                 grant->scoped_token(std::nullopt, std::nullopt));
    }
  }
  return servers;
}

}  // namespace tavrel::pool
