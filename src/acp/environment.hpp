// The environment an agent process starts with.
//
// An agent runs with the harness's privileges, so its environment follows fixed rules:
// - inherit mode (the default): the harness's environment minus its own secrets (turn-router
//   provider keys, computer-link credentials, Keelbrook broker grants and legacy tokens); the
//   platform's own agent ("tavrel-agent") keeps its three broker keys;
// - clean mode (adapters that only log in): nothing but a fixed list of ordinary system keys;
// - then the agent's default entries and its configured entries, neither of which ever overrides
//   a value the agent already receives, and never a harness secret;
// - the Codex configuration document, merged from the configured CODEX_CONFIG objects and the
//   harness's own, with sandbox network access switched on.
// Key names are compared after ASCII case folding where noted. Pure functions of their
// arguments; `plan_agent_environment` logs each configured entry it refuses (its name only).
#pragma once

#include <array>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "acp/error.hpp"
#include "base/expected.hpp"
#include "base/secret.hpp"
#include "config/agent_command.hpp"

namespace tavrel::acp {

inline constexpr std::string_view kCodexConfigKey = "CODEX_CONFIG";

// The harness's own secrets, in the order they are removed from an inherited environment.
inline constexpr std::array<std::string_view, 27> kHarnessOnlySecretKeys = {
    "TAVREL_ROUTER_OPENAI_API_KEY",      "TAVREL_ROUTER_AZURE_OPENAI_API_KEY",
    "TAVREL_ROUTER_AZURE_OPENAI_ENDPOINT", "TAVREL_ROUTER_OPENROUTER_API_KEY",
    "TAVREL_ROUTER_PROVIDER",            "TAVREL_ROUTER_MODEL",
    "TAVREL_ROUTER_REASONING_EFFORT",    "TAVREL_ACP_REASONING_EFFORT_BY_TASK",
    "TAVREL_LINK_AGENT_TOKEN",           "TAVREL_LINK_AGENT_PORT",
    "TAVREL_LINK_AGENT_CHANNEL",         "TAVREL_LINK_AGENT_OWNER",
    "TAVREL_LINK_AGENT_HELPER",          "TAVREL_KEELBROOK_BROKER_ENDPOINT",
    "TAVREL_KEELBROOK_GRANT_ID",         "TAVREL_KEELBROOK_GRANT_TOKEN",
    "TAVREL_ORV_GRANT_TOKEN",            "TAVREL_ORV_ALLOW_ENV_GRANT",
    "TAVREL_VANTRELLE_GRANT_TOKEN",      "TAVREL_VANTRELLE_ALLOW_ENV_GRANT",
    "PELMAR_KEELBROOK_BROKER_ENDPOINT",  "PELMAR_KEELBROOK_GRANT_ID",
    "PELMAR_KEELBROOK_GRANT_TOKEN",      "KEELBROOK_API_KEY",
    "KEELBROOK_ACCESS_TOKEN",            "KEELBROOK_AUTH_TOKEN",
    "KEELBROOK_TOKEN"};

// The broker grant keys that the platform's own agent keeps.
inline constexpr std::array<std::string_view, 3> kOwnAgentBrokerGrantKeys = {
    "TAVREL_KEELBROOK_BROKER_ENDPOINT", "TAVREL_KEELBROOK_GRANT_ID",
    "TAVREL_KEELBROOK_GRANT_TOKEN"};

// The only keys of a clean environment.
inline constexpr std::array<std::string_view, 51> kCleanEnvironmentKeys = {
    "APPDATA",          "ALL_PROXY",       "CLAUDE_CONFIG_DIR", "CLAUDE_SECURESTORAGE_CONFIG_DIR",
    "CODEX_HOME",       "COMSPEC",         "CURL_CA_BUNDLE",    "HOME",
    "HOMEDRIVE",        "HOMEPATH",        "HTTP_PROXY",        "HTTPS_PROXY",
    "LANG",             "LANGUAGE",        "LC_ADDRESS",        "LC_ALL",
    "LC_COLLATE",       "LC_CTYPE",        "LC_IDENTIFICATION", "LC_MEASUREMENT",
    "LC_MESSAGES",      "LC_MONETARY",     "LC_NAME",           "LC_NUMERIC",
    "LC_PAPER",         "LC_TELEPHONE",    "LC_TIME",           "LOCALAPPDATA",
    "LOGNAME",          "NODE_EXTRA_CA_CERTS", "NO_PROXY",      "PATH",
    "PATHEXT",          "PROGRAMDATA",     "REQUESTS_CA_BUNDLE", "SHELL",
    "SSL_CERT_DIR",     "SSL_CERT_FILE",   "SYSTEMROOT",        "TEMP",
    "TMP",              "TMPDIR",          "TZ",                "USER",
    "USERPROFILE",      "WINDIR",          "XDG_CACHE_HOME",    "XDG_CONFIG_HOME",
    "XDG_DATA_HOME",    "XDG_RUNTIME_DIR", "XDG_STATE_HOME"};

// One of the 27 harness secrets (ASCII case folded).
bool is_trusted_harness_only_env_key(std::string_view key);
// One of the 51 clean-environment keys (ASCII case folded; 2 to 31 bytes).
bool auth_adapter_environment_key_is_allowed(std::string_view key);
// True only for the three broker grant keys (ASCII case folded) when the command's identity is
// "tavrel-agent".
bool own_agent_broker_grant_key(std::string_view command, std::string_view key);

// Merges `overlay` into `base`: members that are objects on both sides merge recursively,
// everything else (arrays, scalars) replaces the base's member or is added.
void deep_merge(nlohmann::json& base, const nlohmann::json& overlay);

// The CODEX_CONFIG document when `codex_network` is set and `env` holds CODEX_CONFIG entries:
// the configured objects merged in order, then the harness's own value (`parent_value`) over
// them, with "sandbox_workspace_write"."network_access" set to true; compact JSON text. Fails
// with a `Protocol` error naming the value that is not a JSON object.
expected<std::optional<std::string>, AcpError> build_codex_config_env(
    const std::vector<config::EnvEntry>& env, const std::optional<std::string>& parent_value,
    bool codex_network);

// One variable of the harness's own environment (bytes as they are).
struct HarnessEnvVar {
  std::string_view name;
  std::string_view value;
};
// The harness's environment now; the views are valid until the environment next changes.
std::vector<HarnessEnvVar> harness_environment();

// The changes that turn the harness's environment into the agent's: start empty (`clear`) or
// from the inherited environment less `remove`, then set `set` in order (a later entry of the
// same name wins).
struct AgentEnvironment {
  bool clear = false;
  std::vector<std::string> remove;
  std::vector<std::pair<std::string, base::SecretString>> set;
};

expected<AgentEnvironment, AcpError> plan_agent_environment(
    std::string_view command, const std::vector<config::EnvEntry>& env, bool codex_network,
    bool clean_env, std::span<const HarnessEnvVar> harness_env);

}  // namespace tavrel::acp
