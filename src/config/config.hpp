// The validated configuration of the harness.
//
// `Config::from_args` turns the parsed command line (`CliArgs`), three environment-only Keelbrook
// broker settings and the prompt files into one record, in a fixed sequence of steps: each step
// copies or normalises a value, corrects it with a WARN event under the target
// "tavrel_acp::config", or fails with a `ConfigError`. It overwrites the private-key text inside
// the arguments it consumes. `Config::from_cli` parses the process arguments first and ends the
// process on a usage error (status 2) or a help request (status 0).
//
// The finished record is read-only and may be shared by every task. It owns the agent's key
// pair and the Keelbrook grant token in wiping storage; `summary()` shows neither.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/expected.hpp"
#include "base/secret.hpp"
#include "base/uuid.hpp"
#include "config/agent_command.hpp"
#include "config/config_error.hpp"
#include "config/options.hpp"
#include "config/reasoning_policy.hpp"
#include "core/date_time_display.hpp"
#include "nostr/keys.hpp"

namespace tavrel::config {

// Owned text overwritten with zeros before its storage is released.
using SensitiveString = base::SecretString;

inline constexpr std::uint64_t kDefaultIdleTimeoutSecs = 900;
inline constexpr std::uint64_t kMinIdleTimeoutSecs = 1;
inline constexpr std::uint64_t kMinMaxTurnDurationSecs = 60;
inline constexpr std::uint64_t kMaxTurnDurationCeilingSecs = 604800;
inline constexpr std::uint64_t kMinHeartbeatIntervalSecs = 10;
inline constexpr std::uint64_t kMinTurnLivenessSecs = 5;
inline constexpr std::uint64_t kMaxIntervalSecs = 86400;
inline constexpr std::size_t kMaxReasoningEffortBytes = 128;
inline constexpr std::size_t kMaxBrokerEndpointBytes = 512;
inline constexpr std::size_t kMaxGrantIdBytes = 64;
inline constexpr std::size_t kMaxGrantTokenBytes = 256;

struct Config {
  explicit Config(nostr::Keys keys) : keys(std::move(keys)) {}
  Config(Config&&) noexcept = default;
  Config& operator=(Config&&) noexcept = default;

  nostr::Keys keys;
  std::string relay_url;
  std::string agent_command;
  std::vector<std::string> agent_args;
  std::string mcp_command;
  std::optional<std::string> keelbrook_mcp_command;
  std::vector<std::string> keelbrook_mcp_args;
  std::optional<std::string> keelbrook_broker_endpoint;
  std::optional<SensitiveString> keelbrook_grant_token;
  std::optional<std::string> heartbeat_prompt;
  std::optional<std::string> system_prompt;
  std::optional<std::string> team_instructions;
  std::optional<std::string> initial_message;
  std::optional<std::vector<std::uint32_t>> kinds;
  std::optional<std::vector<std::string>> channels;
  std::filesystem::path config_path;
  std::optional<std::string> model;
  reasoning::ReasoningPolicy reasoning;
  std::optional<std::string> session_title;
  std::set<std::string> respond_to_allowlist;
  // Trimmed and lower-cased, so that an entry accepted in any letter case matches its mode.
  std::vector<std::string> allowed_respond_to;
  std::vector<EnvEntry> agent_env;
  std::optional<std::string> agent_owner;
  std::optional<std::string> base_prompt;
  std::optional<core::DateTimeDisplay> date_time;
  std::uint64_t idle_timeout_secs = kDefaultIdleTimeoutSecs;
  std::uint64_t max_turn_duration_secs = 7200;
  std::uint64_t heartbeat_interval_secs = 0;
  std::uint64_t turn_liveness_secs = 10;
  std::uint64_t exit_after_inactivity_secs = 0;
  std::uint32_t agents = 1;
  std::uint32_t context_message_limit = 12;
  std::uint32_t max_turns_per_session = 0;
  std::optional<base::Uuid> keelbrook_grant_id;
  DedupMode dedup = DedupMode::Queue;
  bool ignore_self = true;
  bool no_mention_filter = false;
  bool no_workspace_pulse = false;
  bool presence = true;
  bool typing = true;
  bool memory = true;
  bool model_inherited = false;
  bool codex_network_access = false;
  bool relay_observer = false;
  bool manager_from_broker = false;
  bool lazy_pool = false;
  bool no_base_prompt = false;
  SubscribeMode subscribe = SubscribeMode::Mentions;
  MultipleEventHandling multiple_event_handling = MultipleEventHandling::Steer;
  PermissionMode permission_mode = PermissionMode::DontAsk;
  RespondTo respond_to = RespondTo::OwnerOnly;

  // Parses argv (ending the process on a usage error or help) and builds the record.
  static expected<Config, ConfigError> from_cli(int argc, char** argv);
  // Builds the record from parsed arguments; the private-key text in `args` is wiped.
  static expected<Config, ConfigError> from_args(CliArgs&& args);

  // The one-line start-up summary (never shows secrets).
  std::string summary() const;
};

// Lower-case 64-digit hex keys, or the error text naming the first bad entry.
expected<std::set<std::string>, std::string> validate_allowlist(
    const std::vector<std::string>& entries);

expected<void, ConfigError> validate_multiple_event_handling(MultipleEventHandling handling,
                                                             DedupMode dedup);

}  // namespace tavrel::config
