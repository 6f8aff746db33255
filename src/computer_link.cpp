#include "computer_link.hpp"

#include <cstdlib>

#include "acp/wire.hpp"
#include "base/utf8.hpp"
#include "nostr/keys.hpp"

namespace tavrel::computer_link {

namespace {

std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !base::is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

}  // namespace

std::optional<std::string> approved_owner(const config::Config& config) {
  auto named = env_text(kOwnerEnv);
  if (!named || !config.agent_owner) return std::nullopt;
  auto owner = nostr::PublicKey::from_hex(*config.agent_owner);
  if (!owner) return std::nullopt;
  std::string hex = owner->to_hex();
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
  if (server.args.size() != 2 || server.args[0] != "computer" || server.args[1] != "mcp") {
    return false;
  }
  for (const auto& var : server.env) {
    if (var.name == acp::kLinkTokenEnvName) return true;
  }
  return false;
}

}  // namespace tavrel::computer_link
