/*
 * Plans an agent process's environment as a list of changes and never touches the process itself.
 * `plan_agent_environment` takes a snapshot of the harness's variables from `harness_environment`.
 * In clean mode it clears everything and copies back allowed names; in inherit mode it keeps
 * everything and removes the harness-only secret keys. It then appends default and configured
 * entries that are neither refused nor already supplied. With network access,
 * `build_codex_config_env` deep-merges every configured CODEX_CONFIG object with the harness's own
 * value, and the result goes last.
 */
#include "acp/environment.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "base/ascii.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"

extern char** environ;  // NOLINT: the process environment

namespace tavrel::acp {

namespace {

using nlohmann::json;

constexpr std::string_view kLogTarget = "tavrel_acp::acp";
constexpr std::string_view kOwnAgentIdentity = "tavrel-agent";

// Linear membership scan with ASCII case folding, so "path" matches "PATH".
template <std::size_t N>
bool in_list(const std::array<std::string_view, N>& list, std::string_view key) {
  return std::any_of(list.begin(), list.end(),
                     [key](std::string_view k) { return base::equal_ignoring_ascii_case(k, key); });
}

// Exact, case-sensitive lookup of the first harness variable with this name, or nullptr; a harness
// "Path" therefore does not hide a configured "PATH".
const HarnessEnvVar* find_exact(std::span<const HarnessEnvVar> env, std::string_view name) {
  for (const auto& var : env) {
    if (var.name == name) return &var;
  }
  return nullptr;
}

// Only the refused key's name is logged; the value never reaches the log.
void warn_ignored(std::string_view key) {
  LOG_WARN(kLogTarget, "ignoring secret environment variable for ACP runtime",
           log::Field("key", key));
}

}  // namespace

bool is_trusted_harness_only_env_key(std::string_view key) {
  return in_list(kHarnessOnlySecretKeys, key);
}

bool auth_adapter_environment_key_is_allowed(std::string_view key) {
  // Quick rejection before the scan: the shortest listed key, "TZ", is 2 bytes and the longest,
  // "CLAUDE_SECURESTORAGE_CONFIG_DIR", is 31, so no listed key is excluded.
  if (key.size() < 2 || key.size() > 31) return false;
  return in_list(kCleanEnvironmentKeys, key);
}

bool own_agent_broker_grant_key(std::string_view command, std::string_view key) {
  // The broker exception applies only when the normalised command identity equals the platform's
  // own agent identity; for other commands it is always false.
  if (config::normalize_agent_command_identity(command) != kOwnAgentIdentity) return false;
  return in_list(kOwnAgentBrokerGrantKeys, key);
}

// The overlay wins on conflicts except where both sides hold objects. Example: base
// {"a":{"x":1},"b":[1]} with overlay {"a":{"y":2},"b":[2]} becomes {"a":{"x":1,"y":2},"b":[2]};
// arrays are replaced, not concatenated.
void deep_merge(json& base, const json& overlay) {
  for (auto it = overlay.begin(); it != overlay.end(); ++it) {
    auto existing = base.find(it.key());
    if (existing != base.end() && existing->is_object() && it->is_object()) {
      deep_merge(*existing, *it);
    } else {
      base[it.key()] = *it;
    }
  }
}

expected<std::optional<std::string>, AcpError> build_codex_config_env(
    const std::vector<config::EnvEntry>& env, const std::optional<std::string>& parent_value,
    bool codex_network) {
  // Without network access no document is produced and no value is parsed, so invalid JSON is not
  // an error here.
  if (!codex_network) return std::optional<std::string>{};
  std::optional<json> merged;
  for (const auto& [name, value] : env) {
    if (name != kCodexConfigKey) continue;
    // The first CODEX_CONFIG entry is labelled "persona" in errors and each later one "generated";
    // later entries merge over earlier ones.
    const std::string label = merged ? "generated" : "persona";
    auto parsed = base::parse_json_strict(value);
    if (!parsed) {
      return unexpected(AcpError::protocol("CODEX_CONFIG " + label +
                                           " value is not valid JSON: " + parsed.error().message));
    }
    if (!parsed->is_object()) {
      return unexpected(
          AcpError::protocol("CODEX_CONFIG " + label + " value is valid JSON but not an object"));
    }
    if (merged) {
      deep_merge(*merged, *parsed);
    } else {
      merged = std::move(*parsed);
    }
  }
  // No configured CODEX_CONFIG entry means no document, even when the harness has its own value.
  if (!merged) return std::optional<std::string>{};
  if (parent_value) {
    auto parsed = base::parse_json_strict(*parent_value);
    if (!parsed) {
      return unexpected(AcpError::protocol(
          "CODEX_CONFIG in parent environment is not valid JSON: " + parsed.error().message));
    }
    if (!parsed->is_object()) {
      return unexpected(AcpError::protocol(
          "CODEX_CONFIG in parent environment is valid JSON but not an object"));
    }
    // The harness's value is merged last, so its members override configured ones at every depth.
    deep_merge(*merged, *parsed);
  }
  // network_access is forced to true after all merging, overriding any source. A missing
  // sandbox_workspace_write is created as an empty object, but a non-object one is an error rather
  // than being replaced.
  auto sandbox = merged->find("sandbox_workspace_write");
  if (sandbox == merged->end()) {
    sandbox = merged->emplace("sandbox_workspace_write", json::object()).first;
  } else if (!sandbox->is_object()) {
    return unexpected(AcpError::protocol("CODEX_CONFIG sandbox_workspace_write is not an object (got " +
                                         base::dump_compact(*sandbox) +
                                         "); cannot set network_access=true"));
  }
  (*sandbox)["network_access"] = true;
  return std::optional<std::string>(base::dump_compact(*merged));
}

std::vector<HarnessEnvVar> harness_environment() {
  std::vector<HarnessEnvVar> vars;
  // A null `environ` is tolerated. Entries without '=' are skipped, and only the first '=' splits,
  // so "A=b=c" yields name "A" and value "b=c". The views point into the process's environment
  // strings.
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    const auto eq = text.find('=');
    if (eq == std::string_view::npos) continue;
    vars.push_back({text.substr(0, eq), text.substr(eq + 1)});
  }
  return vars;
}

expected<AgentEnvironment, AcpError> plan_agent_environment(
    std::string_view command, const std::vector<config::EnvEntry>& env, bool codex_network,
    bool clean_env, std::span<const HarnessEnvVar> harness_env) {
  AgentEnvironment plan;
  std::vector<std::string_view> kept;  // clean mode: names of the harness entries kept
  std::optional<std::string> parent_codex_config;
  if (clean_env) {
    // Clean mode starts empty and gets back only harness entries whose names are valid UTF-8 and
    // on the clean list; `kept` records them for the shadowing check below.
    plan.clear = true;
    for (const auto& var : harness_env) {
      if (!base::is_valid_utf8(var.name) || !auth_adapter_environment_key_is_allowed(var.name)) {
        continue;
      }
      kept.push_back(var.name);
      plan.set.emplace_back(std::string(var.name), base::SecretString(var.value));
    }
  } else {
    // Inherit mode lists every harness-only key for removal whether or not the harness has it,
    // except the broker keys for the platform's own agent.
    for (std::string_view key : kHarnessOnlySecretKeys) {
      if (!own_agent_broker_grant_key(command, key)) plan.remove.emplace_back(key);
    }
    const bool configured_codex = std::any_of(
        env.begin(), env.end(), [](const config::EnvEntry& e) { return e.first == kCodexConfigKey; });
    // The harness's CODEX_CONFIG is merged only in inherit mode, only with network access and a
    // configured CODEX_CONFIG, and only when its value is valid UTF-8.
    if (codex_network && configured_codex) {
      const HarnessEnvVar* own = find_exact(harness_env, kCodexConfigKey);
      if (own != nullptr && base::is_valid_utf8(own->value)) {
        parent_codex_config = std::string(own->value);
      }
    }
  }

  auto document = build_codex_config_env(env, parent_codex_config, codex_network);
  if (!document) return unexpected(std::move(document).error());

  // A default never overrides a harness variable of the exact same name; in clean mode it must
  // also be on the clean list.
  for (const auto& [name, value] : config::default_agent_env(command)) {
    if (clean_env && !auth_adapter_environment_key_is_allowed(name)) continue;
    if (find_exact(harness_env, name) != nullptr) continue;
    plan.set.emplace_back(name, base::SecretString(value));
  }

  // Harness-only secrets are always refused, and in clean mode so is any name off the clean list;
  // each refusal is logged.
  for (const auto& [name, value] : env) {
    if (is_trusted_harness_only_env_key(name) ||
        (clean_env && !auth_adapter_environment_key_is_allowed(name))) {
      warn_ignored(name);
      continue;
    }
    // When a document was built, the raw CODEX_CONFIG entries are dropped because the merged
    // document replaces them.
    if (*document && name == kCodexConfigKey) continue;
    // In clean mode a kept harness entry shadows a configured name case-insensitively; in inherit
    // mode only an exact-name harness variable does.
    if (clean_env) {
      const bool shadowed = std::any_of(kept.begin(), kept.end(), [&](std::string_view k) {
        return base::equal_ignoring_ascii_case(k, name);
      });
      if (shadowed) continue;
    } else if (find_exact(harness_env, name) != nullptr) {
      continue;
    }
    plan.set.emplace_back(name, base::SecretString(value));
  }

  // The merged document is appended after defaults and configured entries.
  if (*document) plan.set.emplace_back(std::string(kCodexConfigKey), base::SecretString(**document));
  return plan;
}

}  // namespace tavrel::acp
