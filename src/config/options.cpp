/*
 * Defines the harness's option table and turns the parser's matches into a CliArgs record. Small
 * builders compose each OptionSpec: acp() derives the environment name from the id, and the others
 * add help, defaults, bounds, list splitting, choices and conflicts. try_parse_cli_args builds the
 * command, parses the arguments, and overwrites the secret key's text in argv and in its own
 * copies. It then reads every option through Reader, which throws if the table and the reads drift
 * apart. parse_cli_args hands any parse stop to cli::finish.
 */
#include "config/options.hpp"

#include <algorithm>
#include <cstring>
#include <set>
#include <stdexcept>

#include "base/ascii.hpp"
namespace tavrel::config {
namespace {

using cli::Action;
using cli::OptionSpec;
using cli::ValueKind;

// Largest 32-bit unsigned value. It is the upper bound for list and count options that the record
// stores as std::uint32_t.
constexpr std::uint64_t kU32Max = 4294967295ULL;
// Command name, also passed to cli::program_name as the fallback when argv[0] is unavailable.
constexpr std::string_view kProgram = "tavrel-acp";

// An option with only an id and an explicit environment name. Every other field keeps OptionSpec's
// defaults, so this is a plain text option that takes one value.
OptionSpec text(std::string id, std::string env_name) {
  OptionSpec s;
  s.id = std::move(id);
  s.env = std::move(env_name);
  return s;
}
// The environment name is the prefix plus the upper-cased id, e.g. "idle_timeout" gives
// TAVREL_ACP_IDLE_TIMEOUT. A flag's kind is forced to bool, whatever kind is passed.
OptionSpec acp(std::string id, Action action = Action::kSet, ValueKind kind = ValueKind::kText) {
  std::string env_name = "TAVREL_ACP_";
  env_name += base::ascii_uppercase(id);
  OptionSpec s = text(std::move(id), std::move(env_name));
  s.action = action;
  s.kind = action == Action::kFlag ? ValueKind::kBool : kind;
  return s;
}
// Replaces both help texts. Because long_help defaults to empty, calling this also clears any long
// help set earlier.
OptionSpec with_help(OptionSpec s, std::string help, std::string long_help = "") {
  s.help = std::move(help);
  s.long_help = std::move(long_help);
  return s;
}
// Replaces any earlier defaults with this single value.
OptionSpec with_default(OptionSpec s, std::string value) {
  s.defaults = {std::move(value)};
  return s;
}
// Durations are unsigned counts of seconds with no bounds set.
OptionSpec seconds(std::string id) {
  return acp(std::move(id), Action::kSet, ValueKind::kUnsigned);
}
// Unsigned option with its bounds stored on the spec, e.g. agents takes 1 and 32.
OptionSpec count(std::string id, std::uint64_t min, std::uint64_t max) {
  OptionSpec s = acp(std::move(id), Action::kSet, ValueKind::kUnsigned);
  s.min = min;
  s.max = max;
  return s;
}
// Applied after a base builder, so its append action overrides that builder's kSet.
OptionSpec list(OptionSpec s) {
  s.action = Action::kAppend;
  s.delimiter = ',';
  return s;
}
// Values must be listed in the enum's declaration order, because Reader::pick casts a value's
// index in this list to the enum.
OptionSpec choice(std::string id, std::vector<cli::PossibleValue> values, std::string dflt) {
  OptionSpec s = acp(std::move(id), Action::kSet, ValueKind::kChoice);
  s.choices = std::move(values);
  s.defaults = {std::move(dflt)};
  return s;
}
// Records one direction only; each pair in the table is declared on both sides.
OptionSpec conflicts(OptionSpec s, std::string other) {
  s.conflicts.push_back(std::move(other));
  return s;
}

// Each entry here needs exactly one matching read in from_arg_matches_mut. A missing or doubled
// read makes Reader throw std::logic_error.
std::vector<OptionSpec> option_table() {
  std::vector<OptionSpec> o;
  // Uses an explicit environment name rather than the TAVREL_ACP_ prefix.
  o.push_back(with_default(text("relay_url", "TAVREL_RELAY_URL"), "ws://localhost:3000"));
  {
    // Required with no default, so a key given neither on the command line nor in the environment
    // is reported as the missing argument.
    OptionSpec key = text("private_key", "TAVREL_PRIVATE_KEY");
    key.required = true;
    key.secret = true;
    key.help =
        "The agent's secret key (hex or nsec). Prefer the TAVREL_PRIVATE_KEY environment "
        "variable: a value on the command line can be read by other local users while the "
        "process starts";
    o.push_back(std::move(key));
  }
  o.push_back(with_help(acp("agent_owner"),
                        "Agent owner pubkey (64-char hex). Used for --respond-to=owner-only gate"));
  o.push_back(with_default(acp("agent_command"), "goose"));
  o.push_back(with_default(list(acp("agent_args")), "acp"));
  // The empty default still gives the option one value, so reading it as required text does not
  // record it as missing.
  o.push_back(with_default(acp("mcp_command"), ""));
  o.push_back(with_help(text("keelbrook_mcp_command", "TAVREL_KEELBROOK_MCP_COMMAND"),
                        "Keelbrook MCP command to append to every ACP session",
                        "Tavrel configures this independently from `TAVREL_ACP_MCP_COMMAND` so an "
                        "agent can receive shared project context without losing the existing "
                        "developer tools server."));
  {
    // Hyphen values are allowed so that arguments beginning with a dash are taken as values, and
    // the option is tied to keelbrook_mcp_command through requires_id.
    OptionSpec s = list(text("keelbrook_mcp_args", "TAVREL_KEELBROOK_MCP_ARGS"));
    s.allow_hyphen_values = true;
    s.requires_id = "keelbrook_mcp_command";
    o.push_back(with_help(std::move(s), "Comma-separated arguments for the Keelbrook MCP command"));
  }
  // No default, so the record keeps this empty unless it is given.
  o.push_back(with_help(seconds("idle_timeout"),
                        "Idle timeout: max seconds of silence before killing a turn. Resets on any "
                        "agent stdout activity"));
  o.push_back(with_default(
      with_help(seconds("max_turn_duration"), "Absolute wall-clock cap per turn (safety valve)"),
      "7200"));
  {
    // Hidden from help but still parsed and read into the record.
    OptionSpec s =
        with_help(seconds("turn_timeout"),
                  "Deprecated: alias for --idle-timeout. If both set, --idle-timeout wins");
    s.hidden = true;
    o.push_back(std::move(s));
  }
  // The two prompt sources conflict in both directions: text and file.
  o.push_back(conflicts(acp("system_prompt"), "system_prompt_file"));
  o.push_back(
      conflicts(acp("system_prompt_file", Action::kSet, ValueKind::kPath), "system_prompt"));
  // Bounded from 1 to 32 and defaulting to 1, which keeps the later u32 narrowing lossless.
  o.push_back(with_default(
      with_help(count("agents", 1, 32), "Number of parallel agent subprocesses"), "1"));
  o.push_back(with_default(
      with_help(seconds("heartbeat_interval"), "Seconds between heartbeat prompts. 0 = disabled"),
      "0"));
  o.push_back(with_default(
      with_help(
          seconds("turn_liveness_secs"),
          "Seconds between per-turn liveness pings (the crash backstop signal — distinct from "
          "heartbeat self-prompting). 0 = disabled"),
      "10"));
  o.push_back(conflicts(with_help(acp("heartbeat_prompt"),
                                  "Heartbeat prompt text. Conflicts with --heartbeat-prompt-file"),
                        "heartbeat_prompt_file"));
  o.push_back(conflicts(with_help(acp("heartbeat_prompt_file", Action::kSet, ValueKind::kPath),
                                  "Read heartbeat prompt from file"),
                        "heartbeat_prompt"));
  o.push_back(acp("initial_message"));
  // Order matches SubscribeMode, so "mentions" at index 0 becomes Mentions.
  o.push_back(
      choice("subscribe", {{"mentions", {}, ""}, {"all", {}, ""}, {"config", {}, ""}}, "mentions"));
  {
    // No default, so opt_all leaves kinds as nullopt unless the option is given. Each value may
    // range from 0 to kU32Max.
    OptionSpec s = list(count("kinds", 0, kU32Max));
    o.push_back(std::move(s));
  }
  o.push_back(list(acp("channels")));
  // A flag with no default; Reader::flag returns false when it is absent.
  o.push_back(acp("no_mention_filter", Action::kFlag));
  o.push_back(with_default(acp("config", Action::kSet, ValueKind::kPath), "./tavrel-acp.toml"));
  // Order matches DedupMode: "drop" is index 0 and "queue" is index 1.
  o.push_back(choice("dedup", {{"drop", {}, ""}, {"queue", {}, ""}}, "queue"));
  {
    // Order matches MultipleEventHandling, and the default is "steer", index 1.
    OptionSpec s = choice(
        "multiple_event_handling",
        {{"queue",
          {},
          "Queue new events while a turn is in-flight. Deliver after current turn completes. "
          "Existing behavior — zero code change in this path"},
         {"steer",
          {},
          "Cancel the in-flight turn and re-dispatch a merged prompt that frames the new events as "
          "a **steering message** — one that arrived while the agent was working, to be woven into "
          "the in-progress task rather than treated as a replacement. Fires for any author the "
          "inbound author gate admits (owner ∪ allowlist ∪ siblings). This is the default mid-turn "
          "delivery path. Requires DedupMode::Queue"},
         {"interrupt",
          {},
          "Cancel the in-flight turn and re-dispatch a merged prompt combining the original events "
          "with the new ones, framed as a **supersede** (the new request replaces the old), for "
          "ANY "
          "new @mention. Requires DedupMode::Queue"},
         {"owner-interrupt",
          {},
          "Cancel the in-flight turn only when the new @mention is from the agent owner (resolved "
          "via owner_cache). All other authors queue normally. Requires DedupMode::Queue"}},
        "steer");
    s.help =
        "How to handle new @mentions while a turn is already in-flight. steer (default): "
        "cancel+re-prompt, framing the new mention as a message that arrived mid-task — the agent "
        "keeps working and weaves it in. queue: events wait until the current turn completes. "
        "interrupt: cancel+re-prompt framed as a supersede (new replaces old). owner-interrupt: "
        "interrupt only for the agent owner's mentions";
    s.long_help_lists_values = true;
    o.push_back(std::move(s));
  }
  o.push_back(acp("no_ignore_self", Action::kFlag));
  o.push_back(with_default(
      with_help(count("context_message_limit", 0, 100),
                "Maximum number of context messages to include for thread replies and DMs. Set to "
                "0 to disable automatic context fetching. Max 100"),
      "12"));
  o.push_back(with_help(acp("no_workspace_pulse", Action::kFlag),
                        "Do not attach the `[Workspace Pulse]` digest of recent channel and "
                        "repository activity to human-triggered turns"));
  o.push_back(with_default(
      with_help(count("max_turns_per_session", 0, kU32Max),
                "Maximum turns per session before proactive rotation. 0 = disabled (rotate only on "
                "MaxTokens / MaxTurnRequests)"),
      "0"));
  o.push_back(with_help(acp("no_presence", Action::kFlag),
                        "Disable automatic presence (online/offline) status"));
  o.push_back(with_help(acp("no_typing", Action::kFlag),
                        "Disable typing indicators while agent is processing"));
  // The only flag with a true default. Its conflict with no_memory is declared on both sides.
  o.push_back(conflicts(
      with_help(
          with_default(acp("memory", Action::kFlag), "true"),
          "Enable NIP-AE agent core memory injection",
          "Memory injection is on by default. When enabled, the harness fetches the agent's "
          "per-session core engram and renders it as an `[Agent Memory — core]` prompt "
          "section (or renders the onboarding nudge when the relay confirms no core engram "
          "exists). The `tavrel mem` CLI and the relay's acceptance of kind:30174 engrams are "
          "unaffected — this flag controls prompt-time injection in the ACP harness only. "
          "Pass `--no-memory` / `TAVREL_ACP_NO_MEMORY=true` to disable."),
      "no_memory"));
  o.push_back(conflicts(
      with_help(acp("no_memory", Action::kFlag), "Disable NIP-AE agent core memory injection",
                "Memory injection is on by default; set this flag/env var to opt out."),
      "memory"));
  o.push_back(conflicts(
      with_help(acp("no_base_prompt", Action::kFlag),
                "Disable the [Base] platform-context section prepended to every prompt. When set, "
                "agents receive only the persona [System] prompt with no Tavrel orientation"),
      "base_prompt_file"));
  o.push_back(conflicts(with_help(acp("base_prompt_file", Action::kSet, ValueKind::kPath),
                                  "Path to a custom base prompt file. Overrides the compiled-in "
                                  "default. Mutually exclusive with --no-base-prompt"),
                        "no_base_prompt"));
  o.push_back(
      with_help(acp("locale"), "The BCP 47 locale of the person the agent writes for (`en-US`)"));
  o.push_back(with_help(acp("time_zone"), "The person's IANA time zone (`America/Los_Angeles`)"));
  o.push_back(
      with_help(acp("date_format"), "The numeric date pattern the person reads (`MM/DD/YYYY`)"));
  o.push_back(with_help(acp("time_format"), "The person's clock: `12h` or `24h`"));
  o.push_back(
      with_help(acp("model"),
                "Desired LLM model ID. Applied to every new ACP session after creation. Use "
                "`tavrel-acp models` to discover available model IDs"));
  o.push_back(with_help(acp("model_inherited", Action::kFlag),
                        "The model above is the person's global default, not this agent's own "
                        "setting. A harness that doesn't offer it runs its own default instead of "
                        "refusing every turn (Claude Code handed a Codex model)"));
  // Read from TAVREL_AGENT_THINKING_EFFORT, outside the TAVREL_ACP_ naming.
  o.push_back(
      with_help(text("reasoning_effort", "TAVREL_AGENT_THINKING_EFFORT"),
                "Default reasoning effort, using the selected adapter's exact option value"));
  o.push_back(with_help(acp("reasoning_effort_by_task"),
                        "JSON task overrides; omitted tasks use the agent's default effort"));
  o.push_back(with_help(acp("session_title"),
                        "Title for the agent's ACP sessions, passed out-of-band in `session/new` "
                        "`_meta`. Adapters that recognize it name the session after this value; "
                        "others ignore it. Never enters the prompt"));
  {
    // Order matches PermissionMode, and the default "dont-ask" is index 2.
    OptionSpec s = choice(
        "permission_mode",
        {{"default", {"default"}, "Agent default — permission requests per tool call"},
         {"accept-edits", {"acceptEdits"}, "Auto-approve file edits, still ask for other tools"},
         {"dont-ask", {"dontAsk"}, "Never prompt; reject anything that would require permission"},
         {"plan", {"plan"}, "Planning-only mode (no tool execution)"}},
        "dont-ask");
    s.help =
        "Permission mode for agents that support `session/set_config_option` with `configId: "
        "\"mode\"` (e.g. `claude-agent-acp`)";
    s.long_help =
        "Defaults to `dontAsk`, which rejects operations that need interactive approval because "
        "Tavrel does not expose a human permission prompt.";
    s.long_help_lists_values = true;
    o.push_back(std::move(s));
  }
  // Order matches RespondTo, and the default "owner-only" is index 0.
  o.push_back(with_help(
      choice(
          "respond_to",
          {{"owner-only", {}, ""}, {"allowlist", {}, ""}, {"anyone", {}, ""}, {"nobody", {}, ""}},
          "owner-only"),
      "Inbound author gate: which authors' events the harness forwards. Modes: owner-only "
      "(default), allowlist, anyone, nobody"));
  o.push_back(with_help(list(acp("respond_to_allowlist")),
                        "Comma-separated 64-char hex pubkeys for allowlist mode. Owner pubkey is "
                        "always implicitly included"));
  o.push_back(
      with_help(list(acp("allowed_respond_to")),
                "Comma-separated list of allowed `--respond-to` modes. When set, the harness "
                "rejects startup if `--respond-to` is not in this list. Modes: owner-only, "
                "allowlist, anyone, nobody. Default: empty (all modes allowed — no "
                "restriction). Example: `TAVREL_ACP_ALLOWED_RESPOND_TO=owner-only,allowlist`"));
  o.push_back(
      with_help(acp("team_instructions"),
                "Team-owned instructions layered after `[System]` and before agent memory"));
  o.push_back(with_help(acp("relay_observer", Action::kFlag),
                        "Publish encrypted ACP observer frames over the relay"));
  o.push_back(with_help(
      acp("manager_from_broker", Action::kFlag),
      "The process that runs this harness decides who the agent's manager is, for every key, the "
      "owner key included (the cloud host sets this: it asks Keelbrook which keys the manager's "
      "account has enrolled). Without it the owner key is the manager, and the broker vouches for "
      "the owner's other devices"));
  // The default 0 keeps this value present, so the required u64 read does not record it as
  // missing.
  o.push_back(with_default(
      with_help(seconds("exit_after_inactivity"),
                "Exit after this many seconds with no dispatched events and no turn in flight. 0 "
                "disables inactivity self-termination"),
      "0"));
  o.push_back(with_help(acp("lazy_pool", Action::kFlag),
                        "Connect and subscribe before starting the ACP/LLM subprocess pool"));
  // A flag's default is false; `memory` alone defaults to true.
  return o;
}

// Typed reads from the matches. Values were converted once by the parser, so a conversion
// cannot fail here; absence is reported by the caller.
struct Reader {
  // The parser's matches; only the private key's entry is changed, in from_arg_matches_mut.
  cli::Matches& m;
  const std::vector<OptionSpec>& table;
  // Holds only the first missing id; it stays empty when nothing required is missing.
  std::string missing;
  // Ids already read. Reading the same id a second time throws in use().
  std::set<std::string, std::less<>> read;

  // Every id read must be an option of the table, and every option must be read once: the
  // definition and the record are kept in step by this check (a broken invariant throws).
  void use(std::string_view id) {
    // Linear search of the table, done once for each read.
    bool known = std::any_of(table.begin(), table.end(), [&](const auto& s) { return s.id == id; });
    if (!known || !read.emplace(id).second) {
      throw std::logic_error("option table and CliArgs disagree on " + std::string(id));
    }
  }
  void check_all_read() const {
    if (read.size() != table.size()) throw std::logic_error("option table has unread options");
  }

  // Returns null both when the option never matched and when it matched with no values, so callers
  // treat the two cases alike.
  const cli::OptionMatch* first(std::string_view id) {
    use(id);
    const auto* match = m.get(id);
    return match && !match->values.empty() ? match : nullptr;
  }
  std::optional<std::string> opt_text(std::string_view id) {
    const auto* match = first(id);
    if (!match) return std::nullopt;
    return match->values.front();
  }
  // A missing value yields empty text and records the id; from_arg_matches_mut then fails with
  // that id.
  std::string text(std::string_view id) {
    auto v = opt_text(id);
    if (!v) note_missing(id);
    return v.value_or("");
  }
  std::optional<std::uint64_t> opt_u64(std::string_view id) {
    auto v = opt_text(id);
    if (!v) return std::nullopt;
    // A conversion the parser has already made once, so only a value that is absent gives nullopt
    // here.
    return cli::parse_unsigned(*v);
  }
  std::uint64_t u64(std::string_view id) {
    auto v = opt_u64(id);
    if (!v) note_missing(id);
    return v.value_or(0);
  }
  // Truncating cast. It is used only for options whose table maximum is at most kU32Max: agents,
  // context_message_limit and max_turns_per_session.
  std::uint32_t u32(std::string_view id) { return static_cast<std::uint32_t>(u64(id)); }
  // A present flag is true only when its text is exactly "true". When the flag is absent the
  // result is dflt, and it is never recorded as missing.
  bool flag(std::string_view id, bool dflt = false) {
    auto v = opt_text(id);
    return v ? *v == "true" : dflt;
  }
  // All values of an appended option, or an empty vector when it never matched.
  std::vector<std::string> all(std::string_view id) {
    use(id);
    const auto* match = m.get(id);
    return match ? match->values : std::vector<std::string>{};
  }
  // Returns nullopt when m.given reports the option as not given. The id is marked read on both
  // paths, which keeps check_all_read balanced.
  std::optional<std::vector<std::string>> opt_all(std::string_view id) {
    if (!m.given(id)) {
      use(id);
      return std::nullopt;
    }
    return all(id);
  }
  // Looks up the option's spec and casts the value's position in its choices to E. For example,
  // "interrupt" is index 2 of multiple_event_handling and becomes Interrupt. An unmatched value
  // falls back to index 0.
  template <class E>
  E pick(std::string_view id) {
    auto v = opt_text(id);
    if (!v) {
      note_missing(id);
      return E{};
    }
    for (const auto& spec : table) {
      if (spec.id == id) return static_cast<E>(cli::choice_index(spec, *v).value_or(0));
    }
    return E{};
  }
  // Only the first missing id is kept, so the error message names a single option.
  void note_missing(std::string_view id) {
    if (missing.empty()) missing = std::string(id);
  }
};

}  // namespace

// Each switch in these functions covers every enumerator. The trailing empty return is reached
// only by a value outside the enum.
std::string_view display(SubscribeMode mode) {
  switch (mode) {
    case SubscribeMode::Mentions:
      return "Mentions";
    case SubscribeMode::All:
      return "All";
    case SubscribeMode::Config:
      return "Config";
  }
  return "";
}
// Any value other than Drop displays as "Queue".
std::string_view display(DedupMode mode) { return mode == DedupMode::Drop ? "Drop" : "Queue"; }
std::string_view display(MultipleEventHandling mode) {
  switch (mode) {
    case MultipleEventHandling::Queue:
      return "Queue";
    case MultipleEventHandling::Steer:
      return "Steer";
    case MultipleEventHandling::Interrupt:
      return "Interrupt";
    case MultipleEventHandling::OwnerInterrupt:
      return "OwnerInterrupt";
  }
  return "";
}
std::string_view display(PermissionMode mode) {
  switch (mode) {
    case PermissionMode::Default:
      return "default";
    case PermissionMode::AcceptEdits:
      return "acceptEdits";
    case PermissionMode::DontAsk:
      return "dontAsk";
    case PermissionMode::Plan:
      return "plan";
  }
  return "";
}
// For RespondTo the display text and the command-line name are the same.
std::string_view display(RespondTo mode) { return value_name(mode); }

// These texts are the choice names used in option_table. display differs from them in
// capitalisation and, for PermissionMode, in spelling: "accept-edits" against "acceptEdits".
std::string_view value_name(SubscribeMode mode) {
  switch (mode) {
    case SubscribeMode::Mentions:
      return "mentions";
    case SubscribeMode::All:
      return "all";
    case SubscribeMode::Config:
      return "config";
  }
  return "";
}
std::string_view value_name(DedupMode mode) { return mode == DedupMode::Drop ? "drop" : "queue"; }
std::string_view value_name(MultipleEventHandling mode) {
  switch (mode) {
    case MultipleEventHandling::Queue:
      return "queue";
    case MultipleEventHandling::Steer:
      return "steer";
    case MultipleEventHandling::Interrupt:
      return "interrupt";
    case MultipleEventHandling::OwnerInterrupt:
      return "owner-interrupt";
  }
  return "";
}
std::string_view value_name(PermissionMode mode) {
  switch (mode) {
    case PermissionMode::Default:
      return "default";
    case PermissionMode::AcceptEdits:
      return "accept-edits";
    case PermissionMode::DontAsk:
      return "dont-ask";
    case PermissionMode::Plan:
      return "plan";
  }
  return "";
}
std::string_view value_name(RespondTo mode) {
  switch (mode) {
    case RespondTo::OwnerOnly:
      return "owner-only";
    case RespondTo::Allowlist:
      return "allowlist";
    case RespondTo::Anyone:
      return "anyone";
    case RespondTo::Nobody:
      return "nobody";
  }
  return "";
}

cli::Command CliArgs::augment_args(cli::Command command) {
  for (auto& spec : option_table()) command.options.push_back(std::move(spec));
  command.about = "ACP harness that bridges Tavrel events to AI agents";
  // Runs after every option, with its environment name, has been appended.
  command.capture_env();
  return command;
}

cli::Command CliArgs::command() {
  cli::Command command;
  command.name = std::string(kProgram);
  return augment_args(std::move(command));
}

// Builds its own copy of the table for Reader to check ids against. A missing value does not stop
// the reads, so every id is still marked and check_all_read can run before the missing-argument
// error is returned.
expected<CliArgs, std::string> CliArgs::from_arg_matches_mut(cli::Matches& matches) {
  const std::vector<OptionSpec> definition = option_table();
  Reader r{matches, definition, {}, {}};
  CliArgs a;
  a.relay_url = r.text("relay_url");
  // Marked read by hand because the key needs the mutable match rather than a typed getter. The
  // text is copied into a SecretString, then wiped in the matches.
  r.use("private_key");
  if (auto* key = matches.get_mut("private_key"); key && !key->values.empty()) {
    a.private_key = base::SecretString(key->values.front());
    cli::wipe(key->values.front());
  } else {
    r.note_missing("private_key");
  }
  a.agent_owner = r.opt_text("agent_owner");
  a.agent_command = r.text("agent_command");
  a.agent_args = r.all("agent_args");
  a.mcp_command = r.text("mcp_command");
  a.keelbrook_mcp_command = r.opt_text("keelbrook_mcp_command");
  a.keelbrook_mcp_args = r.all("keelbrook_mcp_args");
  a.idle_timeout = r.opt_u64("idle_timeout");
  a.max_turn_duration = r.u64("max_turn_duration");
  a.turn_timeout = r.opt_u64("turn_timeout");
  a.system_prompt = r.opt_text("system_prompt");
  if (auto p = r.opt_text("system_prompt_file")) a.system_prompt_file = std::filesystem::path(*p);
  a.agents = r.u32("agents");
  a.heartbeat_interval = r.u64("heartbeat_interval");
  a.turn_liveness_secs = r.u64("turn_liveness_secs");
  a.heartbeat_prompt = r.opt_text("heartbeat_prompt");
  if (auto p = r.opt_text("heartbeat_prompt_file"))
    a.heartbeat_prompt_file = std::filesystem::path(*p);
  a.initial_message = r.opt_text("initial_message");
  a.subscribe = r.pick<SubscribeMode>("subscribe");
  // Each value is converted again; a value that fails to convert becomes 0, and the result is
  // narrowed to 32 bits.
  if (auto kinds = r.opt_all("kinds")) {
    std::vector<std::uint32_t> numbers;
    for (const auto& k : *kinds) {
      numbers.push_back(static_cast<std::uint32_t>(cli::parse_unsigned(k).value_or(0)));
    }
    a.kinds = std::move(numbers);
  }
  a.channels = r.opt_all("channels");
  a.no_mention_filter = r.flag("no_mention_filter");
  a.config = std::filesystem::path(r.text("config"));
  a.dedup = r.pick<DedupMode>("dedup");
  a.multiple_event_handling = r.pick<MultipleEventHandling>("multiple_event_handling");
  a.no_ignore_self = r.flag("no_ignore_self");
  a.context_message_limit = r.u32("context_message_limit");
  a.no_workspace_pulse = r.flag("no_workspace_pulse");
  a.max_turns_per_session = r.u32("max_turns_per_session");
  a.no_presence = r.flag("no_presence");
  a.no_typing = r.flag("no_typing");
  // Absence means true, which matches the table's default for memory.
  a.memory = r.flag("memory", true);
  a.no_memory = r.flag("no_memory");
  a.no_base_prompt = r.flag("no_base_prompt");
  if (auto p = r.opt_text("base_prompt_file")) a.base_prompt_file = std::filesystem::path(*p);
  a.locale = r.opt_text("locale");
  a.time_zone = r.opt_text("time_zone");
  a.date_format = r.opt_text("date_format");
  a.time_format = r.opt_text("time_format");
  a.model = r.opt_text("model");
  a.model_inherited = r.flag("model_inherited");
  a.reasoning_effort = r.opt_text("reasoning_effort");
  a.reasoning_effort_by_task = r.opt_text("reasoning_effort_by_task");
  a.session_title = r.opt_text("session_title");
  a.permission_mode = r.pick<PermissionMode>("permission_mode");
  a.respond_to = r.pick<RespondTo>("respond_to");
  a.respond_to_allowlist = r.opt_all("respond_to_allowlist");
  a.allowed_respond_to = r.opt_all("allowed_respond_to");
  a.team_instructions = r.opt_text("team_instructions");
  a.relay_observer = r.flag("relay_observer");
  a.manager_from_broker = r.flag("manager_from_broker");
  a.exit_after_inactivity = r.u64("exit_after_inactivity");
  a.lazy_pool = r.flag("lazy_pool");
  // Runs before the missing check, so a mismatch between table and record throws even when
  // arguments are also missing.
  r.check_all_read();
  if (!r.missing.empty()) {
    // E.g. "the following required argument was not provided: private_key".
    return unexpected("the following required argument was not provided: " + r.missing);
  }
  return a;
}

namespace {

// Overwrites, in the process's argument vector, the values the parser found for the secret
// option (`args[i]` is `argv[i + 1]`). Done whether or not the parse succeeded, so the key leaves
// the process listing as early as possible.
void blank_in_argv(const std::vector<cli::ArgPosition>& positions, int argc, char** argv) {
  // Each position indexes args, which is argv shifted by one; an index at or past argc is skipped.
  for (const auto& p : positions) {
    if (p.index + 1 >= static_cast<std::size_t>(argc)) continue;
    char* arg = argv[p.index + 1];
    const std::size_t length = std::strlen(arg);
    // Replaces everything from offset to the end with 'x' and keeps the length. For example,
    // "--private-key=abc" at offset 14 becomes "--private-key=xxx". An offset past the end changes
    // nothing.
    if (p.offset <= length) std::memset(arg + p.offset, 'x', length - p.offset);
  }
}

}  // namespace

expected<CliArgs, cli::ParseStop> try_parse_cli_args(int argc, char** argv) {
  cli::Command command = CliArgs::command();
  // argc can be 0, in which case no argv[0] is passed.
  std::string program = cli::program_name(argc > 0 ? argv[0] : nullptr, kProgram);
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  auto matches = cli::parse(command, args, program);
  // The secret positions come from either the success or the error result, so a failed parse still
  // blanks the key in argv.
  blank_in_argv(matches ? matches->secret_values() : matches.error().secret_values, argc, argv);
  // The copied argument strings hold the key too, so they are wiped before any return.
  for (auto& a : args) cli::wipe(a);
  if (!matches) return unexpected(std::move(matches).error());
  auto parsed = CliArgs::from_arg_matches_mut(*matches);
  if (!parsed) {
    // A record-building failure is turned into a usage error for the same command and program
    // name.
    return unexpected(cli::ParseStop{cli::ParseStop::Kind::kError,
                                     cli::usage_error(command, program, parsed.error())});
  }
  return std::move(*parsed);
}

CliArgs parse_cli_args(int argc, char** argv) {
  auto parsed = try_parse_cli_args(argc, argv);
  // On success this returns the record; every stop goes to cli::finish.
  if (!parsed) cli::finish(parsed.error());
  return std::move(*parsed);
}

}  // namespace tavrel::config
