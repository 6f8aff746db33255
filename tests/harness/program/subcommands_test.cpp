// The one-shot subcommands as a user runs them: the built program against the ACP SDK test agent
// (tests/peers/acp_agent.mjs) and against the real Claude Code and Codex adapters, offline, with
// a temporary home and no credentials. Every run also checks that the adapter's process group is
// gone once the program has ended. Node and tests/peers/node_modules are required.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "run_program.hpp"
#include "support/paths.hpp"
#include "support/peers_installed.hpp"
#include "support/processes.hpp"
#include "support/temp_dir.hpp"
#include "support/tracked_agent.hpp"

namespace tavrel::test {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The killed group's members may take a moment to be torn down by the kernel, longer on a loaded
// machine.
constexpr auto kSubcommandsGroupEndBound = 20s;

// Only PATH is passed: run_program gives the child exactly the environment it is handed and
// nothing more. PATH is copied from the test's own environment, or set to "/usr/bin:/bin" when the
// test runs with none, so that anything the program or adapter starts by name can still be looked
// up.
std::vector<std::string> path_env() {
  const char* path = std::getenv("PATH");
  return {std::string("PATH=") + (path != nullptr ? path : "/usr/bin:/bin")};
}

// Runs `tavrel-acp SUBCOMMAND --agent-command AGENT ARGS...` and checks the group is gone.
Outcome run_with(const TrackedAgent& agent, std::string subcommand, std::vector<std::string> args,
                 std::vector<std::string> env = path_env()) {
  // The subcommand and the adapter command go before the caller's options. For example,
  // run_with(agent, "models", {"--json"}) runs "tavrel-acp models --agent-command <cmd> --json",
  // and run_program then puts the program's path in front as argv[0].
  args.insert(args.begin(), {std::move(subcommand), "--agent-command", agent.command()});
  auto outcome = run_program(std::move(args), std::move(env));
  // This is checked only after the program has exited. An empty pid means the tracked adapter was
  // never seen to start, so the group check that follows would have no process to speak of.
  EXPECT_TRUE(agent.pid().has_value()) << "the agent never started";
  // Every run, passing or failing, must leave no member of the adapter's group after the bound. A
  // failure here is only recorded, and the outcome is still returned, so callers go on to check
  // the status and both streams.
  EXPECT_TRUE(agent.group_ends_within(kSubcommandsGroupEndBound))
      << "the adapter's group outlived the program";
  return outcome;
}

// Line ends are stripped. A file that was never written gives an empty vector, because the stream
// fails and the loop never runs. That lets a run that sent no request compare cleanly against an
// empty list.
std::vector<std::string> lines_of(const fs::path& file) {
  std::vector<std::string> lines;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Ids are kept in the adapter's order, so comparisons also check order. A method without an "id"
// shows up as "<no id>" and makes the comparison fail visibly. A null "methods" value iterates as
// empty and gives no ids.
std::vector<std::string> method_ids(const json& methods) {
  std::vector<std::string> ids;
  for (const auto& m : methods) ids.push_back(m.value("id", "<no id>"));
  return ids;
}

TEST(Subcommands, AuthMethodsPrintsWhatTheAdapterAdvertises) {
  ASSERT_TRUE(peers_installed());
  auto agent = TrackedAgent::sdk_agent();
  auto text = run_with(agent, "auth-methods", {});
  EXPECT_EQ(text.status, 0) << text.err;
  // The text form prints only the id and the name, separated by a tab. The "URL elicitation"
  // description of peer-login appears only in the JSON form below.
  EXPECT_EQ(text.out, "peer-login\tLog in through the browser\npeer-key\tUse PEER_API_KEY\n");
  EXPECT_EQ(text.err, "");

  auto as_json = run_with(agent, "auth-methods", {"--json"});
  EXPECT_EQ(as_json.status, 0) << as_json.err;
  const json parsed = json::parse(as_json.out);
  EXPECT_EQ(parsed, (json{{"methods",
                           {{{"id", "peer-login"},
                             {"name", "Log in through the browser"},
                             {"description", "URL elicitation"}},
                            {{"id", "peer-key"}, {"name", "Use PEER_API_KEY"}}}}}));
  // The first 16 characters pin the layout: a brace, a newline, then a two-space indent. Compact
  // output would parse to the same value and still fail here.
  EXPECT_EQ(as_json.out.substr(0, 16), "{\n  \"methods\": [") << "pretty-printed";

  // In the caller's process group the adapter alone is killed, and reaped.
  auto inherited = run_with(agent, "auth-methods", {"--inherit-process-group"});
  EXPECT_EQ(inherited.status, 0) << inherited.err;
  // Nothing known about the recorded adapter pid once the program has returned is taken to mean
  // the adapter was killed and reaped, not left behind as a zombie.
  EXPECT_FALSE(process_state(*agent.pid()).has_value());

  // The initialize answer carries a null authMethods. This is treated like an empty list: a plain
  // sentence in text, an empty array in JSON, and status 0 rather than an error.
  auto none = TrackedAgent::sdk_agent({"--initialize", R"({"authMethods": null})"});
  auto none_text = run_with(none, "auth-methods", {});
  EXPECT_EQ(none_text.status, 0) << none_text.err;
  EXPECT_EQ(none_text.out, "No auth methods advertised.\n");
  auto none_json = run_with(none, "auth-methods", {"--json"});
  EXPECT_EQ(none_json.status, 0) << none_json.err;
  EXPECT_EQ(none_json.out, "{\n  \"methods\": []\n}\n");
}

TEST(Subcommands, LoginAdaptersGetOnlyOrdinarySystemVariables) {
  ASSERT_TRUE(peers_installed());
  auto env = path_env();
  // There are three kinds of variable: ordinary system ones (PATH, HOME), one the program has no
  // list entry for, and one of the harness's own tokens. The login subcommands must keep only the
  // first kind.
  env.insert(env.end(), {"HOME=/nonexistent-home", "UNLISTED_SETTING=1",
                         "TAVREL_KEELBROOK_GRANT_TOKEN=secret"});
  auto agent = TrackedAgent::sdk_agent();
  // Each entry is the subcommand followed by its options. front() is passed as the subcommand and
  // the rest as arguments.
  const std::vector<std::string> logins[] = {{"auth-methods"},
                                             {"authenticate", "--method-id", "peer-key"}};
  for (const auto& login : logins) {
    SCOPED_TRACE(login.front());
    auto outcome = run_with(agent, login.front(),
                            std::vector<std::string>(login.begin() + 1, login.end()), env);
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    // One tracked agent serves every run in this loop, so its environment names are read right
    // after each run, before the next one starts.
    const auto names = agent.environment_names();
    EXPECT_TRUE(names.count("PATH") && names.count("HOME"));
    EXPECT_FALSE(names.count("UNLISTED_SETTING") || names.count("TAVREL_KEELBROOK_GRANT_TOKEN"));
  }
  // `models` gives the adapter the harness's environment without the harness's secrets.
  auto outcome = run_with(agent, "models", {}, env);
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  const auto names = agent.environment_names();
  // Unlike the login subcommands, models keeps the unlisted variable and strips only the harness's
  // token.
  EXPECT_TRUE(names.count("UNLISTED_SETTING"));
  EXPECT_FALSE(names.count("TAVREL_KEELBROOK_GRANT_TOKEN"));
}

TEST(Subcommands, AuthenticateShowsTheSignInAddress) {
  ASSERT_TRUE(peers_installed());
  auto agent = TrackedAgent::sdk_agent();
  auto text = run_with(agent, "authenticate", {"--method-id", "peer-login"});
  EXPECT_EQ(text.status, 0) << text.err;
  // Text mode prints the address to open and the code to enter as two lines on standard output,
  // with nothing on standard error.
  EXPECT_EQ(text.out, "Open https://auth.example.com/device?state=abc\nEnter code WXYZ-1234\n");
  EXPECT_EQ(text.err, "");

  auto events = run_with(agent, "authenticate", {"--method-id", "peer-key", "--json-events"});
  EXPECT_EQ(events.status, 0) << events.err;
  EXPECT_EQ(events.out,
            "{\"type\":\"progress\",\"message\":\"Waiting for authorization\u2026\"}\n"
            "{\"type\":\"authorizationRequired\",\"url\":\"https://auth.example.com/"
            "device?state=abc\",\"userCode\":\"WXYZ-1234\"}\n");
}

TEST(Subcommands, LoginFailuresEndWithOneErrorLineAndStatusOne) {
  ASSERT_TRUE(peers_installed());
  struct Case {
    const char* name;
    std::vector<std::string> agent_args;
    // command holds the subcommand first, then its options. The loop splits it with front() and
    // begin() + 1.
    std::vector<std::string> command;  // subcommand and its options
    std::string err;
    std::vector<std::string> requests;  // what the adapter received
  };
  // This is the error text that a refusal by the test agent becomes once it passes through the
  // program. Each case appends the name of the refused method.
  const std::string refused = "Agent reported error (code -32603): Internal error: peer refused ";
  // The third case differs from peer-login only in letter case. Ids are compared exactly, so it is
  // refused after initialize and no authenticate request is ever sent.
  const Case cases[] = {
      {"auth-methods, initialize refused",
       {"--fail", "initialize"},
       {"auth-methods"},
       "error: agent initialize failed: " + refused + "initialize\n",
       {"initialize"}},
      {"authenticate, initialize refused",
       {"--fail", "initialize"},
       {"authenticate", "--method-id", "peer-login"},
       "error: agent initialize failed: " + refused + "initialize\n",
       {"initialize"}},
      {"authenticate, method not advertised (ids match byte for byte)",
       {},
       {"authenticate", "--method-id", "PEER-LOGIN"},
       "error: auth method 'PEER-LOGIN' is not advertised by this adapter\n",
       {"initialize"}},
      {"authenticate, login refused",
       {"--fail", "authenticate"},
       {"authenticate", "--method-id", "peer-login"},
       "error: authenticate failed: " + refused + "authenticate\n",
       {"initialize", "authenticate"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own record directory, so the request log holds only this case's requests.
    // "--record" goes after the case's own agent arguments.
    TempDir records("tavrel-records");
    auto args = c.agent_args;
    args.insert(args.end(), {"--record", (records / "requests").string()});
    auto agent = TrackedAgent::sdk_agent(args);
    std::vector<std::string> options(c.command.begin() + 1, c.command.end());
    auto outcome = run_with(agent, c.command.front(), options);
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.err, c.err);
    EXPECT_EQ(outcome.out, "");
    // The recorded methods show how far each exchange got. For example, a login refused by the
    // adapter logged both initialize and authenticate.
    EXPECT_EQ(lines_of(records / "requests"), c.requests);
  }

  // A program that cannot be started.
  const std::vector<std::string> unstartable[] = {
      {"auth-methods", "--agent-command", "/nonexistent/adapter"},
      {"authenticate", "--agent-command", "/nonexistent/adapter", "--method-id", "x"},
  };
  for (const auto& command : unstartable) {
    SCOPED_TRACE(command.front());
    // run_program is called directly because no tracked agent exists whose group could be checked.
    // The error carries the operating system's reason for the failed spawn.
    auto outcome = run_program(command, path_env());
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.err,
              "error: failed to spawn agent: IO error: /nonexistent/adapter: No such file or "
              "directory\n");
    EXPECT_EQ(outcome.out, "");
  }
}

// `models` against the SDK agent reshaped by `agent_args`: the text and the JSON output.
struct ModelsCase {
  const char* name;
  std::vector<std::string> agent_args;
  std::vector<std::string> options;
  std::string text;
  // This is compared as parsed JSON, so whitespace and key order play no part here. The layout is
  // checked separately through the output's prefix.
  json as_json;
  std::vector<std::string> requests;  // what the adapter received
};

// Each case runs twice against the same agent: once for text, once with "--json" added to the same
// options. The request record is compared only after the text run.
void expect_models(const ModelsCase& c) {
  SCOPED_TRACE(c.name);
  TempDir records("tavrel-records");
  auto args = c.agent_args;
  args.insert(args.end(), {"--record", (records / "requests").string()});
  auto agent = TrackedAgent::sdk_agent(args);
  auto text = run_with(agent, "models", c.options);
  EXPECT_EQ(text.status, 0) << text.err;
  EXPECT_EQ(text.err, "");
  EXPECT_EQ(text.out, c.text);
  EXPECT_EQ(lines_of(records / "requests"), c.requests);

  // "--json" goes after the case's options, for example {"--model", "m2", "--json"}.
  auto options = c.options;
  options.push_back("--json");
  auto as_json = run_with(agent, "models", options);
  EXPECT_EQ(as_json.status, 0) << as_json.err;
  // Parsing with exceptions off turns malformed output into a discarded value, which never equals
  // the expected JSON. Bad output then fails this comparison instead of throwing out of the test.
  EXPECT_EQ(json::parse(as_json.out, nullptr, false), c.as_json) << as_json.out;
  // "agent" is the first of the five keys in sorted order, so this prefix fails both when the
  // output is compact and when another key leads.
  EXPECT_EQ(as_json.out.substr(0, 15), "{\n  \"agent\": {\n") << "pretty-printed, keys sorted";
}

// These are the requests of a models run that asks for no switch: initialize, then session/new.
const std::vector<std::string> kOpened = {"initialize", "session/new"};

json agent_json(const char* name, const char* version) {
  return {{"name", name}, {"version", version}};
}

// The configuration options sit under "stable", and the model state is the whole "unstable" value.
// A null argument becomes a JSON null.
json models_json(json agent, json default_model, json unavailable, json options, json state) {
  return {{"agent", std::move(agent)},
          {"agentDefaultModel", std::move(default_model)},
          {"selectedModelUnavailable", std::move(unavailable)},
          {"stable", {{"configOptions", std::move(options)}}},
          {"unstable", std::move(state)}};
}

TEST(Subcommands, ModelsPrintsWhatTheSessionReports) {
  ASSERT_TRUE(peers_installed());
  // Fallbacks traced in the text output: "m2" has no name, so its id is shown and its empty
  // description is left out. The third entry has no id, so it shows "(id: ?)", and its numeric
  // description is not printed.
  const json state = {{"currentModelId", "m1"},
                      {"availableModels",
                       {{{"modelId", "m1"}, {"name", "Model One"}, {"description", "Fast"}},
                        {{"modelId", "m2"}, {"description", ""}},
                        {{"name", "Nameless"}, {"description", 7}}}}};
  // Only category "model" selectors are printed, so "mode" is left out of the text but kept in the
  // JSON. An option prefers displayName over value ("Sonnet (value: sonnet)", "opus (value:
  // opus)"). Missing fields print as "?".
  const json selectors = {
      {{"id", "model"},
       {"configId", "model"},
       {"name", "Model"},
       {"displayName", "Model"},
       {"category", "model"},
       {"type", "select"},
       {"currentValue", "sonnet"},
       {"options", {{{"value", "sonnet"}, {"displayName", "Sonnet"}}, {{"value", "opus"}}}}},
      {{"id", "mode"},
       {"category", "mode"},
       {"currentValue", "ask"},
       {"options", {{{"value", "ask"}}}}},
      {{"category", "model"}, {"options", {{{"displayName", "Odd"}}}}}};
  const json sdk_agent = agent_json("tavrel-test-sdk-agent", "1.0.0");
  // With neither agent name field, name and version both read "unknown", still behind a "v". An
  // availableModels of 5 prints "Current: (none)" and no Available list, while the JSON keeps the
  // raw 5. The default model is the model selector's currentValue, "sonnet". In the last case the
  // default drops the bracketed effort from "gpt-5[high]".
  const ModelsCase cases[] = {
      {"neither agentInfo nor serverInfo, no model information",
       {"--initialize", R"({"agentInfo": null})"},
       {},
       "Agent: unknown vunknown\n\nNo model information available from this agent.\n",
       models_json(agent_json("unknown", "unknown"), nullptr, nullptr, json::array(), nullptr),
       kOpened},
      {"an empty configOptions and no model state",
       {"--session", R"({"configOptions": []})"},
       {},
       "Agent: tavrel-test-sdk-agent v1.0.0\n\nNo model information available from this agent.\n",
       models_json(sdk_agent, nullptr, nullptr, json::array(), nullptr),
       kOpened},
      {"a model state alone",
       {"--session", json{{"models", state}}.dump()},
       {},
       "Agent: tavrel-test-sdk-agent v1.0.0\n\n"
       "Models (unstable SessionModelState):\n"
       "  Current: m1\n"
       "  Available:\n"
       "    - Model One (id: m1) \u2014 Fast\n"
       "    - m2 (id: m2)\n"
       "    - Nameless (id: ?)\n",
       models_json(sdk_agent, "m1", nullptr, json::array(), state),
       kOpened},
      {"model selectors among the configuration options, and a model state without a list",
       {"--session",
        json{{"configOptions", selectors}, {"models", {{"availableModels", 5}}}}.dump()},
       {},
       "Agent: tavrel-test-sdk-agent v1.0.0\n\n"
       "Models (stable configOptions):\n"
       "  Model (configId: model)\n"
       "    - Sonnet (value: sonnet)\n"
       "    - opus (value: opus)\n"
       "  ? (configId: ?)\n"
       "    - Odd (value: ?)\n"
       "Models (unstable SessionModelState):\n"
       "  Current: (none)\n",
       models_json(sdk_agent, "sonnet", nullptr, selectors,
                   {{"currentModelId", nullptr}, {"availableModels", 5}}),
       kOpened},
      // The display prefers serverInfo; the default model is worked out for the agentInfo name,
      // here the Codex adapter's, whose model ids carry the effort.
      {"serverInfo and agentInfo",
       {"--initialize",
        R"({"serverInfo": {"name": "A", "version": "2.0"},
            "agentInfo": {"name": "@agentclientprotocol/codex-acp", "version": "9"}})",
        "--session",
        R"({"models": {"currentModelId": "gpt-5[high]",
                       "availableModels": [{"modelId": "gpt-5[low]"}, {"modelId": "gpt-5[high]"}]}})"},
       {},
       "Agent: A v2.0\n\n"
       "Models (unstable SessionModelState):\n"
       "  Current: gpt-5[high]\n"
       "  Available:\n"
       "    - gpt-5[low] (id: gpt-5[low])\n"
       "    - gpt-5[high] (id: gpt-5[high])\n",
       models_json(agent_json("A", "2.0"), "gpt-5", nullptr, json::array(),
                   {{"currentModelId", "gpt-5[high]"},
                    {"availableModels",
                     json::array({{{"modelId", "gpt-5[low]"}}, {{"modelId", "gpt-5[high]"}}})}}),
       kOpened},
  };
  for (const auto& c : cases) expect_models(c);
}

TEST(Subcommands, ModelsSwitchesToARequestedModel) {
  ASSERT_TRUE(peers_installed());
  const json state = {{"currentModelId", "m1"},
                      {"availableModels", {{{"modelId", "m1"}}, {{"modelId", "m2"}}}}};
  const json sdk_agent = agent_json("tavrel-test-sdk-agent", "1.0.0");
  // The same selector shape describes both the session's state before a switch ("sonnet" current)
  // and the answer to the switch ("opus" current).
  auto selector = [](const char* current) {
    return json{{"configId", "model"},
                {"category", "model"},
                {"currentValue", current},
                {"options", {{{"value", "sonnet"}}, {{"value", "opus"}}}}};
  };
  // agentDefaultModel always reports the session's model before any switch ("m1", "sonnet"), while
  // the displayed current model follows the switch. A selector with no name prints its configId,
  // "model".
  const ModelsCase cases[] = {
      // Not offered: nothing is switched and the adapter's own current model is shown.
      {"a model the adapter does not offer",
       {"--session", json{{"models", state}}.dump()},
       {"--model", "m9"},
       "Agent: tavrel-test-sdk-agent v1.0.0\n\n"
       "Models (unstable SessionModelState):\n"
       "  Current: m1\n"
       "  Available:\n"
       "    - m1 (id: m1)\n"
       "    - m2 (id: m2)\n",
       models_json(sdk_agent, "m1", "m9", json::array(), state),
       kOpened},
      // "session/set_model" answered without a model state: the session's records the switch.
      {"a model of the model state",
       {"--session", json{{"models", state}}.dump()},
       {"--model", "m2"},
       "Agent: tavrel-test-sdk-agent v1.0.0\n\n"
       "Models (unstable SessionModelState):\n"
       "  Current: m2\n"
       "  Available:\n"
       "    - m1 (id: m1)\n"
       "    - m2 (id: m2)\n",
       models_json(sdk_agent, "m1", nullptr, json::array(),
                   {{"currentModelId", "m2"}, {"availableModels", state["availableModels"]}}),
       {"initialize", "session/new", "session/set_model"}},
      // A selector's switch, confirmed by the configuration options of the answer.
      {"a model of a configuration option",
       {"--session", json{{"configOptions", {selector("sonnet")}}}.dump(), "--set-config-option",
        json{{"configOptions", {selector("opus")}}}.dump()},
       {"--model", "opus"},
       "Agent: tavrel-test-sdk-agent v1.0.0\n\n"
       "Models (stable configOptions):\n"
       "  model (configId: model)\n"
       "    - sonnet (value: sonnet)\n"
       "    - opus (value: opus)\n",
       models_json(sdk_agent, "sonnet", nullptr, {selector("opus")}, nullptr),
       {"initialize", "session/new", "session/set_config_option"}},
  };
  for (const auto& c : cases) expect_models(c);
}

TEST(Subcommands, ModelsFailuresEndWithOneErrorLineAndStatusOne) {
  ASSERT_TRUE(peers_installed());
  // Both the session and the set_config_option answer use this selector, so after asking for
  // "opus" the answer still says "sonnet". The program then reports its own error with its own
  // code.
  const json selector = {{"configId", "model"},
                         {"category", "model"},
                         {"currentValue", "sonnet"},
                         {"options", {{{"value", "sonnet"}}, {{"value", "opus"}}}}};
  struct Case {
    const char* name;
    std::vector<std::string> agent_args;
    std::vector<std::string> options;
    std::string err;
    std::vector<std::string> requests;
  };
  const std::string refused = "Agent reported error (code -32603): Internal error: peer refused ";
  const Case cases[] = {
      {"initialize refused",
       {"--fail", "initialize"},
       {},
       "error: agent communication failed: " + refused + "initialize\n",
       {"initialize"}},
      {"session/new refused",
       {"--fail", "session/new"},
       {},
       "error: agent communication failed: " + refused + "session/new\n",
       kOpened},
      {"a switch the adapter does not confirm",
       {"--session", json{{"configOptions", {selector}}}.dump(), "--set-config-option",
        json{{"configOptions", {selector}}}.dump()},
       {"--model", "opus"},
       "error: agent communication failed: Agent reported error (code -32602): "
       "reasoning_effort_unavailable: The adapter did not confirm the selected model. Correct "
       "reasoning effort in the agent settings and send your message again\n",
       {"initialize", "session/new", "session/set_config_option"}},
      {"a switch the adapter refuses",
       {"--session", json{{"configOptions", {selector}}}.dump(), "--fail",
        "session/set_config_option"},
       {"--model", "opus"},
       "error: agent communication failed: " + refused + "session/set_config_option\n",
       {"initialize", "session/new", "session/set_config_option"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir records("tavrel-records");
    auto args = c.agent_args;
    args.insert(args.end(), {"--record", (records / "requests").string()});
    auto agent = TrackedAgent::sdk_agent(args);
    auto outcome = run_with(agent, "models", c.options);
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.err, c.err);
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(lines_of(records / "requests"), c.requests);
  }

  // The spawn failure of models ends with the same error line as the login subcommands.
  auto unstartable = run_program({"models", "--agent-command", "/nonexistent/adapter"}, path_env());
  EXPECT_EQ(unstartable.status, 1);
  EXPECT_EQ(unstartable.err,
            "error: failed to spawn agent: IO error: /nonexistent/adapter: No such file or "
            "directory\n");
  EXPECT_EQ(unstartable.out, "");
}

// The real adapters, offline: a temporary home, no credentials, telemetry off.
std::vector<std::string> offline_env(const TempDir& home) {
  // Each call builds a fresh environment from PATH alone. Both runs of one adapter get the same
  // temporary home, so the second run sees whatever the first one left there.
  auto env = path_env();
  env.push_back("HOME=" + home.path().string());
  env.push_back("CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1");
  env.push_back("DISABLE_TELEMETRY=1");
  return env;
}

// The command is the executable that the peers' package install links into node_modules/.bin,
// under the adapter's own name.
TrackedAgent real_adapter(const std::string& name) {
  return TrackedAgent({(peers_dir() / "node_modules" / ".bin" / name).string()}, name);
}

TEST(Subcommands, RealAdaptersListTheirLoginMethods) {
  ASSERT_TRUE(peers_installed());
  struct Adapter {
    const char* name;
    std::vector<std::string> ids;
  };
  const Adapter adapters[] = {
      {"claude-code-acp", {"claude-login"}},
      {"codex-acp", {"chatgpt", "codex-api-key", "openai-api-key"}},
  };
  for (const auto& adapter : adapters) {
    SCOPED_TRACE(adapter.name);
    TempDir home("tavrel-home");
    auto agent = real_adapter(adapter.name);
    auto text = run_with(agent, "auth-methods", {}, offline_env(home));
    EXPECT_EQ(text.status, 0) << text.err;
    // Each text line is split at its first tab, and the part before the tab is the id. A missing
    // tab stops the test, and an empty name after it is recorded as a failure. Names are otherwise
    // left unchecked because they belong to the adapter.
    std::vector<std::string> listed;
    std::istringstream lines(text.out);
    for (std::string line; std::getline(lines, line);) {
      const auto tab = line.find('\t');
      ASSERT_NE(tab, std::string::npos) << line;
      EXPECT_GT(line.size(), tab + 1) << "a name follows the id: " << line;
      listed.push_back(line.substr(0, tab));
    }
    EXPECT_EQ(listed, adapter.ids);

    auto as_json = run_with(agent, "auth-methods", {"--json"}, offline_env(home));
    EXPECT_EQ(as_json.status, 0) << as_json.err;
    // Parsing with exceptions off and asserting an object first lets malformed output fail as an
    // assertion with the output shown, instead of as an exception.
    const json parsed = json::parse(as_json.out, nullptr, false);
    ASSERT_TRUE(parsed.is_object()) << as_json.out;
    EXPECT_EQ(method_ids(parsed["methods"]), adapter.ids);
  }
}

TEST(Subcommands, ClaudeCodeAdapterListsItsModelsOffline) {
  ASSERT_TRUE(peers_installed());
  TempDir home("tavrel-home");
  auto agent = real_adapter("claude-code-acp");
  auto text = run_with(agent, "models", {}, offline_env(home));
  EXPECT_EQ(text.status, 0) << text.err;
  // rfind with position 0 is a prefix test: it returns 0 only when the output starts with the
  // agent line.
  EXPECT_EQ(text.out.rfind("Agent: @zed-industries/claude-code-acp v", 0), 0u) << text.out;
  EXPECT_NE(text.out.find("\n\nModels (unstable SessionModelState):\n  Current: "),
            std::string::npos)
      << text.out;
  EXPECT_NE(text.out.find("  Available:\n    - "), std::string::npos) << text.out;

  auto as_json = run_with(agent, "models", {"--json"}, offline_env(home));
  EXPECT_EQ(as_json.status, 0) << as_json.err;
  const json parsed = json::parse(as_json.out, nullptr, false);
  ASSERT_TRUE(parsed.is_object()) << as_json.out;
  EXPECT_EQ(parsed["agent"]["name"], "@zed-industries/claude-code-acp");
  const json& models = parsed["unstable"]["availableModels"];
  ASSERT_TRUE(models.is_array()) << as_json.out;
  EXPECT_FALSE(models.empty());
  // No model was requested, so the default model reported is simply the session's current model.
  EXPECT_EQ(parsed["agentDefaultModel"], parsed["unstable"]["currentModelId"]);
  // Only a --model request that the adapter does not offer fills this field, and none was given.
  EXPECT_TRUE(parsed["selectedModelUnavailable"].is_null());
}

}  // namespace
}  // namespace tavrel::test
