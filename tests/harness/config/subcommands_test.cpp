/*
 * Tests how helper subcommands are recognised and the three argument parsers behind them.
 * helper_subcommand looks only at the first argument for an exact name, and helper_arguments
 * removes that word so the rest can be given to the try_parse_from of ModelsArgs, AuthMethodsArgs
 * or AuthenticateArgs. Agent options come from flags, which take precedence over TAVREL_ACP_*
 * environment values, which in turn take precedence over the defaults. Usage errors and help both
 * come back as a ParseStop with display text and an exit code.
 */
#include <gtest/gtest.h>

#include "config/subcommands.hpp"
#include "harness/config/env_guard.hpp"

namespace tavrel::config {
namespace {

using Strings = std::vector<std::string>;

// Puts a program name in front and builds a char* argv from the strings. args is taken by value,
// so the data() pointers stay valid for the call.
std::optional<HelperSubcommand> recognise(Strings args) {
  args.insert(args.begin(), "tavrel-acp");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  return helper_subcommand(static_cast<int>(argv.size()), argv.data());
}

// Matching is exact and case-sensitive, and looks at the first argument only: a prefix, a trailing
// space or the name placed after a flag is not recognised, and an empty list has no first word.
TEST(HelperSubcommands, RecognisedOnlyAsTheExactFirstWord) {
  EXPECT_EQ(recognise({"models"}), HelperSubcommand::Models);
  EXPECT_EQ(recognise({"auth-methods", "--json"}), HelperSubcommand::AuthMethods);
  EXPECT_EQ(recognise({"authenticate"}), HelperSubcommand::Authenticate);
  for (const Strings& args : {Strings{}, Strings{"Models"}, Strings{"--json", "models"},
                              Strings{"model"}, Strings{"models "}, Strings{"auth"}}) {
    EXPECT_FALSE(recognise(args)) << (args.empty() ? "" : args.front());
  }
  std::string a0 = "/opt/tavrel-acp", a1 = "models", a2 = "--json";
  char* argv[] = {a0.data(), a1.data(), a2.data()};
  // Keeps the program path and removes only the subcommand word, so /opt/tavrel-acp models --json
  // becomes /opt/tavrel-acp --json.
  EXPECT_EQ(helper_arguments(3, argv), (Strings{"/opt/tavrel-acp", "--json"}));
}

TEST(HelperSubcommands, ModelsDefaultsAndAgentOptions) {
  test::EnvGuard env;
  auto plain = ModelsArgs::try_parse_from({"tavrel-acp"});
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->agent.agent_command, "goose");
  EXPECT_EQ(plain->agent.agent_args, Strings{"acp"});
  EXPECT_FALSE(plain->json);
  EXPECT_FALSE(plain->model);
  EXPECT_FALSE(plain->inherit_process_group);

  // Repeated --agent-args values add up, and each value is split on commas, so "a,b" then "c"
  // gives a, b, c.
  auto lists = ModelsArgs::try_parse_from({"tavrel-acp", "--agent-args", "a,b", "--agent-args", "c",
                                           "--json", "--model", "m1", "--inherit-process-group"});
  ASSERT_TRUE(lists);
  EXPECT_EQ(lists->agent.agent_args, (Strings{"a", "b", "c"}));
  EXPECT_TRUE(lists->json);
  EXPECT_EQ(lists->model, "m1");
  EXPECT_TRUE(lists->inherit_process_group);

  // The environment value is split on commas in the same way, and an explicit --agent-args
  // replaces it instead of adding to it.
  env.set("TAVREL_ACP_AGENT_ARGS", "acp,--verbose");
  env.set("TAVREL_ACP_AGENT_COMMAND", "codex-acp");
  auto from_env = AuthMethodsArgs::try_parse_from({"tavrel-acp"});
  ASSERT_TRUE(from_env);
  EXPECT_EQ(from_env->agent.agent_command, "codex-acp");
  EXPECT_EQ(from_env->agent.agent_args, (Strings{"acp", "--verbose"}));
  auto overridden = AuthMethodsArgs::try_parse_from({"tavrel-acp", "--agent-args", "x"});
  ASSERT_TRUE(overridden);
  EXPECT_EQ(overridden->agent.agent_args, Strings{"x"});

  auto empty_arg = ModelsArgs::try_parse_from({"tavrel-acp", "--agent-args="});
  ASSERT_TRUE(empty_arg);
  EXPECT_EQ(empty_arg->agent.agent_args, Strings{""});  // kept as written
}

TEST(HelperSubcommands, AuthenticateNeedsAMethod) {
  test::EnvGuard env;
  auto ok = AuthenticateArgs::try_parse_from(
      {"tavrel-acp", "--agent-command", "codex-acp", "--method-id", "chatgpt", "--json-events"});
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->method_id, "chatgpt");
  EXPECT_TRUE(ok->json_events);
  EXPECT_FALSE(ok->inherit_process_group);

  auto missing = AuthenticateArgs::try_parse_from({"tavrel-acp", "--agent-command", "codex-acp"});
  ASSERT_FALSE(missing);
  // A missing required option is a usage error with exit code 2, and the text names the option
  // with its placeholder.
  EXPECT_EQ(missing.error().exit_code(), 2);
  EXPECT_NE(missing.error().text.find("--method-id <METHOD_ID>"), std::string::npos);
}

// An unexpected extra word, an option from another subcommand, a value given to a boolean flag, a
// repeated flag, a missing option value and an unknown option all stop with exit code 2 and the
// usage line.
TEST(HelperSubcommands, UsageErrorsAndHelp) {
  test::EnvGuard env;
  struct Case {
    int which;  // 0 models, 1 auth-methods, 2 authenticate
    Strings args;
  } errors[] = {
      {0, {"tavrel-acp", "models"}},  // a second word is an unexpected argument
      {1, {"tavrel-acp", "--model", "x"}},
      {0, {"tavrel-acp", "--json=true"}},
      {0, {"tavrel-acp", "--json", "--json"}},
      {2, {"tavrel-acp", "--method-id"}},
      {0, {"tavrel-acp", "--private-key", "k"}},
  };
  auto stop = [](int which, const Strings& args) -> std::optional<cli::ParseStop> {
    if (which == 0) {
      auto r = ModelsArgs::try_parse_from(args);
      return r ? std::nullopt : std::optional(r.error());
    }
    if (which == 1) {
      auto r = AuthMethodsArgs::try_parse_from(args);
      return r ? std::nullopt : std::optional(r.error());
    }
    auto r = AuthenticateArgs::try_parse_from(args);
    return r ? std::nullopt : std::optional(r.error());
  };
  for (const auto& c : errors) {
    auto s = stop(c.which, c.args);
    ASSERT_TRUE(s) << c.args.back();
    EXPECT_EQ(s->exit_code(), 2);
    EXPECT_NE(s->text.find("Usage: tavrel-acp [OPTIONS]"), std::string::npos);
  }

  // --help is also a ParseStop, but with exit code 0. The authenticate help leaves out
  // --inherit-process-group even though the parsed struct has that field.
  auto help = stop(2, {"/usr/bin/tavrel-acp", "--help"});
  ASSERT_TRUE(help);
  EXPECT_EQ(help->exit_code(), 0);
  EXPECT_NE(help->text.find("Start an adapter-owned ACP authentication flow"), std::string::npos);
  EXPECT_EQ(help->text.find("--inherit-process-group"), std::string::npos);
  EXPECT_NE(
      help->text.find(R"(Agent binary to spawn (e.g. "goose", "claude-agent-acp", "codex-acp"))"),
      std::string::npos);
  auto models_help = stop(0, {"tavrel-acp", "--help"});
  ASSERT_TRUE(models_help);
  EXPECT_NE(models_help->text.find("CLI args for `tavrel-acp models` — query available models from "
                                   "an agent.\n\nThis is a standalone"),
            std::string::npos);
}

}  // namespace
}  // namespace tavrel::config
