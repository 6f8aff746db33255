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
#include "support/processes.hpp"
#include "support/temp_dir.hpp"
#include "support/tracked_agent.hpp"

namespace tavrel::test {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The killed group's members may take a moment to be torn down by the kernel.
constexpr auto kGroupEndBound = 5000ms;

bool peers_installed() {
  if (fs::exists(peers_dir() / "node_modules" / "@agentclientprotocol" / "sdk")) return true;
  ADD_FAILURE() << "tests/peers/node_modules is missing: run `npm ci` in tests/peers "
                   "(scripts/install-deps.sh does it)";
  return false;
}

std::vector<std::string> path_env() {
  const char* path = std::getenv("PATH");
  return {std::string("PATH=") + (path != nullptr ? path : "/usr/bin:/bin")};
}

// Runs `tavrel-acp SUBCOMMAND --agent-command AGENT ARGS...` and checks the group is gone.
Outcome run_with(const TrackedAgent& agent, std::string subcommand, std::vector<std::string> args,
                 std::vector<std::string> env = path_env()) {
  args.insert(args.begin(), {std::move(subcommand), "--agent-command", agent.command()});
  auto outcome = run_program(std::move(args), std::move(env));
  EXPECT_TRUE(agent.pid().has_value()) << "the agent never started";
  EXPECT_TRUE(agent.group_ends_within(kGroupEndBound))
      << "the adapter's group outlived the program";
  return outcome;
}

std::vector<std::string> lines_of(const fs::path& file) {
  std::vector<std::string> lines;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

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
  EXPECT_EQ(as_json.out.substr(0, 16), "{\n  \"methods\": [") << "pretty-printed";

  // In the caller's process group the adapter alone is killed, and reaped.
  auto inherited = run_with(agent, "auth-methods", {"--inherit-process-group"});
  EXPECT_EQ(inherited.status, 0) << inherited.err;
  EXPECT_FALSE(process_state(*agent.pid()).has_value());

  auto none = TrackedAgent::sdk_agent({"--initialize", R"({"authMethods": null})"});
  auto none_text = run_with(none, "auth-methods", {});
  EXPECT_EQ(none_text.status, 0) << none_text.err;
  EXPECT_EQ(none_text.out, "No auth methods advertised.\n");
  auto none_json = run_with(none, "auth-methods", {"--json"});
  EXPECT_EQ(none_json.status, 0) << none_json.err;
  EXPECT_EQ(none_json.out, "{\n  \"methods\": []\n}\n");
}

TEST(Subcommands, AuthenticateShowsTheSignInAddress) {
  ASSERT_TRUE(peers_installed());
  auto agent = TrackedAgent::sdk_agent();
  auto text = run_with(agent, "authenticate", {"--method-id", "peer-login"});
  EXPECT_EQ(text.status, 0) << text.err;
  EXPECT_EQ(text.out, "Open https://auth.example.com/device?state=abc\nEnter code WXYZ-1234\n");
  EXPECT_EQ(text.err, "");

  auto events = run_with(agent, "authenticate", {"--method-id", "peer-key", "--json-events"});
  EXPECT_EQ(events.status, 0) << events.err;
  EXPECT_EQ(events.out,
            "{\"type\":\"progress\",\"message\":\"Waiting for authorization\u2026\"}\n"
            "{\"type\":\"authorizationRequired\",\"url\":\"https://auth.example.com/"
            "device?state=abc\",\"userCode\":\"WXYZ-1234\"}\n");
}

TEST(Subcommands, FailuresEndWithOneErrorLineAndStatusOne) {
  ASSERT_TRUE(peers_installed());
  struct Case {
    const char* name;
    std::vector<std::string> agent_args;
    std::vector<std::string> command;  // subcommand and its options
    std::string err;
    std::vector<std::string> requests;  // what the adapter received
  };
  const std::string refused = "Agent reported error (code -32603): Internal error: peer refused ";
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
    TempDir records("tavrel-records");
    auto args = c.agent_args;
    args.insert(args.end(), {"--record", (records / "requests").string()});
    auto agent = TrackedAgent::sdk_agent(args);
    std::vector<std::string> options(c.command.begin() + 1, c.command.end());
    auto outcome = run_with(agent, c.command.front(), options);
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.err, c.err);
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(lines_of(records / "requests"), c.requests);
  }

  // A program that cannot be started.
  const std::vector<std::string> unstartable[] = {
      {"auth-methods", "--agent-command", "/nonexistent/adapter"},
      {"authenticate", "--agent-command", "/nonexistent/adapter", "--method-id", "x"},
  };
  for (const auto& command : unstartable) {
    SCOPED_TRACE(command.front());
    auto outcome = run_program(command, path_env());
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.err, "error: failed to spawn agent: IO error: No such file or directory\n");
    EXPECT_EQ(outcome.out, "");
  }
}

// The real adapters, offline: a temporary home, no credentials, telemetry off.
std::vector<std::string> offline_env(const TempDir& home) {
  auto env = path_env();
  env.push_back("HOME=" + home.path().string());
  env.push_back("CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1");
  env.push_back("DISABLE_TELEMETRY=1");
  return env;
}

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
    const json parsed = json::parse(as_json.out, nullptr, false);
    ASSERT_TRUE(parsed.is_object()) << as_json.out;
    EXPECT_EQ(method_ids(parsed["methods"]), adapter.ids);
  }
}

}  // namespace
}  // namespace tavrel::test
