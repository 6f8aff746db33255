#include "acp/requests.hpp"

#include <gtest/gtest.h>

#include "acp/client.hpp"
#include "acp_test_support.hpp"
#include "base/log.hpp"
#include "runtime/time.hpp"

namespace tavrel::acp {
namespace {

using nlohmann::json;
using namespace test_support;

class RequestsTest : public ::testing::Test {
 protected:
  runtime::Runtime rt{small_runtime()};
};

std::vector<std::string> kinds(const std::vector<observer::ObserverEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e.kind);
  return out;
}

TEST_F(RequestsTest, TheAgentIsServedWhileARequestWaits) {
  const json permission = {
      {"id", "p-1"},
      {"jsonrpc", "2.0"},
      {"method", "session/request_permission"},
      {"params",
       {{"sessionId", "s"},
        {"toolCall", {{"kind", "execute"}, {"rawInput", {{"command", "tavrel channels list"}}}}},
        {"options", json::array({{{"kind", "allow_once"}, {"optionId", "yes"}},
                                 {{"kind", "reject_once"}, {"optionId", "no"}}})}}}};
  const json usage =
      notification("_goose/unstable/session/update", {{"sessionId", "s"},
                                                      {"update",
                                                       {{"sessionUpdate", "usage_update"},
                                                        {"accumulatedInputTokens", 5},
                                                        {"accumulatedOutputTokens", 6}}}});
  const json unknown_request = {
      {"id", 7}, {"jsonrpc", "2.0"}, {"method", "fs/read_text_file"}, {"params", {{"path", "/x"}}}};
  const json unknown_notification = notification("fs/changed", json::object());
  ScriptedAgent agent(json::array({
      {{"read", 1}},
      {{"send", chunk("Looking. ")}},
      {{"send", tool_call("Read file")}},
      {{"send", chunk("Found it.")}},
      {{"send", permission}},
      {{"send", usage}},
      {{"send", unknown_request}},
      {{"send", unknown_notification}},
      {{"read", 2}},  // the permission answer and the -32601 answer come before the answer
      {{"send", answer(0, {{"sessionId", "s"}})}},
      {{"read", 1}},
      {{"send", answer(1, json::object())}},
  }));
  log::CaptureSink logs;
  auto bus = observer::ObserverHandle::in_process();
  rt.block_on([&]() -> runtime::awaitable<void> {
    auto client = co_await agent.start();
    client.observer = bus;
    const json params = {{"cwd", "/work"}, {"mcpServers", json::array()}};
    auto first = co_await client.send_request("session/new", params);
    CO_ASSERT(first.has_value());
    EXPECT_EQ(*first, (json{{"sessionId", "s"}}));
    auto second = co_await client.send_request("session/set_model", nullptr);
    CO_ASSERT(second.has_value());
    EXPECT_EQ(*second, json::object());
    EXPECT_EQ(client.next_request_id, 2u);

    EXPECT_EQ(client.recent_tools(), std::vector<std::string>{"Read file"});
    EXPECT_EQ(client.take_turn_message().value(), "Found it.");
    EXPECT_EQ(client.usage.snapshots.at("s").input_tokens, 5u);
    EXPECT_TRUE(client.permission_answered);
    co_await client.shutdown();
  }());

  const auto received = agent.received();
  ASSERT_EQ(received.size(), 4u);
  EXPECT_EQ(received[0], (json{{"id", 0},
                               {"jsonrpc", "2.0"},
                               {"method", "session/new"},
                               {"params", {{"cwd", "/work"}, {"mcpServers", json::array()}}}}));
  EXPECT_EQ(received[1]["id"], "p-1");
  EXPECT_EQ(received[1]["result"]["outcome"]["optionId"], "yes");
  EXPECT_EQ(
      received[2],
      json::parse(
          R"({"error":{"code":-32601,"message":"Method not found: fs/read_text_file"},"id":7,"jsonrpc":"2.0"})"));
  EXPECT_EQ(received[3]["id"], 1);
  EXPECT_TRUE(received[3]["params"].is_null());

  // Every line written and every message read is mirrored, the read ones exactly as received.
  const auto events = bus.snapshot();
  EXPECT_EQ(kinds(events),
            (std::vector<std::string>{"acp_write", "acp_read", "acp_read", "acp_read", "acp_read",
                                      "acp_write", "acp_read", "acp_read", "acp_write", "acp_read",
                                      "acp_read", "acp_write", "acp_read"}));
  EXPECT_EQ(events[4].payload, permission);
  for (const char* method : {"fs/read_text_file", "fs/changed"}) {
    EXPECT_TRUE(logs.contains(log::Level::kDebug, "acp::wire",
                              std::string("ignoring unknown method: ") + method));
  }
  EXPECT_TRUE(logs.contains(
      log::Level::kDebug, "acp::wire",
      R"(→ {"id":0,"jsonrpc":"2.0","method":"session/new","params":{"cwd":"/work","mcpServers":[]}})"));
}

TEST_F(RequestsTest, OnlyAnIntegerIdEqualToTheRequestsAnswersIt) {
  ScriptedAgent agent(json::array({
      {{"read", 1}},
      {{"send", {{"id", "0"}, {"jsonrpc", "2.0"}, {"result", "text id"}}}},
      {{"send", {{"id", 0.0}, {"jsonrpc", "2.0"}, {"result", "fractional id"}}}},
      {{"send", {{"id", 0}, {"method", "x/y"}, {"jsonrpc", "2.0"}}}},
      {{"raw", "\n   \t\n"}},
      {{"raw", "{not json\n"}},
      {{"read", 2}},  // the -32601 answer to "x/y", then request 1 after the time limit
      {{"send", answer(0, "late")}},
      {{"send", {{"id", 1}, {"jsonrpc", "2.0"}, {"result", 1}, {"error", nullptr}}}},
      {{"read", 1}},
      {{"send", {{"id", 2}, {"jsonrpc", "2.0"}}}},
  }));
  // The first request waits all of it, and every line the agent sends before must have come by
  // then (the answer to "x/y" goes out before request 1): long enough for a loaded machine.
  ClientOptions options = short_limits();
  options.request_timeout = 2s;
  log::CaptureSink logs;
  auto bus = observer::ObserverHandle::in_process();
  rt.block_on([&]() -> runtime::awaitable<void> {
    auto client = co_await agent.start(options);
    client.observer = bus;
    auto timed_out = co_await client.send_request("first", nullptr);
    CO_ASSERT(!timed_out.has_value());
    EXPECT_EQ(timed_out.error().to_string(),
              "Request timeout \u2014 agent did not respond within 2s");

    auto failed = co_await client.send_request("second", nullptr);
    CO_ASSERT(!failed.has_value());
    EXPECT_EQ(failed.error().to_string(), "Agent reported error (code -32000): null");

    auto empty = co_await client.send_request("third", nullptr);
    CO_ASSERT(empty.has_value());
    EXPECT_TRUE(empty->is_null());
    co_await client.shutdown();
  }());
  EXPECT_EQ(AcpError(AcpError::Timeout{kRequestTimeout}).to_string(),
            "Request timeout \u2014 agent did not respond within 60s");

  std::vector<observer::ObserverEvent> parse_errors;
  for (const auto& e : bus.snapshot()) {
    if (e.kind == "acp_parse_error") parse_errors.push_back(e);
  }
  ASSERT_EQ(parse_errors.size(), 1u);  // blank lines are skipped silently
  EXPECT_EQ(parse_errors[0].payload["line"], "{not json");
  EXPECT_EQ(logs.find(log::Level::kWarn, "acp::wire",
                      "failed to parse line as JSON: " +
                          parse_errors[0].payload["error"].get<std::string>() + " \u2014 skipping")
                .size(),
            1u);
  EXPECT_EQ(agent.received()[1]["error"]["message"], "Method not found: x/y");
}

TEST_F(RequestsTest, TheEndOfTheAgentsOutput) {
  struct Case {
    const char* name;
    json steps;
    const char* first_error;
  };
  const Case cases[] = {
      {"agent exits", json::array({{{"read", 1}}, {{"exit", 0}}}),
       "Agent process exited unexpectedly"},
      // A line of exactly 10,000,000 bytes is read (and skipped: not JSON); one byte more is not.
      {"over-long line",
       json::array({{{"read", 1}}, {{"big_line", 10'000'000}}, {{"big_line", 10'000'001}}}),
       "Protocol error: agent stdout line exceeded 10MB limit"},
      {"permission handler fails",
       json::array({{{"read", 1}},
                    {{"send",
                      {{"id", 1},
                       {"method", "session/request_permission"},
                       {"params", {{"options", json::array({{{"kind", "reject_once"}}})}}}}}}}),
       "Protocol error: reject_once option missing optionId"},
      // A helper the agent started keeps the output open: the agent's own exit ends the wait.
      {"agent exits leaving a helper",
       json::array({{{"read", 1}}, {{"helper", true}}, {{"exit", 0}}}),
       "Agent process exited unexpectedly"},
  };
  for (const auto& c : cases) {
    ScriptedAgent agent(c.steps);
    rt.block_on([&]() -> runtime::awaitable<void> {
      auto client = co_await agent.start();
      auto first = co_await client.send_request("session/new", nullptr);
      CO_ASSERT(!first.has_value());
      EXPECT_EQ(first.error().to_string(), c.first_error) << c.name;
      if (std::string(c.name) == "over-long line") {
        // The output counts as ended from then on.
        auto next = co_await client.send_request("session/new", nullptr);
        CO_ASSERT(!next.has_value());
        EXPECT_EQ(next.error().to_string(), "Agent process exited unexpectedly");
      }
      co_await client.shutdown();
    }());
  }
}

// An over-long line much larger than a pipe's buffer: the agent is still writing it when the
// limit is passed. It must be able to finish (not die of a broken pipe), so that the next
// request reaches it and then sees the end of its output.
TEST_F(RequestsTest, AnAgentStillWritingAnOverLongLineIsNotCutOff) {
  ScriptedAgent agent(json::array({{{"read", 1}}, {{"big_line", 2'000'000}}, {{"read", 1}},
                                   {{"exit", 0}}}));
  rt.block_on([&]() -> runtime::awaitable<void> {
    auto options = short_limits();
    options.max_line_bytes = 1000;
    auto client = co_await agent.start(options);
    auto first = co_await client.send_request("session/new", nullptr);
    CO_ASSERT(!first.has_value());
    EXPECT_EQ(first.error().to_string(), "Protocol error: agent stdout line exceeded 10MB limit");
    auto next = co_await client.send_request("session/new", nullptr);
    CO_ASSERT(!next.has_value());
    EXPECT_EQ(next.error().to_string(), "Agent process exited unexpectedly");
    // The end is reported once the rest of the long line is read away, which can be before the
    // agent has read the request waiting in its input: wait for that (bounded) before the agent
    // is killed. An agent cut off in the middle of its write never reads it.
    const auto until = runtime::Clock::now() + 20s;
    while (agent.received().size() < 2 && runtime::Clock::now() < until) {
      co_await runtime::sleep(5ms);
    }
    co_await client.shutdown();
  }());
  EXPECT_EQ(agent.received().size(), 2u);  // the second request reached the agent
}

// An answer that comes while no request waits answers nothing that was sent: it must not be
// taken for the answer to the request sent next with its id. (One worker thread, and both lines
// in one write, so the early answer is queued when the second request goes out.)
TEST(RequestAnswers, AnAnswerBeforeItsRequestIsIgnored) {
  auto options = small_runtime();
  options.worker_threads = 1;
  runtime::Runtime one_worker(options);
  const std::string both = answer(0, "zero").dump() + "\n" + answer(1, "early").dump() + "\n";
  ScriptedAgent agent(json::array(
      {{{"read", 1}}, {{"raw", both}}, {{"read", 1}}, {{"send", answer(1, "right")}}}));
  one_worker.block_on([&]() -> runtime::awaitable<void> {
    auto client = co_await agent.start();
    auto first = co_await client.send_request("a", nullptr);
    CO_ASSERT(first.has_value());
    EXPECT_EQ(*first, json("zero"));
    auto second = co_await client.send_request("b", nullptr);
    CO_ASSERT(second.has_value());
    EXPECT_EQ(*second, json("right"));
    co_await client.shutdown();
  }());
}

TEST(RequestShapes, AnswersAndErrorReplies) {
  EXPECT_TRUE(is_answer_to(json{{"id", 7}}, 7));
  EXPECT_TRUE(is_answer_to(json{{"id", json(std::int64_t{7})}}, 7));
  for (const json& other : {json{{"id", "7"}}, json{{"id", 7.0}}, json{{"id", -7}}, json{{"id", 8}},
                            json{{"id", 7}, {"method", "x"}}, json{{"result", 7}}, json(7)}) {
    EXPECT_FALSE(is_answer_to(other, 7)) << other.dump();
  }
  EXPECT_EQ(answer_result(json{{"id", 1}, {"result", {{"a", 1}}}}).value(), (json{{"a", 1}}));
  EXPECT_EQ(answer_result(json{{"id", 1}, {"error", {{"code", 123}, {"message", "boom"}}}})
                .error()
                .to_string(),
            "Agent reported error (code 123): boom");
  EXPECT_EQ(
      method_not_found("x", "a/b").dump(),
      R"({"error":{"code":-32601,"message":"Method not found: a/b"},"id":"x","jsonrpc":"2.0"})");
}

}  // namespace
}  // namespace tavrel::acp
