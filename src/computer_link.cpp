/*
 * Decides whether an agent session gets the computer-link MCP server, which is built from
 * environment variables. agent_server applies its checks in order. The session's route must equal
 * the channel named in the environment, and the owner must equal the owner named there. The helper
 * variables must form a server. Last, verified_direct_chat must confirm over the network that the
 * channel is a one-to-one DM between owner and agent. Any failing step gives none.
 * is_computer_server recognises a server of this shape.
 */
#include "computer_link.hpp"

#include <cstdlib>

#include "acp/wire.hpp"
#include "base/secret.hpp"
#include "base/utf8.hpp"
#include "nostr/filter.hpp"
#include "nostr/keys.hpp"
#include "pulse/summary.hpp"
#include "relay/channel_discovery.hpp"
#include "runtime/time.hpp"

namespace tavrel::computer_link {

namespace {

std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  // An unset variable and one that is not valid UTF-8 both count as absent.
  if (value == nullptr || !base::is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

}  // namespace

std::optional<std::string> approved_owner(const config::Config& config) {
  if (!config.agent_owner) return std::nullopt;
  auto owner = nostr::PublicKey::from_hex(*config.agent_owner);
  if (!owner) return std::nullopt;
  return approved_owner(std::optional<nostr::PublicKey>(*owner));
}

std::optional<std::string> approved_owner(const std::optional<nostr::PublicKey>& owner) {
  auto named = env_text(kOwnerEnv);
  if (!named || !owner) return std::nullopt;
  std::string hex = owner->to_hex();
  // An exact byte comparison with to_hex's output, so the environment must spell the key in that
  // same form.
  if (*named != hex) return std::nullopt;
  return hex;
}

std::optional<base::Uuid> approved_channel() {
  auto named = env_text(kChannelEnv);
  if (!named) return std::nullopt;
  return base::Uuid::parse(*named);
}

bool is_computer_server(const acp::McpServer& server) {
  if (server.name != kServerName) return false;
  // Exactly two arguments, "computer" then "mcp"; any other argument list fails, whatever the
  // name.
  if (server.args.size() != 2 || server.args[0] != "computer" || server.args[1] != "mcp") {
    return false;
  }
  for (const auto& var : server.env) {
    if (var.name == acp::kLinkTokenEnvName) return true;
  }
  return false;
}

std::optional<acp::McpServer> server_from_env() {
  auto helper = env_text(kHelperEnv);
  auto token = env_text(kTokenEnv);
  auto port = env_text(kPortEnv);
  // The helper must be an absolute path; all three variables must be present.
  if (!helper || !token || !port || helper->empty() || helper->front() != '/') {
    return std::nullopt;
  }
  acp::McpServer server;
  server.name = kServerName;
  server.command = std::move(*helper);
  server.args = {"computer", "mcp"};
  server.env.push_back(acp::EnvVar{kPortEnv, base::SecretString(*port)});
  server.env.push_back(acp::EnvVar{kTokenEnv, base::SecretString(*token)});
  // The token now lives in the SecretString, so the local copy's bytes are wiped before it is
  // freed.
  base::secure_wipe(token->data(), token->size());
  return server;
}

runtime::awaitable<bool> verified_direct_chat(pool::ChannelInfoResolver resolver,
                                              relay::RestClient rest, base::Uuid channel,
                                              std::string owner, std::string agent,
                                              std::chrono::nanoseconds limit) {
  auto info = co_await resolver.resolve(channel);
  // A channel that cannot be resolved or is not of type "dm" ends the check before any member
  // query.
  if (!info || info->channel_type != "dm") co_return false;
  nostr::Filter members;
  members.with_kinds({relay::kChannelMembersKind});
  members.tag('d', {channel.to_string()});
  std::vector<nostr::Filter> search{std::move(members)};
  auto answer = co_await runtime::with_timeout(
      std::chrono::duration_cast<runtime::Clock::duration>(limit), rest.query(std::move(search)));
  // Both a timeout (the outer result empty) and a failed query (the inner result empty) count as
  // not verified.
  if (!answer || !*answer) co_return false;
  const pulse::PulseRequest request{
      .asker = owner, .agent = agent, .channel = channel, .in_dm = true};
  co_return pulse::is_one_to_one_dm(**answer, request);
}

runtime::awaitable<std::optional<acp::McpServer>> agent_server(
    std::optional<base::Uuid> route, std::optional<nostr::PublicKey> owner, nostr::PublicKey agent,
    pool::ChannelInfoResolver resolver, relay::RestClient rest, std::chrono::nanoseconds limit) {
  // Comparing optionals: with no channel in the environment, approved_channel() is none and never
  // equals a present route. These cheap local checks come before the network round trip.
  if (!route || approved_channel() != route) co_return std::nullopt;
  auto approved = approved_owner(owner);
  if (!approved) co_return std::nullopt;
  auto server = server_from_env();
  if (!server) co_return std::nullopt;
  const bool direct = co_await verified_direct_chat(std::move(resolver), std::move(rest), *route,
                                                    std::move(*approved), agent.to_hex(), limit);
  if (!direct) co_return std::nullopt;
  co_return server;
}

}  // namespace tavrel::computer_link
