// The agent client against real peers: an agent built on the reference ACP SDK (its own request
// validation included) and the real Claude Code and Codex adapters, run offline. Node and
// tests/peers/node_modules are required: without them these tests fail.
#include <gtest/gtest.h>

#include <filesystem>

#include "acp/client.hpp"
#include "acp_test_support.hpp"
#include "authenticate.hpp"
#include "harness/config/env_guard.hpp"
#include "runtime/time.hpp"
#include "support/paths.hpp"
#include "support/processes.hpp"
#include "support/peers_installed.hpp"
#include "support/temp_dir.hpp"

namespace tavrel::acp {
namespace {

using nlohmann::json;
using namespace test_support;
namespace fs = std::filesystem;

using test::peers_installed;

// The SDK agent of tests/peers/acp_agent.mjs with `args`.
runtime::awaitable<AcpClient> start_sdk_agent(std::vector<std::string> args) {
  // The script path goes first, so node runs it and the remaining args reach the agent script.
  args.insert(args.begin(), (test::peers_dir() / "acp_agent.mjs").string());
  auto client = co_await AcpClient::spawn_with_process_group("node", std::move(args), {}, false,
                                                             true, false, peer_limits());
  // The reason is recorded before CO_ASSERT ends the coroutine, so a missing node shows why it
  // failed.
  if (!client) ADD_FAILURE() << "cannot start node: " << client.error().to_string();
  CO_ASSERT(client.has_value());
  co_return std::move(*client);
}

std::vector<std::string> method_ids(const std::vector<json>& methods) {
  std::vector<std::string> ids;
  // A method without an id shows as <no id>, so the comparison fails visibly instead of silently
  // dropping it.
  for (const auto& m : methods) ids.push_back(m.value("id", "<no id>"));
  return ids;
}

class InteropTest : public ::testing::Test {
 protected:
  // Each test gets its own small runtime and drives its coroutines through block_on.
  runtime::Runtime rt{small_runtime()};
};

TEST_F(InteropTest, SdkAgentAcceptsEverythingTheClientSends) {
  ASSERT_TRUE(peers_installed());
  std::vector<std::pair<std::string, std::optional<std::string>>> shown;
  // Records each URL and code it is shown and reports success; the record is checked after the
  // runtime returns.
  LoginPresenter presenter = [&](const std::string& url, const std::optional<std::string>& code) {
    shown.emplace_back(url, code);
    return expected<void, AcpError>{};
  };
  rt.block_on([&]() -> runtime::awaitable<void> {
    const std::vector<std::string> no_args;
    auto client = co_await start_sdk_agent(no_args);

    // The SDK refuses every request before "initialize" ...
    const json session = {{"cwd", fs::temp_directory_path().string()},
                          {"mcpServers", json::array()}};
    auto early = co_await client.send_request("session/new", session);
    CO_ASSERT(!early.has_value());
    CO_ASSERT(early.error().is<AcpError::AgentError>());
    // -32600 is the JSON-RPC invalid-request code.
    EXPECT_EQ(early.error().get_if<AcpError::AgentError>()->code, -32600);

    auto init = co_await client.initialize();
    CO_ASSERT(init.has_value());
    // The SDK agent echoes what it received under _meta.peer, so these checks cover the client's
    // own initialize parameters.
    EXPECT_EQ((*init)["_meta"]["peer"]["clientInfo"],
              (json{{"name", "tavrel-acp"}, {"version", "0.1.0"}}));
    EXPECT_EQ((*init)["_meta"]["peer"]["protocolVersion"], 2);
    EXPECT_EQ(method_ids(extract_auth_methods(*init)),
              (std::vector<std::string>{"peer-login", "peer-key"}));
    EXPECT_FALSE(client.steering_supported);

    // ... and validates the parameters of every one after it.
    const json bad_params = {{"protocolVersion", "two"}};
    auto refused = co_await client.send_request("initialize", bad_params);
    CO_ASSERT(!refused.has_value());
    CO_ASSERT(refused.error().is<AcpError::AgentError>());
    // -32602 is the JSON-RPC invalid-params code; a string protocolVersion fails the SDK's
    // validation.
    EXPECT_EQ(refused.error().get_if<AcpError::AgentError>()->code, -32602);

    // While "session/new" waits the agent streams updates, asks for a permission (answered by
    // policy and checked by the SDK) and calls a method the client does not serve.
    auto opened = co_await client.send_request("session/new", session);
    CO_ASSERT(opened.has_value());
    EXPECT_EQ((*opened)["sessionId"], "peer-session-1");
    // The reply reports what the agent got back: the allow option chosen by policy, and -32601
    // (method not found) for the unserved call. The streamed update leaves "Read file" as the
    // recent tool.
    EXPECT_EQ((*opened)["_meta"]["peer"]["permission"],
              (json{{"optionId", "allow"}, {"outcome", "selected"}}));
    EXPECT_EQ((*opened)["_meta"]["peer"]["unknownMethod"], -32601);
    EXPECT_EQ(client.recent_tools(), std::vector<std::string>{"Read file"});

    // The login: the SDK checks the elicitation answer.
    auto login = co_await client.authenticate_with_url_elicitation("peer-login", presenter);
    CO_ASSERT(login.has_value());
    EXPECT_EQ((*login)["_meta"]["peer"]["elicitation"], (json{{"action", "accept"}}));
    // The first agent is shut down before a second one starts; the second differs only in its
    // --steering argument.
    co_await client.shutdown();

    const std::vector<std::string> steering = {"--steering"};
    auto advertising = co_await start_sdk_agent(steering);
    CO_ASSERT(co_await advertising.initialize());
    EXPECT_TRUE(advertising.steering_supported);
    co_await advertising.shutdown();
  }());
  EXPECT_EQ(shown, (decltype(shown){{"https://auth.example.com/device?state=abc", "WXYZ-1234"}}));
}

TEST_F(InteropTest, RealAdaptersAnswerTheHandshakeOffline) {
  ASSERT_TRUE(peers_installed());
  struct Adapter {
    const char* program;
    std::vector<std::string> auth_methods;
  };
  const Adapter adapters[] = {
      {"claude-code-acp", {"claude-login"}},
      {"codex-acp", {"chatgpt", "codex-api-key", "openai-api-key"}},
  };
  for (const auto& adapter : adapters) {
    // Each adapter gets a fresh home and its own EnvGuard, which restores the environment after
    // the iteration. Unsetting the credential and config variables keeps the advertised methods
    // independent of the machine.
    test::TempDir home("tavrel-acp-home");
    test::EnvGuard env;
    env.set("HOME", home.path().string());
    for (const char* credential :
         {"ANTHROPIC_API_KEY", "CLAUDE_CODE_OAUTH_TOKEN", "OPENAI_API_KEY", "CODEX_API_KEY",
          "CODEX_HOME", "CLAUDE_CONFIG_DIR", "XDG_CONFIG_HOME",
          "CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "DISABLE_TELEMETRY"}) {
      env.unset(credential);
    }
    // These two flags reach only the child as configured entries; they were unset in the parent
    // just above.
    const std::vector<config::EnvEntry> offline = {
        {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"}, {"DISABLE_TELEMETRY", "1"}};
    const std::string program =
        (test::peers_dir() / "node_modules" / ".bin" / adapter.program).string();
    rt.block_on([&]() -> runtime::awaitable<void> {
      const std::vector<std::string> no_args;
      auto client = co_await AcpClient::spawn_with_process_group(program, no_args, offline, false,
                                                                 true, false, peer_limits());
      if (!client) ADD_FAILURE() << adapter.program << ": " << client.error().to_string();
      CO_ASSERT(client.has_value());
      // The pid is read before shutdown; since the adapter leads its own process group, that pid
      // is also the group id polled below.
      const pid_t group = *client->process_id();
      auto init = co_await client->initialize();
      if (!init) ADD_FAILURE() << adapter.program << ": " << init.error().to_string();
      CO_ASSERT(init.has_value());
      EXPECT_EQ(method_ids(extract_auth_methods(*init)), adapter.auth_methods) << adapter.program;
      // Only the type of the name is checked, not its value.
      EXPECT_TRUE((*init)["agentInfo"]["name"].is_string());

      // Neither adapter ends when its input closes: only the process group's end stops it and
      // the helpers it started.
      co_await client->shutdown();
      // Polls up to 2500 times at 2 ms intervals, about 5 seconds, for every member of the group
      // to exit.
      for (int i = 0; i < 2500 && !test::live_group_members(group).empty(); ++i) {
        co_await runtime::sleep(2ms);
      }
      EXPECT_TRUE(test::live_group_members(group).empty()) << adapter.program;
    }());
  }
}

}  // namespace
}  // namespace tavrel::acp
