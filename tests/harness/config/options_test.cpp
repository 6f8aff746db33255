/*
 * Tests try_parse_cli_args: defaults, usage errors, number parsing, environment fallbacks,
 * aliases, help text and overwriting the private key in the argument vector. ParseRun owns the
 * strings and the pointer vector the parser receives, so tests can read argv afterwards to see
 * what was overwritten. The CliOptions fixture holds an EnvGuard, so each test starts with every
 * option variable unset and ends with the environment restored. A parse yields either CliArgs or a
 * cli::ParseStop carrying text and an exit code: 2 for usage errors and 0 for help.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "config/options.hpp"
#include "harness/config/env_guard.hpp"

namespace tavrel::config {
namespace {

// A fixed 64-character key. Tests check that it is absent from help and error text and that it is
// replaced in argv by 64 x's.
constexpr const char* kKey = "0000000000000000000000000000000000000000000000000000000000000001";

// Runs the parser on "tavrel-acp" followed by `args`, in a writable argument vector.
struct ParseRun {
  std::vector<std::string> storage;
  std::vector<char*> argv;
  // The member order matters. storage and argv are declared before result, so both are constructed
  // before parse() runs in result's initialiser.
  expected<CliArgs, cli::ParseStop> result;

  explicit ParseRun(std::vector<std::string> args) : storage(std::move(args)), result(parse()) {}

  expected<CliArgs, cli::ParseStop> parse() {
    // The program path becomes argv[0], so each test argument sits one index higher in argv.
    storage.insert(storage.begin(), "/usr/local/bin/tavrel-acp");
    for (auto& s : storage) argv.push_back(s.data());
    // A trailing null ends the vector as in a real argv, but argc counts only the strings.
    argv.push_back(nullptr);
    return try_parse_cli_args(static_cast<int>(storage.size()), argv.data());
  }
  // Exit code 2 marks a usage error. Help also stops the parse but with exit code 0, so it does
  // not count as one.
  bool usage_error() const { return !result && result.error().exit_code() == 2; }
  std::string text() const { return result ? "" : result.error().text; }
};

class CliOptions : public ::testing::Test {
 protected:
  test::EnvGuard env;
};

// Each row pairs the rendered parsed value with its default. The size checks below tie the 53 rows
// plus the key to the 54 options the command declares, so an option added without a row fails the
// test.
TEST_F(CliOptions, EveryFieldHoldsItsDefaultWithOnlyTheKeySet) {
  env.set("TAVREL_PRIVATE_KEY", kKey);
  ParseRun run({});
  ASSERT_TRUE(run.result) << run.text();
  const CliArgs& a = *run.result;
  EXPECT_EQ(a.private_key.expose(), kKey);

  // One row per field, in record order: the rendering of the parsed value and its default.
  auto opt = [](const auto& v) { return v ? std::string("present") : std::string("absent"); };
  auto b = [](bool v) { return std::string(v ? "true" : "false"); };
  auto join = [](const std::vector<std::string>& v) {
    std::string out = "[";
    for (const auto& s : v) out += s + ";";
    return out + "]";
  };
  std::vector<std::pair<std::string, std::string>> rows = {
      {a.relay_url, "ws://localhost:3000"},
      {opt(a.agent_owner), "absent"},
      {a.agent_command, "goose"},
      {join(a.agent_args), "[acp;]"},
      {a.mcp_command, ""},
      {opt(a.keelbrook_mcp_command), "absent"},
      {join(a.keelbrook_mcp_args), "[]"},
      {opt(a.idle_timeout), "absent"},
      {std::to_string(a.max_turn_duration), "7200"},
      {opt(a.turn_timeout), "absent"},
      {opt(a.system_prompt), "absent"},
      {opt(a.system_prompt_file), "absent"},
      {std::to_string(a.agents), "1"},
      {std::to_string(a.heartbeat_interval), "0"},
      {std::to_string(a.turn_liveness_secs), "10"},
      {opt(a.heartbeat_prompt), "absent"},
      {opt(a.heartbeat_prompt_file), "absent"},
      {opt(a.initial_message), "absent"},
      {std::string(display(a.subscribe)), "Mentions"},
      {opt(a.kinds), "absent"},
      {opt(a.channels), "absent"},
      {b(a.no_mention_filter), "false"},
      {a.config.string(), "./tavrel-acp.toml"},
      {std::string(display(a.dedup)), "Queue"},
      {std::string(display(a.multiple_event_handling)), "Steer"},
      {b(a.no_ignore_self), "false"},
      {std::to_string(a.context_message_limit), "12"},
      {b(a.no_workspace_pulse), "false"},
      {std::to_string(a.max_turns_per_session), "0"},
      {b(a.no_presence), "false"},
      {b(a.no_typing), "false"},
      {b(a.memory), "true"},
      {b(a.no_memory), "false"},
      {b(a.no_base_prompt), "false"},
      {opt(a.base_prompt_file), "absent"},
      {opt(a.locale), "absent"},
      {opt(a.time_zone), "absent"},
      {opt(a.date_format), "absent"},
      {opt(a.time_format), "absent"},
      {opt(a.model), "absent"},
      {b(a.model_inherited), "false"},
      {opt(a.reasoning_effort), "absent"},
      {opt(a.reasoning_effort_by_task), "absent"},
      {opt(a.session_title), "absent"},
      {std::string(value_name(a.permission_mode)), "dont-ask"},
      {std::string(value_name(a.respond_to)), "owner-only"},
      {opt(a.respond_to_allowlist), "absent"},
      {opt(a.allowed_respond_to), "absent"},
      {opt(a.team_instructions), "absent"},
      {b(a.relay_observer), "false"},
      {b(a.manager_from_broker), "false"},
      {std::to_string(a.exit_after_inactivity), "0"},
      {b(a.lazy_pool), "false"},
  };
  ASSERT_EQ(rows.size() + 1, 54u);  // plus the private key
  ASSERT_EQ(CliArgs::command().options.size(), 54u);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].first, rows[i].second) << "row " << i;
  }
}

// The rows cover several kinds of refusal. Ranges: --agents must be 1 to 32, the context limit at
// most 100, and 4294967296 (2^32) overflows a kind. Other rows cover repeated single-use options,
// repeated flags, conflicts that also apply when one side comes from the environment, and
// case-sensitive enum values. Boolean environment values must be exactly "true" or "false", and
// some options refuse empty values. Unknown options, positionals, abbreviations and invalid UTF-8
// are refused too.
TEST_F(CliOptions, UsageErrorsExitWithStatusTwo) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> env;
    std::string mentions;  // a text the message must contain
  } cases[] = {
      {{"--agents", "0"}, {}, "--agents"},
      {{"--agents", "33"}, {}, "33"},
      {{"--context-message-limit", "101"}, {}, "--context-message-limit"},
      {{"--kinds", "4294967296"}, {}, "4294967296"},
      {{"--relay-url", "a", "--relay-url", "b"}, {}, "cannot be used multiple times"},
      {{"--no-typing", "--no-typing"}, {}, "--no-typing"},
      {{"--agent-args", "-y"}, {}, "--agent-args"},
      {{"--keelbrook-mcp-args", "x"}, {}, "--keelbrook-mcp-command"},
      {{"--memory", "--no-memory"}, {}, "cannot be used with"},
      {{"--no-memory"}, {{"TAVREL_ACP_MEMORY", "true"}}, "cannot be used with"},
      {{"--system-prompt", "x", "--system-prompt-file", "f"}, {}, "--system-prompt-file"},
      {{"--heartbeat-prompt=x"}, {{"TAVREL_ACP_HEARTBEAT_PROMPT_FILE", "f"}}, "--heartbeat-prompt"},
      {{"--no-base-prompt", "--base-prompt-file", "f"}, {}, "--base-prompt-file"},
      {{"--respond-to", "Anyone"}, {}, "owner-only, allowlist, anyone, nobody"},
      {{"--permission-mode", "DontAsk"}, {}, "default, accept-edits, dont-ask, plan"},
      {{}, {{"TAVREL_ACP_NO_TYPING", "1"}}, "true, false"},
      {{}, {{"TAVREL_ACP_NO_TYPING", "yes"}}, "--no-typing"},
      {{}, {{"TAVREL_ACP_LAZY_POOL", ""}}, "--lazy-pool"},
      {{}, {{"TAVREL_ACP_AGENTS", ""}}, "--agents"},
      {{}, {{"TAVREL_ACP_CONFIG", ""}}, "--config"},
      {{}, {{"TAVREL_ACP_SUBSCRIBE", ""}}, "--subscribe"},
      {{}, {{"TAVREL_ACP_KINDS", "9,x"}}, "--kinds"},
      {{"--config="}, {}, "--config"},
      {{"--unknown"}, {}, "'--unknown'"},
      {{"positional"}, {}, "'positional'"},
      {{"-x"}, {}, "'-x'"},
      {{"--relay-url"}, {}, "--relay-url"},
      {{"--lazy-pool=true"}, {}, "--lazy-pool"},
      {{"--relay"}, {}, "'--relay'"},  // no abbreviations
      {{"--model", "\xff"}, {}, "UTF-8"},
  };
  for (const auto& c : cases) {
    // A per-row guard restores each row's variables at the end of the iteration, so one row's
    // environment never reaches the next.
    test::EnvGuard local;
    local.set("TAVREL_PRIVATE_KEY", kKey);
    for (const auto& [name, value] : c.env) local.set(name, value);
    ParseRun run(c.args);
    ASSERT_TRUE(run.usage_error()) << c.mentions;
    EXPECT_NE(run.text().find(c.mentions), std::string::npos) << run.text();
    // Every usage error starts with "error: " and carries the usage line, whatever the cause.
    EXPECT_EQ(run.text().rfind("error: ", 0), 0u) << run.text();
    EXPECT_NE(run.text().find("Usage: tavrel-acp [OPTIONS] --private-key <PRIVATE_KEY>"),
              std::string::npos);
  }
}

// Leading zeros never count against a number's size; the ranges apply to the value.
TEST_F(CliOptions, NumbersAcceptAnyRunOfLeadingZeros) {
  env.set("TAVREL_PRIVATE_KEY", kKey);
  const std::string zeros(40, '0');
  {
    // The environment path accepts leading zeros the same way, with 100 at the top of the context
    // limit's range.
    env.set("TAVREL_ACP_CONTEXT_MESSAGE_LIMIT", zeros + "100");
    ParseRun run({"--agents", "0000000000000000000004", "--kinds", zeros + "9," + zeros + "0",
                  "--max-turn-duration", zeros + "18446744073709551615"});
    ASSERT_TRUE(run.result) << run.text();
    EXPECT_EQ(run.result->agents, 4u);
    EXPECT_EQ(run.result->kinds, (std::vector<std::uint32_t>{9, 0}));
    EXPECT_EQ(run.result->max_turn_duration, UINT64_MAX);
    EXPECT_EQ(run.result->context_message_limit, 100u);
    // The variable is unset so the refused rows below see only their own arguments.
    env.unset("TAVREL_ACP_CONTEXT_MESSAGE_LIMIT");
  }
  struct Case {
    std::vector<std::string> args;
    std::string mentions;
  } refused[] = {
      {{"--agents", zeros + "33"}, "33 is not in 1..=32"},
      {{"--agents", zeros}, "0 is not in 1..=32"},
      {{"--max-turn-duration", zeros + "18446744073709551616"}, "number too large"},
      {{"--agents", zeros + "+4"}, "invalid digit"},
  };
  for (const auto& c : refused) {
    ParseRun run(c.args);
    ASSERT_TRUE(run.usage_error()) << c.mentions;
    EXPECT_NE(run.text().find(c.mentions), std::string::npos) << run.text();
  }
}

TEST_F(CliOptions, MissingKeyIsTheRequiredArgumentError) {
  // The fixture left the key unset, so the parse stops on the missing required argument rather
  // than on --agents.
  ParseRun run({"--agents", "2"});
  ASSERT_TRUE(run.usage_error());
  EXPECT_NE(run.text().find("the following required arguments were not provided:\n  "
                            "--private-key <PRIVATE_KEY>"),
            std::string::npos);
}

TEST_F(CliOptions, ValuesFromCommandLineAndEnvironment) {
  env.set("TAVREL_PRIVATE_KEY", kKey);
  {
    env.set("TAVREL_ACP_AGENT_ARGS", "ignored");
    // Repeated --agent-args and --kinds accumulate, and each value is split on commas. The
    // command-line value replaces the environment value entirely. --agents=32 sits at the upper
    // bound.
    ParseRun run({"--agent-args", "a,b", "--agent-args", "c", "--agents=32", "--kinds", "9,7",
                  "--context-message-limit", "100", "--turn-timeout", "30", "--kinds", "70000"});
    ASSERT_TRUE(run.result) << run.text();
    EXPECT_EQ(run.result->agent_args, (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(run.result->agents, 32u);
    EXPECT_EQ(run.result->kinds, (std::vector<std::uint32_t>{9, 7, 70000}));
    EXPECT_EQ(run.result->context_message_limit, 100u);
    EXPECT_EQ(run.result->turn_timeout, 30u);
    // An option given nowhere stays empty rather than taking a zero.
    EXPECT_EQ(run.result->idle_timeout, std::nullopt);
    env.unset("TAVREL_ACP_AGENT_ARGS");
  }
  {
    // From the environment a list is split on commas, and "-y" is accepted there even though it is
    // refused as a separate command-line argument.
    env.set("TAVREL_ACP_AGENT_ARGS", "-y,server");
    env.set("TAVREL_ACP_NO_TYPING", "true");
    env.set("TAVREL_ACP_MEMORY", "false");
    // An empty model value is accepted as an empty string.
    env.set("TAVREL_ACP_MODEL", "");
    // An empty channel value gives a list with one empty item, not an empty list.
    env.set("TAVREL_ACP_CHANNELS", "");
    // The test shows this variable supplies reasoning_effort.
    env.set("TAVREL_AGENT_THINKING_EFFORT", "high");
    ParseRun run({"--context-message-limit", "0", "--respond-to", "anyone", "--permission-mode",
                  "dontAsk", "--model-inherited"});
    ASSERT_TRUE(run.result) << run.text();
    EXPECT_EQ(run.result->agent_args, (std::vector<std::string>{"-y", "server"}));
    EXPECT_TRUE(run.result->no_typing);
    EXPECT_FALSE(run.result->memory);
    EXPECT_EQ(run.result->model, "");
    EXPECT_EQ(run.result->channels, std::vector<std::string>{""});
    EXPECT_EQ(run.result->reasoning_effort, "high");
    EXPECT_EQ(run.result->context_message_limit, 0u);
    EXPECT_EQ(run.result->respond_to, RespondTo::Anyone);
    EXPECT_EQ(run.result->permission_mode, PermissionMode::DontAsk);
    EXPECT_TRUE(run.result->model_inherited);
  }
}

TEST_F(CliOptions, HyphenValuesAndAliases) {
  env.set("TAVREL_PRIVATE_KEY", kKey);
  // The "=" form lets a value that starts with a hyphen through, where "--agent-args -y" was
  // refused.
  ParseRun eq({"--agent-args=-y", "--system-prompt=-x"});
  ASSERT_TRUE(eq.result) << eq.text();
  EXPECT_EQ(eq.result->agent_args, std::vector<std::string>{"-y"});
  EXPECT_EQ(eq.result->system_prompt, "-x");

  // Unlike --agent-args, this option takes "-y" even as a separate argument. It is also accepted
  // before the command it depends on.
  ParseRun mcp({"--keelbrook-mcp-args", "-y", "--keelbrook-mcp-command", "srv"});
  ASSERT_TRUE(mcp.result) << mcp.text();
  EXPECT_EQ(mcp.result->keelbrook_mcp_args, std::vector<std::string>{"-y"});
  EXPECT_EQ(mcp.result->keelbrook_mcp_command, "srv");

  // The kebab-case and camelCase spellings both map to the same mode.
  for (const char* name : {"dont-ask", "dontAsk"}) {
    ParseRun run({"--permission-mode", name});
    ASSERT_TRUE(run.result) << name;
    EXPECT_EQ(run.result->permission_mode, PermissionMode::DontAsk);
  }
  ParseRun accept({"--permission-mode", "acceptEdits"});
  ASSERT_TRUE(accept.result);
  EXPECT_EQ(accept.result->permission_mode, PermissionMode::AcceptEdits);
  ParseRun owner(
      {"--multiple-event-handling", "owner-interrupt", "--dedup", "drop", "--subscribe", "config"});
  ASSERT_TRUE(owner.result);
  EXPECT_EQ(owner.result->multiple_event_handling, MultipleEventHandling::OwnerInterrupt);
  EXPECT_EQ(owner.result->dedup, DedupMode::Drop);
  EXPECT_EQ(owner.result->subscribe, SubscribeMode::Config);
}

TEST_F(CliOptions, HelpExitsZeroAndNeverShowsTheKey) {
  env.set("TAVREL_PRIVATE_KEY", kKey);
  env.set("TAVREL_RELAY_URL", "wss://relay.test");
  // Help wins wherever the flag appears, even with an unknown option after it, and it exits with
  // 0. The key's variable name is shown but never its value, while other variables show their
  // current value. --turn-timeout is hidden from help.
  for (const char* flag : {"-h", "--help"}) {
    ParseRun run({"--agents", "3", flag, "--bogus"});
    ASSERT_FALSE(run.result);
    EXPECT_EQ(run.result.error().exit_code(), 0);
    const std::string& help = run.text();
    EXPECT_EQ(help.find(kKey), std::string::npos);
    EXPECT_NE(help.find("[env: TAVREL_PRIVATE_KEY]"), std::string::npos);
    EXPECT_NE(help.find("[env: TAVREL_RELAY_URL=wss://relay.test]"), std::string::npos);
    EXPECT_NE(help.find("ACP harness that bridges Tavrel events to AI agents"), std::string::npos);
    EXPECT_EQ(help.find("--turn-timeout"), std::string::npos);
    EXPECT_NE(help.find("--respond-to-allowlist <RESPOND_TO_ALLOWLIST>"), std::string::npos);
  }
  // long_help is kept for the long descriptions checked after the loop.
  ParseRun long_help({"--help"});
  // Help shows a default wherever an option has one: `--memory` is the one flag with a default.
  for (const char* flag : {"-h", "--help"}) {
    ParseRun run({flag});
    const std::string help = run.text();
    // Takes the help text from an option's line, indented six spaces, up to the next option's
    // line. It returns empty when the option is missing, so the first check below would then fail.
    auto section = [&](const std::string& option, const std::string& next) {
      auto from = help.find("      " + option + "\n");
      auto to = help.find("      " + next, from);
      return from == std::string::npos ? std::string() : help.substr(from, to - from);
    };
    EXPECT_NE(section("--memory", "--no-memory").find("[default: true]"), std::string::npos);
    EXPECT_EQ(section("--no-memory", "--no-base-prompt").find("[default:"), std::string::npos);
    // Other flags show no default, so the --memory default is the only one in this stretch.
    EXPECT_EQ(section("--no-typing", "--memory").find("[default:"), std::string::npos);
  }
  EXPECT_NE(
      long_help.text().find("Memory injection is on by default; set this flag/env var to opt out."),
      std::string::npos);
  EXPECT_NE(long_help.text().find(
                "- dont-ask: Never prompt; reject anything that would require permission"),
            std::string::npos);
}

TEST_F(CliOptions, KeyTextIsOverwrittenInTheArgumentVector) {
  // A separate copy of the key, used to search error text and as a second occurrence.
  const std::string other(kKey);
  ParseRun separate({"--agents", "2", "--private-key", kKey});
  ASSERT_TRUE(separate.result) << separate.text();
  EXPECT_EQ(separate.result->private_key.expose(), kKey);
  // The key is replaced by the same number of x's: argv[3] holds the option and argv[4] its value.
  // The arguments before it are untouched.
  EXPECT_EQ(std::string(separate.argv[4]), std::string(64, 'x'));
  EXPECT_EQ(std::string(separate.argv[3]), "--private-key");
  EXPECT_EQ(std::string(separate.argv[2]), "2");

  ParseRun joined({std::string("--private-key=") + kKey});
  ASSERT_TRUE(joined.result);
  // In the joined form only the value part after "=" is overwritten.
  EXPECT_EQ(std::string(joined.argv[1]), "--private-key=" + std::string(64, 'x'));

  // Also when the parse fails, after the key or before it, and for every occurrence.
  ParseRun failing({"--private-key", kKey, "--agents", "0"});
  ASSERT_TRUE(failing.usage_error());
  // The key is overwritten even when the parse fails after reading it, and it never appears in the
  // error text.
  EXPECT_EQ(std::string(failing.argv[2]), std::string(64, 'x'));
  EXPECT_EQ(failing.text().find(other), std::string::npos);
  ParseRun failing_first({"--bogus", "--private-key", kKey, "--private-key=" + other});
  ASSERT_TRUE(failing_first.usage_error());
  // The key is overwritten even when the parse fails before reaching the key, and both occurrences
  // are replaced.
  EXPECT_EQ(std::string(failing_first.argv[3]), std::string(64, 'x'));
  EXPECT_EQ(std::string(failing_first.argv[4]), "--private-key=" + std::string(64, 'x'));
}

// Only what the parser took as the key's value is overwritten: the same text as the value of
// another option stays as it is.
TEST_F(CliOptions, KeyWipeFollowsTheParsersReading) {
  env.set("TAVREL_PRIVATE_KEY", kKey);
  // The key comes from the environment here, and the "--private-key=" text is read as the value of
  // --keelbrook-mcp-args.
  ParseRun run({"--keelbrook-mcp-command", "x", "--keelbrook-mcp-args", "--private-key=abc"});
  ASSERT_TRUE(run.result) << run.text();
  EXPECT_EQ(run.result->keelbrook_mcp_args, std::vector<std::string>{"--private-key=abc"});
  // argv[4] holds that value, which is left as written.
  EXPECT_EQ(std::string(run.argv[4]), "--private-key=abc");
}

}  // namespace
}  // namespace tavrel::config
