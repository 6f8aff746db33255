// The harness command line: the 54 options of `tavrel-acp`, their value sets and the record of
// parsed arguments, `CliArgs`.
//
// `CliArgs::command()` builds the option table and captures the environment at that moment, so
// the legacy environment names must already have been copied (`propagate_legacy_env_vars`).
// `CliArgs::from_arg_matches_mut` turns the parser's matches into the record. `parse_cli_args`
// does both for the process arguments and ends the process on a usage error (status 2, message
// and usage on standard error) or a help request (status 0, help on standard output).
//
// The private key is held in a wiping `SecretString`; the parser overwrites the key's text in the
// process's argument vector as soon as it has been read.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/expected.hpp"
#include "base/secret.hpp"
#include "config/arg_parser.hpp"

namespace tavrel::config {

enum class SubscribeMode { Mentions, All, Config };
enum class DedupMode { Drop, Queue };
enum class MultipleEventHandling { Queue, Steer, Interrupt, OwnerInterrupt };
enum class PermissionMode { Default, AcceptEdits, DontAsk, Plan };
enum class RespondTo { OwnerOnly, Allowlist, Anyone, Nobody };

// Display texts, as shown in the start-up summary and in logs.
std::string_view display(SubscribeMode mode);          // "Mentions", "All", "Config"
std::string_view display(DedupMode mode);              // "Drop", "Queue"
std::string_view display(MultipleEventHandling mode);  // "Queue", ..., "OwnerInterrupt"
std::string_view display(PermissionMode mode);  // "default", "acceptEdits", "dontAsk", "plan"
std::string_view display(RespondTo mode);       // "owner-only", "allowlist", ...
// Value names as written on the command line.
std::string_view value_name(SubscribeMode mode);
std::string_view value_name(DedupMode mode);
std::string_view value_name(MultipleEventHandling mode);
std::string_view value_name(PermissionMode mode);
std::string_view value_name(RespondTo mode);

struct CliArgs {
  std::string relay_url;
  base::SecretString private_key;
  std::optional<std::string> agent_owner;
  std::string agent_command;
  std::vector<std::string> agent_args;
  std::string mcp_command;
  std::optional<std::string> keelbrook_mcp_command;
  std::vector<std::string> keelbrook_mcp_args;
  std::optional<std::uint64_t> idle_timeout;
  std::uint64_t max_turn_duration = 7200;
  std::optional<std::uint64_t> turn_timeout;
  std::optional<std::string> system_prompt;
  std::optional<std::filesystem::path> system_prompt_file;
  std::uint32_t agents = 1;
  std::uint64_t heartbeat_interval = 0;
  std::uint64_t turn_liveness_secs = 10;
  std::optional<std::string> heartbeat_prompt;
  std::optional<std::filesystem::path> heartbeat_prompt_file;
  std::optional<std::string> initial_message;
  SubscribeMode subscribe = SubscribeMode::Mentions;
  std::optional<std::vector<std::uint32_t>> kinds;
  std::optional<std::vector<std::string>> channels;
  bool no_mention_filter = false;
  std::filesystem::path config = "./tavrel-acp.toml";
  DedupMode dedup = DedupMode::Queue;
  MultipleEventHandling multiple_event_handling = MultipleEventHandling::Steer;
  bool no_ignore_self = false;
  std::uint32_t context_message_limit = 12;
  bool no_workspace_pulse = false;
  std::uint32_t max_turns_per_session = 0;
  bool no_presence = false;
  bool no_typing = false;
  bool memory = true;
  bool no_memory = false;
  bool no_base_prompt = false;
  std::optional<std::filesystem::path> base_prompt_file;
  std::optional<std::string> locale;
  std::optional<std::string> time_zone;
  std::optional<std::string> date_format;
  std::optional<std::string> time_format;
  std::optional<std::string> model;
  bool model_inherited = false;
  std::optional<std::string> reasoning_effort;
  std::optional<std::string> reasoning_effort_by_task;
  std::optional<std::string> session_title;
  PermissionMode permission_mode = PermissionMode::DontAsk;
  RespondTo respond_to = RespondTo::OwnerOnly;
  std::optional<std::vector<std::string>> respond_to_allowlist;
  std::optional<std::vector<std::string>> allowed_respond_to;
  std::optional<std::string> team_instructions;
  bool relay_observer = false;
  bool manager_from_broker = false;
  std::uint64_t exit_after_inactivity = 0;
  bool lazy_pool = false;

  // The command definition "tavrel-acp" with its 54 options, environment captured now.
  static cli::Command command();
  // Appends the 54 options in record order and sets the about text.
  static cli::Command augment_args(cli::Command command);
  // The record from the parser's matches; a missing non-optional value is the parser's
  // missing-argument error text.
  static expected<CliArgs, std::string> from_arg_matches_mut(cli::Matches& matches);
};

// Parses `argv[1..argc)` against `CliArgs::command()`. On success the private key's text is
// overwritten in `argv` (with "x" characters) before this returns. Usage errors and help end
// the process inside this call.
CliArgs parse_cli_args(int argc, char** argv);

// The same, without exiting: the parser's stop (usage error or help) is returned. `argv` is
// wiped as above whenever the key was read from it.
expected<CliArgs, cli::ParseStop> try_parse_cli_args(int argc, char** argv);

}  // namespace tavrel::config
