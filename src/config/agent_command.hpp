// Per-agent decisions taken on the agent identity, plus small readers and cleaners of
// configuration text.
//
// The agent identity is the normalised form of an agent command (no directory, ASCII lower case,
// no ".exe"/".cmd"/".bat" ending, spaces and underscores as hyphens); default arguments, extra
// environment and the Codex network entry are chosen on it, never on the command as written.
// Every operation here is a pure function of its arguments (`bounded_optional_env` also reads
// the process environment) and may run on any thread; `codex_network_env` logs under the target
// "tavrel_acp::config" why it returns nothing.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/expected.hpp"

namespace tavrel::config {

using EnvEntry = std::pair<std::string, std::string>;

inline constexpr std::size_t kSessionTitleMaxChars = 80;
inline constexpr std::string_view kSessionTitleSeparator = " \u00b7 ";

std::string normalize_agent_command_identity(std::string_view command);

// Trims every argument, drops empty ones and applies the identity's default arguments.
std::vector<std::string> normalize_agent_args(std::string_view command,
                                              std::vector<std::string> args);

// Extra environment for an agent process: HERMES_ACP_SKIP_CONFIGURED_MCP=1 for the Hermes
// identities, nothing otherwise.
std::vector<EnvEntry> default_agent_env(std::string_view command);

// The CODEX_CONFIG entry granting the Codex sandbox network access, for the Codex identities
// when the relay URL (read as a WHATWG URL) has a host.
std::optional<EnvEntry> codex_network_env(std::string_view command, std::string_view relay_url);

// The document of the CODEX_CONFIG entry.
inline constexpr std::string_view kCodexNetworkConfig =
    R"({"sandbox_workspace_write":{"network_access":true}})";

// Reads an optional environment value: none when unset; the trimmed value when it has 1 to
// `max_bytes` bytes and no control characters; otherwise the error text "{name} is invalid"
// (or "{name} must contain valid UTF-8").
expected<std::optional<std::string>, std::string> bounded_optional_env(std::string_view name,
                                                                       std::size_t max_bytes);

// Whitespace-separated words without control characters, joined by single spaces and cut to
// 80 characters; none when nothing remains.
std::optional<std::string> sanitize_session_title(std::string_view title);

// "{base} · #{label}" within 80 characters, or the base alone when no label fits.
std::string compose_session_title(std::string_view base, std::optional<std::string_view> label);

}  // namespace tavrel::config
