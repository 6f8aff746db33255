/*
 * Builds the validated Config from parsed arguments in numbered steps. from_args seeds the record
 * with the parsed key pair, then runs the steps in order. Each step copies or corrects a value,
 * logging a WARN, or returns the first ConfigError met. The resolve_ helpers each fill one group
 * of fields and stop at their first failure. Raw argument members are moved into the record only
 * in the last step, because earlier steps still read some of them. summary renders the finished
 * record as one log line.
 */
#include "config/config.hpp"

#include <algorithm>

#include "base/ascii.hpp"
#include "base/join.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"
#include "config/text_file.hpp"
#include "keelbrook_protocol/grant.hpp"

namespace tavrel::config {
namespace {

constexpr std::string_view kLogTarget = "tavrel_acp::config";

// The replacement rewrites this exact sentence inside the system prompt; any other wording is left
// as it stands.
constexpr std::string_view kSignInSentence = "- Never sign in, sign up or start a trial anywhere.";
constexpr std::string_view kSignInReplacement =
    "- Sign in only with the person's saved sign-ins (the ones you may use here); never sign up "
    "or start a trial anywhere.";

constexpr std::string_view kRespondToNames[] = {"owner-only", "allowlist", "anyone", "nobody"};

using Fail = unexpected<ConfigError>;
Fail fail(std::string text) { return Fail(ConfigError::config_file(std::move(text))); }

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  std::size_t pos = 0;
  while ((pos = text.find(from, pos)) != std::string::npos) {
    text.replace(pos, from.size(), to);
    // Searching resumes after the inserted text, so the replacement itself is never searched
    // again.
    pos += to.size();
  }
  return text;
}

bool is_blank(const std::optional<std::string>& text) {
  return !text || base::trim_unicode_whitespace(*text).empty();
}

// Steps 11 to 13: the idle timeout, the turn cap and their order.
expected<void, ConfigError> resolve_timeouts(const CliArgs& args, Config& c) {
  // The idle timeout wins when both flags are given; the deprecated turn timeout is used only on
  // its own.
  if (args.idle_timeout) {
    c.idle_timeout_secs = *args.idle_timeout;
    if (args.turn_timeout) {
      LOG_WARN(kLogTarget,
               "--turn-timeout / TAVREL_ACP_TURN_TIMEOUT is deprecated and ignored when "
               "--idle-timeout / TAVREL_ACP_IDLE_TIMEOUT is also set");
    }
  } else if (args.turn_timeout) {
    c.idle_timeout_secs = *args.turn_timeout;
    LOG_WARN(kLogTarget,
             "--turn-timeout / TAVREL_ACP_TURN_TIMEOUT is deprecated; use --idle-timeout / "
             "TAVREL_ACP_IDLE_TIMEOUT instead");
  } else {
    c.idle_timeout_secs = kDefaultIdleTimeoutSecs;
  }
  // Zero is raised to the minimum rather than rejected, so a zero from the command line still
  // starts.
  if (c.idle_timeout_secs == 0) {
    LOG_WARN(kLogTarget, "idle timeout of 0 is invalid — using 1s minimum");
    c.idle_timeout_secs = kMinIdleTimeoutSecs;
  }
  c.max_turn_duration_secs = args.max_turn_duration;
  if (c.max_turn_duration_secs == 0) {
    LOG_WARN(kLogTarget, "max turn duration of 0 is invalid — using 60s minimum");
    c.max_turn_duration_secs = kMinMaxTurnDurationSecs;
  }
  // Zero is raised to 60s before this check; anything over 604800s fails instead of being capped.
  if (c.max_turn_duration_secs > kMaxTurnDurationCeilingSecs) {
    return fail("max_turn_duration (" + std::to_string(c.max_turn_duration_secs) +
                "s) exceeds ceiling (" + std::to_string(kMaxTurnDurationCeilingSecs) +
                "s / 7 days)");
  }
  // Strict ordering is required: idle 7200 with a max turn of 7200 fails, while idle 900 with 7200
  // passes.
  if (c.idle_timeout_secs >= c.max_turn_duration_secs) {
    return fail("idle_timeout (" + std::to_string(c.idle_timeout_secs) +
                "s) must be less than max_turn_duration (" +
                std::to_string(c.max_turn_duration_secs) + "s)");
  }
  return {};
}

// Steps 14 and 15: whose events reach the agent, and which gate modes this deployment allows.
expected<void, ConfigError> resolve_respond_to(const CliArgs& args, Config& c) {
  c.respond_to = args.respond_to;
  if (args.respond_to == RespondTo::Allowlist) {
    if (!args.respond_to_allowlist || args.respond_to_allowlist->empty()) {
      return fail(
          "--respond-to=allowlist requires --respond-to-allowlist with at least one pubkey");
    }
    // A single malformed key fails the whole list; duplicates collapse in the set.
    auto keys = validate_allowlist(*args.respond_to_allowlist);
    if (!keys) return fail(keys.error());
    c.respond_to_allowlist = std::move(*keys);
  } else if (args.respond_to_allowlist) {
    LOG_WARN(kLogTarget, "--respond-to-allowlist is ignored when --respond-to is not 'allowlist'");
  }

  if (!args.allowed_respond_to) return {};
  for (const auto& entry : *args.allowed_respond_to) {
    // Entries are trimmed and lower-cased before matching, so " Anyone" is accepted and stored as
    // "anyone".
    std::string normalized = base::ascii_lowercase(base::trim_unicode_whitespace(entry));
    if (std::find(std::begin(kRespondToNames), std::end(kRespondToNames), normalized) ==
        std::end(kRespondToNames)) {
      return fail("invalid value in TAVREL_ACP_ALLOWED_RESPOND_TO: '" + entry +
                  "' (valid values: owner-only, allowlist, anyone, nobody)");
    }
    c.allowed_respond_to.push_back(std::move(normalized));
  }
  const std::string mode(value_name(c.respond_to));
  // An empty permitted list means any mode is allowed. Otherwise the chosen mode's value_name must
  // appear in it. The error quotes the entries as given, not normalised.
  if (!c.allowed_respond_to.empty() &&
      std::find(c.allowed_respond_to.begin(), c.allowed_respond_to.end(), mode) ==
          c.allowed_respond_to.end()) {
    return fail("respond_to '" + mode +
                "' is not permitted on this deployment "
                "(TAVREL_ACP_ALLOWED_RESPOND_TO=" +
                base::join(*args.allowed_respond_to, ",") + ")");
  }
  return {};
}

// Steps 16 and 17.
expected<void, ConfigError> resolve_reasoning(const CliArgs& args, Config& c) {
  // The blank check trims, but validation runs on the untrimmed text, so an effort with
  // surrounding spaces fails the character test.
  if (!is_blank(args.reasoning_effort)) {
    const std::string& effort = *args.reasoning_effort;
    bool ok = !effort.empty() && effort.size() <= kMaxReasoningEffortBytes;
    // Only ASCII letters, digits, '_' and '-' pass; ok stays false once any other byte is seen.
    for (char ch : effort) {
      ok = ok && ((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') ||
                  (ch >= '0' && ch <= '9') || ch == '_' || ch == '-');
    }
    if (!ok)
      return fail("reasoning effort must be an adapter option value of at most 128 characters");
    c.reasoning.default_effort = effort;
  }
  // Per-task efforts are parsed independently of the default effort; either may be set alone.
  if (!is_blank(args.reasoning_effort_by_task)) {
    auto policy = core::TaskReasoningPolicy::parse(*args.reasoning_effort_by_task);
    if (!policy) return fail(policy.error());
    c.reasoning.by_task = std::move(*policy);
  }
  return {};
}

// Step 20: the Keelbrook broker settings, all three or none.
expected<void, ConfigError> resolve_broker(Config& c) {
  // Each variable is read with a byte bound, and any read error fails immediately. A bad grant id
  // therefore fails before the token is read.
  auto endpoint = bounded_optional_env("TAVREL_KEELBROOK_BROKER_ENDPOINT", kMaxBrokerEndpointBytes);
  if (!endpoint) return fail(endpoint.error());
  auto grant_id = bounded_optional_env("TAVREL_KEELBROOK_GRANT_ID", kMaxGrantIdBytes);
  if (!grant_id) return fail(grant_id.error());
  if (*grant_id) {
    auto uuid = base::Uuid::parse(**grant_id);
    if (!uuid) return fail("TAVREL_KEELBROOK_GRANT_ID must be a UUID");
    c.keelbrook_grant_id = *uuid;
  }
  auto token = bounded_optional_env("TAVREL_KEELBROOK_GRANT_TOKEN", kMaxGrantTokenBytes);
  if (!token) return fail(token.error());
  if (*token) {
    // The token is copied into wiping storage and the environment copy is wiped before it is
    // decoded. This way the raw text is cleared even when decoding then fails.
    SensitiveString text(**token);
    cli::wipe(**token);
    if (!keelbrook::decode_process_grant_token(text.expose())) {
      return fail("TAVREL_KEELBROOK_GRANT_TOKEN must be a 256-bit hexadecimal grant");
    }
    c.keelbrook_grant_token = std::move(text);
  }
  c.keelbrook_broker_endpoint = std::move(*endpoint);
  // Counts the three broker settings actually present. For example, endpoint and grant id without
  // a token give 2 and fail; all or none pass.
  const int present = (c.keelbrook_broker_endpoint ? 1 : 0) + (c.keelbrook_grant_id ? 1 : 0) +
                      (c.keelbrook_grant_token ? 1 : 0);
  if (present != 0 && present != 3) {
    return fail(
        "the Keelbrook broker endpoint, grant id, and grant token must be supplied together");
  }
  return {};
}

std::optional<std::string> trimmed_or_none(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto t = base::trim_unicode_whitespace(*text);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// A public key as the gates compare it: 64 lower-case hexadecimal digits.
bool is_hex_public_key(std::string_view key) {
  // Upper-case digits are rejected here, so callers lower-case before checking.
  return key.size() == 64 && std::all_of(key.begin(), key.end(), [](char ch) {
           return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f');
         });
}

// Step 24: the owner key is compared as hex text with every author, so anything else (an npub, a
// typo) would make the owner gate refuse the owner's own messages without a word. A blank value
// stays empty text: no owner.
expected<std::string, ConfigError> validate_agent_owner(std::string_view given) {
  // Lower-casing first lets an owner key typed in upper-case hex pass.
  std::string key = base::ascii_lowercase(base::trim_unicode_whitespace(given));
  if (key.empty() || is_hex_public_key(key)) return key;
  return fail("invalid pubkey in --agent-owner: '" + std::string(given) +
              "' (must be exactly 64 hex characters: the owner's public key in hex, not npub)");
}

}  // namespace

expected<std::set<std::string>, std::string> validate_allowlist(
    const std::vector<std::string>& entries) {
  std::set<std::string> keys;
  for (const auto& entry : entries) {
    // Keys are normalised before insertion, so the same key in two letter cases appears once.
    std::string key = base::ascii_lowercase(base::trim_unicode_whitespace(entry));
    if (!is_hex_public_key(key)) {
      return unexpected("invalid pubkey in --respond-to-allowlist: '" + entry +
                        "' (must be exactly 64 hex characters)");
    }
    keys.insert(std::move(key));
  }
  return keys;
}

expected<void, ConfigError> validate_multiple_event_handling(MultipleEventHandling handling,
                                                             DedupMode dedup) {
  // Fails only when neither is Queue: queue handling works with either dedup mode, and
  // steering-style handling needs queue dedup.
  if (handling == MultipleEventHandling::Queue || dedup == DedupMode::Queue) return {};
  return fail(
      "--multiple-event-handling=steer (or interrupt/owner-interrupt) requires --dedup=queue. "
      "DedupMode::Drop discards events during the cancel drain window, producing incomplete "
      "merged prompts.");
}

expected<Config, ConfigError> Config::from_args(CliArgs&& args) {
  // Steps 1 and 2: the key pair, then the key's text is wiped whatever the outcome.
  auto keys = nostr::Keys::parse(args.private_key.expose());
  args.private_key.clear();
  if (!keys) return Fail(ConfigError::key_parse(keys.error().message));
  Config c(std::move(*keys));

  // Step 3.
  if (args.system_prompt) {
    // Inline prompt text takes precedence; the file is read only when no inline text is given.
    c.system_prompt = args.system_prompt;
  } else if (args.system_prompt_file) {
    auto text = read_text_file(*args.system_prompt_file, "system prompt file");
    if (!text) return Fail(text.error());
    c.system_prompt = std::move(*text);
  }
  if (c.system_prompt) {
    // The sentence rewrite applies whether the prompt came inline or from a file.
    c.system_prompt = replace_all(std::move(*c.system_prompt), kSignInSentence, kSignInReplacement);
  }

  // Step 4.
  if (args.heartbeat_interval > 0 && args.heartbeat_interval < kMinHeartbeatIntervalSecs) {
    return fail("heartbeat interval must be 0 (disabled) or ≥10 seconds");
  }
  if (args.turn_liveness_secs > 0 && args.turn_liveness_secs < kMinTurnLivenessSecs) {
    return fail("turn liveness interval must be 0 (disabled) or ≥5 seconds");
  }

  // Step 5.
  if (args.heartbeat_prompt) {
    c.heartbeat_prompt = args.heartbeat_prompt;
  } else if (args.heartbeat_prompt_file) {
    auto text = read_text_file(*args.heartbeat_prompt_file, "heartbeat prompt file");
    if (!text) return Fail(text.error());
    c.heartbeat_prompt = std::move(*text);
  }

  // Step 6.
  if (!args.no_base_prompt && args.base_prompt_file) {
    auto text = read_text_file(*args.base_prompt_file, "base prompt file");
    if (!text) return Fail(text.error());
    c.base_prompt = std::move(*text);
  }

  // Step 7.
  if (args.subscribe == SubscribeMode::Config) {
    // These only warn; the values are still stored in step 26, and channel selection ignores them
    // in this mode.
    if (args.kinds) LOG_WARN(kLogTarget, "--kinds is ignored in config mode");
    if (args.channels) LOG_WARN(kLogTarget, "--channels is ignored in config mode");
    if (args.no_mention_filter)
      LOG_WARN(kLogTarget, "--no-mention-filter is ignored in config mode");
  }

  // Step 8.
  if (base::trim_unicode_whitespace(args.agent_command).empty()) {
    return fail("agent_command must not be empty");
  }
  c.agent_args = normalize_agent_args(args.agent_command, args.agent_args);

  // Step 9.
  if (args.channels) {
    for (const auto& entry : *args.channels) {
      // Invalid entries are only warned about and kept in the record; channel selection skips them
      // later.
      if (!base::Uuid::parse(entry)) {
        LOG_WARN(kLogTarget, "--channels entry is not a valid UUID and will be ignored",
                 {"channel", entry});
      }
    }
  }

  // Step 10.
  c.heartbeat_interval_secs = args.heartbeat_interval;
  if (c.heartbeat_interval_secs > kMaxIntervalSecs) {
    LOG_WARN(kLogTarget, "heartbeat interval exceeds 24h — capping at 86400s",
             {"interval", args.heartbeat_interval});
    c.heartbeat_interval_secs = kMaxIntervalSecs;
  }
  c.turn_liveness_secs = args.turn_liveness_secs;
  if (c.turn_liveness_secs > kMaxIntervalSecs) {
    LOG_WARN(kLogTarget, "turn liveness interval exceeds 24h — capping at 86400s",
             {"interval", args.turn_liveness_secs});
    c.turn_liveness_secs = kMaxIntervalSecs;
  }

  // Steps 11 to 18.
  if (auto r = resolve_timeouts(args, c); !r) return Fail(r.error());
  if (auto r = resolve_respond_to(args, c); !r) return Fail(r.error());
  if (auto r = resolve_reasoning(args, c); !r) return Fail(r.error());
  if (auto r = validate_multiple_event_handling(args.multiple_event_handling, args.dedup); !r) {
    return Fail(r.error());
  }

  // Steps 19 to 25.
  c.keelbrook_mcp_command = trimmed_or_none(args.keelbrook_mcp_command);
  if (auto r = resolve_broker(c); !r) return Fail(r.error());
  // Reads agent_command and relay_url, which is why those members are moved out only in step 26.
  // When an entry comes back, it is added to the agent's environment and the network-access flag
  // is set.
  if (auto entry = codex_network_env(args.agent_command, args.relay_url)) {
    c.agent_env.push_back(std::move(*entry));
    c.codex_network_access = true;
  }
  c.team_instructions = trimmed_or_none(args.team_instructions);
  // The sanitised title is stored as given only when the flag was passed.
  if (args.session_title) c.session_title = sanitize_session_title(*args.session_title);
  // A blank owner is stored as empty text rather than left unset.
  if (args.agent_owner) {
    auto owner = validate_agent_owner(*args.agent_owner);
    if (!owner) return Fail(owner.error());
    c.agent_owner = std::move(*owner);
  }
  auto display = core::DateTimeDisplay::from_parts(args.locale, args.time_zone, args.date_format,
                                                   args.time_format);
  // Left unset when none of locale, time zone, date or time format produced anything.
  if (!display.is_empty()) c.date_time = std::move(display);

  // Step 26.
  c.relay_url = std::move(args.relay_url);
  c.agent_command = std::move(args.agent_command);
  c.mcp_command = std::move(args.mcp_command);
  c.keelbrook_mcp_args = std::move(args.keelbrook_mcp_args);
  c.initial_message = std::move(args.initial_message);
  c.kinds = std::move(args.kinds);
  c.channels = std::move(args.channels);
  c.config_path = std::move(args.config);
  c.model = std::move(args.model);
  c.exit_after_inactivity_secs = args.exit_after_inactivity;
  c.agents = args.agents;
  c.context_message_limit = args.context_message_limit;
  c.max_turns_per_session = args.max_turns_per_session;
  c.dedup = args.dedup;
  // Negative switches are inverted here, so every stored flag reads as enabled when true.
  c.ignore_self = !args.no_ignore_self;
  c.no_mention_filter = args.no_mention_filter;
  c.no_workspace_pulse = args.no_workspace_pulse;
  c.presence = !args.no_presence;
  c.typing = !args.no_typing;
  // Memory needs the memory flag on and no_memory off, so no_memory always wins.
  c.memory = args.memory && !args.no_memory;
  c.model_inherited = args.model_inherited;
  c.relay_observer = args.relay_observer;
  c.manager_from_broker = args.manager_from_broker;
  c.lazy_pool = args.lazy_pool;
  c.no_base_prompt = args.no_base_prompt;
  c.subscribe = args.subscribe;
  c.multiple_event_handling = args.multiple_event_handling;
  c.permission_mode = args.permission_mode;
  return c;
}

expected<Config, ConfigError> Config::from_cli(int argc, char** argv) {
  return from_args(parse_cli_args(argc, argv));
}

std::string Config::summary() const {
  auto yes_no = [](bool b) { return b ? "true" : "false"; };
  std::string respond;
  if (respond_to == RespondTo::Allowlist) {
    // The allowlist shows only its key count, never the keys.
    respond = "respond_to=allowlist(" + std::to_string(respond_to_allowlist.size()) + ")";
  } else {
    respond = "respond_to=" + std::string(value_name(respond_to));
  }
  std::string allowed;
  if (!allowed_respond_to.empty()) {
    // Sorting a copy makes the printed list independent of the order given on the command line.
    auto sorted = allowed_respond_to;
    std::sort(sorted.begin(), sorted.end());
    allowed = " allowed_respond_to=[" + base::join(sorted, ",") + "]";
  }
  // Shown as attached only when all three settings exist, which from_args ensures happens together
  // or not at all.
  const bool broker = keelbrook_broker_endpoint && keelbrook_grant_id && keelbrook_grant_token;
  std::string out;
  out += "relay=" + relay_url;
  // Only the public half of the key pair is printed.
  out += " pubkey=" + keys.public_key().to_hex();
  out += " agent_cmd=" + agent_command + " " + base::join(agent_args, " ");
  out += " mcp_cmd=" + mcp_command;
  out += std::string(" keelbrook_mcp=") + (keelbrook_mcp_command ? "enabled" : "disabled");
  out += std::string(" keelbrook_broker=") + (broker ? "attached" : "absent");
  out += " idle_timeout=" + std::to_string(idle_timeout_secs) + "s";
  out += " max_turn=" + std::to_string(max_turn_duration_secs) + "s";
  out += " agents=" + std::to_string(agents);
  out += " heartbeat=" + std::to_string(heartbeat_interval_secs) + "s";
  out += " subscribe=" + std::string(display(subscribe));
  out += " dedup=" + std::string(display(dedup));
  out += " meh=" + std::string(display(multiple_event_handling));
  out += std::string(" ignore_self=") + yes_no(ignore_self);
  out += " context_limit=" + std::to_string(context_message_limit);
  out += " max_turns_per_session=" + std::to_string(max_turns_per_session);
  out += std::string(" presence=") + yes_no(presence);
  out += std::string(" typing=") + yes_no(typing);
  out += std::string(" memory=") + yes_no(memory);
  // An unset model prints "(agent default)" instead of an empty field.
  out += " model=" + (model ? *model : std::string("(agent default)"));
  out += " permission_mode=" + std::string(display(permission_mode));
  out += " " + respond + allowed;
  return out;
}

}  // namespace tavrel::config
