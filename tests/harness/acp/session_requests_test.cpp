// The session requests of the agent client against the scripted test agent.
#include <gtest/gtest.h>

#include "acp/client.hpp"
#include "acp_test_support.hpp"
#include "base/log.hpp"

namespace tavrel::acp {
namespace {

using nlohmann::json;
using namespace test_support;

// Each test gets its own small runtime, and its coroutine bodies run to completion through
// block_on.
class SessionRequestsTest : public ::testing::Test {
 protected:
  runtime::Runtime rt{small_runtime()};
};

// Fixed IDs and a known token let the test see the token sent as-is to the agent while observers
// see it redacted.
keelbrook::OrvGrant grant() {
  keelbrook::OrvGrant g;
  g.grant_token = base::SecretString("orv-secret-token");
  g.grant_id = *base::Uuid::parse("11111111-2222-4333-8444-555555555555");
  g.session_id = *base::Uuid::parse("66666666-7777-4888-9999-aaaaaaaaaaaa");
  return g;
}

TEST_F(SessionRequestsTest, OpeningASessionAndChangingItsSettings) {
  const json opened = {{"sessionId", "s-9"}, {"models", {{"currentModelId", "default"}}}};
  // The agent answers four requests in turn, with ids 0 to 3. The last answer has a numeric
  // sessionId, so the second session/new fails.
  ScriptedAgent agent(json::array({
      {{"read", 1}},
      {{"send", answer(0, opened)}},
      {{"read", 1}},
      {{"send", answer(1, nullptr)}},
      {{"read", 1}},
      {{"send", answer(2, {{"configOptions", json::array()}})}},
      {{"read", 1}},
      {{"send", answer(3, {{"sessionId", 5}})}},
  }));
  log::CaptureSink logs;
  auto bus = observer::ObserverHandle::in_process();
  rt.block_on([&]() -> runtime::awaitable<void> {
    auto client = co_await agent.start();
    client.observer = bus;
    std::vector<McpServer> servers;
    // Name and command, with empty args and env, so no computer-link tool is added.
    servers.push_back({"tavrel", "/bin/tavrel", {}, {}});
    // Named first: g++ 12 mishandles braced temporaries inside a co_await expression.
    SystemPrompt prompt = SystemPromptAppend{"house rules"};
    std::optional<std::string> title = "Title";
    auto session = co_await client.session_new_in_conversation(
        "/work", std::move(servers), std::move(prompt), std::move(title), grant(), std::nullopt);
    CO_ASSERT(session.has_value());
    EXPECT_EQ(session->session_id, "s-9");
    EXPECT_EQ(session->result, opened);

    auto model = co_await client.session_set_model("s-9", "haiku");
    CO_ASSERT(model.has_value());
    EXPECT_TRUE(model->is_null());
    auto mode = co_await client.session_set_config_option("s-9", "mode", "plan");
    CO_ASSERT(mode.has_value());
    EXPECT_EQ(*mode, (json{{"configOptions", json::array()}}));

    // With no servers, prompt, title, grant or conversation, these params carry only cwd and an
    // empty mcpServers array.
    auto numeric = co_await client.session_new_in_conversation("/work", {}, {}, std::nullopt,
                                                               std::nullopt, std::nullopt);
    CO_ASSERT(!numeric.has_value());
    EXPECT_EQ(numeric.error().to_string(),
              "Protocol error: session/new response missing sessionId");
    co_await client.shutdown();
  }());
  // Only the first session is logged, because the second fails on reading its result.
  EXPECT_TRUE(logs.contains(log::Level::kInfo, kSessionLogTarget, "session created: s-9"));

  const auto received = agent.received();
  // One request per scripted answer. A null answer to set_model still counts as success.
  ASSERT_EQ(received.size(), 4u);
  EXPECT_EQ(received[0]["method"], "session/new");
  const json& params = received[0]["params"];
  EXPECT_EQ(params["cwd"], "/work");
  EXPECT_EQ(params["mcpServers"][0]["name"], "tavrel");
  EXPECT_EQ(params["_meta"]["systemPrompt"], (json{{"append", "house rules"}}));
  EXPECT_EQ(params["_meta"]["sessionTitle"], "Title");
  EXPECT_EQ(params["_meta"]["tavrel"]["orv"]["grantToken"], "orv-secret-token");
  // None of the servers is the computer-link server, so the agent-specific allowed-tools block is
  // left out.
  EXPECT_FALSE(params["_meta"].contains("claudeCode"));
  EXPECT_EQ(received[1]["params"], (json{{"modelId", "haiku"}, {"sessionId", "s-9"}}));
  EXPECT_EQ(received[2]["params"],
            (json{{"configId", "mode"}, {"sessionId", "s-9"}, {"value", "plan"}}));
  EXPECT_EQ(received[3]["params"], (json{{"cwd", "/work"}, {"mcpServers", json::array()}}));
  // Observers see the grant's token redacted.
  const auto events = bus.snapshot();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.front().kind, "acp_write");
  // Redaction applies only to the observer's copy. The agent itself received the real token, as
  // checked above.
  EXPECT_EQ(events.front().payload["params"]["_meta"]["tavrel"]["orv"]["grantToken"], "[REDACTED]");
}

}  // namespace
}  // namespace tavrel::acp
