/*
 * Builds the MCP server list from the configuration. The platform tool entry is named after its
 * command's file stem and carries the relay URL, the bech32 secret key and optional reply and
 * harness settings in its environment; an optional Keelbrook entry follows it. `file_stem` reads
 * the command's slash-separated parts in one pass. `add_from_harness_env` copies a harness
 * variable only when it is set, not empty and valid UTF-8.
 */
#include "mcp_servers.hpp"

#include <cstdlib>
#include <string>
#include <string_view>

#include "base/utf8.hpp"

namespace tavrel {

namespace {

// Used when the command gives no stem or a stem that is not valid UTF-8; for example, "/" and
// "a/.." give no stem.
constexpr std::string_view kDefaultServerName = "mcp";
constexpr std::string_view kKeelbrookServerName = "tavrel_keelbrook";

// The last path component without its extension, read the way the command names a file: empty
// and "." components are skipped, a last component ".." has no name, and a name whose only dot
// leads it (".tool") is its own stem.
std::optional<std::string> file_stem(std::string_view command) {
  std::string_view last;
  bool has_name = false;
  std::size_t start = 0;
  // The loop also runs at start == size, so a trailing empty part is seen and skipped. For
  // "./bin/tool.sh/" the parts are ".", "bin", "tool.sh" and "", which leaves last as "tool.sh"
  // and the stem as "tool".
  while (start <= command.size()) {
    const std::size_t slash = command.find('/', start);
    const std::size_t end = slash == std::string_view::npos ? command.size() : slash;
    const std::string_view part = command.substr(start, end - start);
    if (!part.empty() && part != ".") {
      last = part;
      // A later ".." replaces the earlier name and clears has_name, so "a/b/.." has no stem while
      // "a/../b" gives "b".
      has_name = part != "..";
    }
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  if (!has_name) return std::nullopt;
  const std::size_t dot = last.rfind('.');
  // Only the last dot cuts, so "archive.tar.gz" gives "archive.tar".
  if (dot == std::string_view::npos || dot == 0) return std::string(last);
  return std::string(last.substr(0, dot));
}

void add_from_harness_env(std::vector<acp::EnvVar>& env, const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0' || !base::is_valid_utf8(value)) return;
  env.push_back(acp::EnvVar{name, base::SecretString(value)});
}

}  // namespace

std::vector<acp::McpServer> build_mcp_servers(const config::Config& config) {
  std::vector<acp::McpServer> servers;
  if (!config.mcp_command.empty()) {
    acp::McpServer tool;
    auto stem = file_stem(config.mcp_command);
    tool.name = stem && base::is_valid_utf8(*stem) ? *stem : std::string(kDefaultServerName);
    tool.command = config.mcp_command;
    tool.env.push_back(acp::EnvVar{"TAVREL_RELAY_URL", base::SecretString(config.relay_url)});
    tool.env.push_back(
        acp::EnvVar{"TAVREL_PRIVATE_KEY", config.keys.secret_key().to_bech32()});
    // Any reply setting but Anyone passes "agent" to the tool through this variable.
    if (config.respond_to != config::RespondTo::Anyone) {
      tool.env.push_back(acp::EnvVar{"TAVREL_REPLY_AUDIENCE", base::SecretString("agent")});
    }
    add_from_harness_env(tool.env, "TAVREL_AUTH_TAG");
    add_from_harness_env(tool.env, "TAVREL_ACP_DISPLAY_NAME");
    servers.push_back(std::move(tool));
  }
  if (config.keelbrook_mcp_command) {
    const std::string_view trimmed = base::trim_unicode_whitespace(*config.keelbrook_mcp_command);
    // The trimmed Keelbrook command is compared with the untrimmed MCP command. For example, "
    // tool " with an MCP command of "tool" and no Keelbrook arguments adds no second entry.
    if (!trimmed.empty() &&
        (trimmed != config.mcp_command || !config.keelbrook_mcp_args.empty())) {
      acp::McpServer keelbrook;
      keelbrook.name = kKeelbrookServerName;
      keelbrook.command = std::string(trimmed);
      keelbrook.args = config.keelbrook_mcp_args;
      servers.push_back(std::move(keelbrook));
    }
  }
  return servers;
}

}  // namespace tavrel
