/*
 * Turns an agent command into its identity and makes each per-agent choice on that identity, so a
 * full path, a Windows path or another letter case gives the same result. `normalize_agent_args`,
 * `default_agent_env` and `codex_network_env` each normalise the command first and then compare
 * the identity against fixed names. `bounded_optional_env` reads and checks one process
 * environment value. The two title functions share `sanitize_session_title`, and
 * `compose_session_title` fits the cleaned label into the room the base leaves.
 */
#include "config/agent_command.hpp"

#include <cstdlib>

#include "base/ascii.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"
#include "config/url_host.hpp"

namespace tavrel::config {
namespace {

constexpr std::string_view kAgentCommandLogTarget = "tavrel_acp::config";

// Identities with default arguments: "goose" gets ["acp"], the others the empty list.
bool has_default_args(std::string_view identity) {
  // Matching is exact, so entries must already be in normalised form: lower case, hyphens, and no
  // extension.
  static constexpr std::string_view kKnown[] = {
      "goose",       "codex",           "codex-acp",        "claudecode",
      "claude-code", "claude-code-acp", "claude-agent-acp", "tavrel-agent",
  };
  for (auto known : kKnown) {
    if (identity == known) return true;
  }
  return false;
}

}  // namespace

// Example: "  C:\Tools\Claude_Code.EXE " is trimmed, gets forward slashes, keeps only
// "Claude_Code.EXE", is lowered to "claude_code.exe", loses ".exe" and becomes "claude-code".
// Trailing slashes are stripped before the last component is taken, so "bin/goose/" gives "goose".
std::string normalize_agent_command_identity(std::string_view command) {
  std::string text(base::trim_unicode_whitespace(command));
  for (auto& c : text) {
    if (c == '\\') c = '/';
  }
  while (!text.empty() && text.back() == '/') text.pop_back();
  auto slash = text.rfind('/');
  if (slash != std::string::npos) text.erase(0, slash + 1);
  for (auto& c : text) c = base::ascii_lower(c);
  // Lower-casing comes first, so ".EXE" matches too. The break strips at most one ending:
  // "a.exe.cmd" keeps "a.exe".
  for (std::string_view ending : {".exe", ".cmd", ".bat"}) {
    if (text.size() >= 4 && text.compare(text.size() - 4, 4, ending) == 0) {
      text.resize(text.size() - 4);
      break;
    }
  }
  for (auto& c : text) {
    if (c == ' ' || c == '_') c = '-';
  }
  return text;
}

// Unknown identities keep the cleaned list. For known ones, an empty list becomes ["acp"] for
// goose and stays empty for the others. A lone "acp" in any ASCII case is dropped for the
// non-goose identities, so codex with ["ACP"] gives [], while goose keeps a given "acp".
std::vector<std::string> normalize_agent_args(std::string_view command,
                                              std::vector<std::string> args) {
  std::vector<std::string> cleaned;
  for (const auto& arg : args) {
    auto trimmed = base::trim_unicode_whitespace(arg);
    if (!trimmed.empty()) cleaned.emplace_back(trimmed);
  }
  const std::string identity = normalize_agent_command_identity(command);
  if (!has_default_args(identity)) return cleaned;
  const bool goose = identity == "goose";
  if (cleaned.empty()) return goose ? std::vector<std::string>{"acp"} : std::vector<std::string>{};
  if (cleaned.size() == 1 && base::equal_ignoring_ascii_case(cleaned.front(), "acp") && !goose) return {};
  return cleaned;
}

std::vector<EnvEntry> default_agent_env(std::string_view command) {
  const std::string identity = normalize_agent_command_identity(command);
  if (identity == "hermes" || identity == "hermes-acp" || identity == "hermes-agent") {
    return {{"HERMES_ACP_SKIP_CONFIGURED_MCP", "1"}};
  }
  return {};
}

std::optional<EnvEntry> codex_network_env(std::string_view command, std::string_view relay_url) {
  const std::string identity = normalize_agent_command_identity(command);
  if (identity != "codex" && identity != "codex-acp") return std::nullopt;
  // When the URL fails to parse or has no host, a warning is logged and no entry is returned. The
  // host is only logged; the returned document never depends on it.
  auto url = parse_url_host(relay_url);
  if (!url) {
    LOG_WARN(kAgentCommandLogTarget,
             "codex network config: failed to parse relay URL — skipping injection",
             {"relay_url", relay_url}, {"error", url.error()});
    return std::nullopt;
  }
  if (!url->host) {
    LOG_WARN(kAgentCommandLogTarget,
             "codex network config: no host in relay URL — skipping injection",
             {"relay_url", relay_url});
    return std::nullopt;
  }
  LOG_DEBUG(kAgentCommandLogTarget, "injecting CODEX_CONFIG network_access for relay host",
            {"host", *url->host});
  return EnvEntry{"CODEX_CONFIG", std::string(kCodexNetworkConfig)};
}

// An unset variable gives an empty optional, not an error. The byte limit applies to the trimmed
// value, so " abc " passes with `max_bytes` 3. Control characters are checked only inside the
// trimmed text.
expected<std::optional<std::string>, std::string> bounded_optional_env(std::string_view name,
                                                                       std::size_t max_bytes) {
  const std::string name_text(name);
  const char* raw = std::getenv(name_text.c_str());
  if (!raw) return std::optional<std::string>{};
  std::string_view value = raw;
  if (!base::is_valid_utf8(value)) return unexpected(name_text + " must contain valid UTF-8");
  auto trimmed = base::trim_unicode_whitespace(value);
  if (trimmed.empty() || trimmed.size() > max_bytes) return unexpected(name_text + " is invalid");
  for (char32_t c : base::decode_utf8(trimmed).value_or(U"")) {
    if (base::is_control_char(c)) return unexpected(name_text + " is invalid");
  }
  return std::optional<std::string>(std::string(trimmed));
}

std::optional<std::string> sanitize_session_title(std::string_view title) {
  auto decoded = base::decode_utf8(base::sanitize_utf8(title)).value_or(U"");
  std::u32string joined;
  std::u32string word;
  auto flush = [&] {
    if (word.empty()) return;
    if (!joined.empty()) joined += U' ';
    joined += word;
    word.clear();
  };
  for (char32_t c : decoded) {
    if (base::is_unicode_whitespace(c)) {
      flush();
    } else if (!base::is_control_char(c)) {
      word += c;
    }
  }
  flush();
  // The cut counts code points. The loop after it removes a space left when the cut lands just
  // after a word.
  if (joined.size() > kSessionTitleMaxChars) joined.resize(kSessionTitleMaxChars);
  while (!joined.empty() && base::is_unicode_whitespace(joined.back())) joined.pop_back();
  if (joined.empty()) return std::nullopt;
  return base::encode_utf8(joined);
}

std::string compose_session_title(std::string_view base, std::optional<std::string_view> label) {
  if (!label) return std::string(base);
  auto cleaned = sanitize_session_title(*label);
  if (!cleaned) return std::string(base);
  // The + 4 reserves the three characters of " · " and the "#". A 70-character base leaves 80 − 74
  // = 6 label characters; a base of 76 or more leaves none, so the base is returned alone.
  const std::size_t used = base::utf8_char_count(base) + 4;
  const std::size_t room = used >= kSessionTitleMaxChars ? 0 : kSessionTitleMaxChars - used;
  std::string_view kept =
      base::trim_unicode_whitespace_end(base::truncate_utf8_chars(*cleaned, room));
  if (kept.empty()) return std::string(base);
  return std::string(base) + std::string(kSessionTitleSeparator) + "#" + std::string(kept);
}

}  // namespace tavrel::config
