// Prompt turns against the scripted test agent: the whole turn, the idle limit and the hard
// deadline with short limits, what counts as activity, and the stop reason.
#include <gtest/gtest.h>

#include "acp/client.hpp"
#include "acp_test_support.hpp"
#include "base/log.hpp"
#include "base/time_text.hpp"
#include "runtime/time.hpp"
#include "support/processes.hpp"

namespace tavrel::acp {
namespace {

using nlohmann::json;
using namespace test_support;

class TurnTest : public ::testing::Test {
 protected:
  runtime::Runtime rt{small_runtime()};
};

// The prompt's answer with any JSON as stopReason, so that wrong types can be tested as well.
json stop_with(std::uint64_t id, json reason) {
  return answer(id, {{"stopReason", std::move(reason)}});
}

// A script step that makes the agent pause for that many milliseconds.
json sleep_step(int ms) { return {{"sleep_ms", ms}}; }

// `count` times the step, each followed by a pause of `every_ms`.
void repeat(json& steps, int count, const json& step, int every_ms) {
  for (int i = 0; i < count; ++i) {
    steps.push_back(step);
    steps.push_back(sleep_step(every_ms));
  }
}

// Each section becomes one text block of the prompt, in order.
const std::vector<std::string> kSections = {"first section", "second section"};

TEST_F(TurnTest, ATurnServesTheAgentAndEndsWithItsStopReason) {
  // A request from the agent for a method the client does not serve.
  const json unknown_request = {{"id", 9}, {"jsonrpc", "2.0"}, {"method", "fs/read_text_file"}};
  ScriptedAgent agent(json::array({
      {{"read", 1}},
      {{"raw", "\n   \nnot json\n"}},
      {{"send", chunk("Let me look. ")}},
      {{"send", tool_call("Read file")}},
      {{"send", unknown_request}},
      {{"read", 1}},
      {{"send", answer(0, json::object())}},  // no "stopReason"
  }));
  auto bus = observer::ObserverHandle::in_process();
  rt.block_on([&]() -> runtime::awaitable<void> {
    auto client = co_await agent.start();
    client.observer = bus;
    // A leftover event, to show that the turn clears withheld events when it starts.
    client.withheld_events.push_back({});
    auto stopped =
        co_await client.session_prompt_blocks_with_idle_timeout("s-1", kSections, 5s, 10s);
    CO_ASSERT(!stopped.has_value());
    EXPECT_EQ(stopped.error().to_string(),
              "Protocol error: session/prompt response missing stopReason");
    EXPECT_FALSE(client.pending_prompt_id.has_value());
    // After a protocol error, neither the pending prompt nor the hard deadline remains set.
    EXPECT_FALSE(client.hard_deadline.has_value());
    EXPECT_TRUE(client.withheld_events.empty()) << "emptied when the turn started";
    co_await client.shutdown();
  }());
  const auto received = agent.received();
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[0], (json{{"id", 0},
                               {"jsonrpc", "2.0"},
                               {"method", "session/prompt"},
                               {"params",
                                {{"prompt",
                                  {{{"text", "first section"}, {"type", "text"}},
                                   {{"text", "second section"}, {"type", "text"}}}},
                                 {"sessionId", "s-1"}}}}));
  EXPECT_EQ(received[1]["id"], 9);
  // The client answers the unknown request with -32601 under the agent's id 9.
  EXPECT_EQ(received[1]["error"]["code"], -32601);
  std::vector<std::string> kinds;
  for (const auto& e : bus.snapshot()) kinds.push_back(e.kind);
  // One write for the prompt and one parse error for the non-JSON line. Then come reads of the
  // chunk, the tool call and the request, the write of the error answer, and the read of the
  // prompt's answer.
  EXPECT_EQ(kinds, (std::vector<std::string>{"acp_write", "acp_parse_error", "acp_read", "acp_read",
                                             "acp_read", "acp_write", "acp_read"}));

  const std::string long_text(700, 'w');
  ScriptedAgent whole(json::array({
      {{"read", 1}},
      {{"send", chunk(long_text)}},
      {{"send", tool_call("Run tests")}},
      {{"send", chunk("All green.")}},
      {{"send", {{"id", "0"}, {"jsonrpc", "2.0"}, {"result", {{"stopReason", "refusal"}}}}}},
      {{"send", {{"id", 0.0}, {"jsonrpc", "2.0"}, {"result", {{"stopReason", "refusal"}}}}}},
      {{"send", stop_with(0, "END_TURN")}},
  }));
  rt.block_on([&]() -> runtime::awaitable<void> {
    auto client = co_await whole.start();
    auto stopped =
        co_await client.session_prompt_blocks_with_idle_timeout("s-1", kSections, 5s, 10s);
    CO_ASSERT(stopped.has_value());
    EXPECT_EQ(*stopped, StopReason::EndTurn) << "\"0\" and 0.0 are not the prompt's id";
    // A 700-character segment before the tool call is kept, and the two parts are joined with a
    // blank line.
    EXPECT_EQ(client.take_turn_message().value(), long_text + "\n\nAll green.");
    EXPECT_EQ(client.recent_tools(), std::vector<std::string>{"Run tests"});
    EXPECT_FALSE(client.pending_prompt_id.has_value());
    // Only the prompt took an id, so the next id is 1.
    EXPECT_EQ(client.next_request_id, 1u);
    co_await client.shutdown();
  }());
}

TEST_F(TurnTest, StopReasonsAndErrorAnswers) {
  struct Case {
    json answer;
    std::string expected;  // the stop reason's name, or the error's display text
  };
  const std::vector<Case> cases = {
      {stop_with(0, "MAX_TOKENS"), "MaxTokens"},
      {stop_with(0, "cancelled"), "Cancelled"},
      {stop_with(0, "paused"), "Protocol error: unknown stopReason: \"paused\""},
      {stop_with(0, 3), "Protocol error: session/prompt response missing stopReason"},
      {{{"id", 0}, {"jsonrpc", "2.0"}, {"error", {{"code", -32602}, {"message", "bad"}}}},
       "Agent reported error (code -32602): bad"},
  };
  for (const auto& c : cases) {
    ScriptedAgent agent(json::array({{{"read", 1}}, {{"send", c.answer}}}));
    rt.block_on([&]() -> runtime::awaitable<void> {
      auto client = co_await agent.start();
      auto stopped =
          co_await client.session_prompt_blocks_with_idle_timeout("s", kSections, 5s, 10s);
      const std::string shown =
          stopped ? std::string(stop_reason_name(*stopped)) : stopped.error().to_string();
      EXPECT_EQ(shown, c.expected);
      // Every outcome, whether a stop reason or an error answer, clears the pending prompt.
      EXPECT_FALSE(client.pending_prompt_id.has_value());
      co_await client.shutdown();
    }());
  }
}

TEST_F(TurnTest, LinesThatAreNotMessagesAreNoActivity) {
  // Blank lines and text that is not JSON keep arriving, yet the idle limit runs out.
  json steps = json::array({{{"read", 1}}});
  // About 800ms of junk lines (40 × 20ms), far longer than the 200ms idle limit.
  repeat(steps, 40, {{"raw", "\n  \nnot json\n"}}, 20);
  ScriptedAgent agent(steps);
  log::CaptureSink logs;
  rt.block_on([&]() -> runtime::awaitable<void> {
    auto client = co_await agent.start();
    const auto started = runtime::Clock::now();
    auto stopped =
        co_await client.session_prompt_blocks_with_idle_timeout("s", kSections, 200ms, 5s);
    CO_ASSERT(!stopped.has_value());
    EXPECT_EQ(stopped.error().to_string(), "Idle timeout \u2014 no agent activity for 200ms");
    EXPECT_GE(runtime::Clock::now() - started, 200ms);
    // Left for the cancellation.
    EXPECT_EQ(client.pending_prompt_id, 0u);
    // An idle timeout keeps both the pending prompt id and the hard deadline, unlike the errors
    // above.
    EXPECT_TRUE(client.hard_deadline.has_value());
    co_await client.shutdown();
  }());
  EXPECT_TRUE(logs.contains(log::Level::kWarn, kLogTarget,
                            "idle timeout (200ms) \u2014 no agent activity"));
}

TEST_F(TurnTest, ABusyAgentIsCutAtTheHardDeadline) {
  json steps = json::array({{{"read", 1}}});
  // An update every 100ms for 4s: the idle limit leaves a loaded machine room for a late one.
  repeat(steps, 40, {{"send", session_update({{"sessionUpdate", "keepalive"}})}}, 100);
  ScriptedAgent agent(steps);
  rt.block_on([&]() -> runtime::awaitable<void> {
    auto client = co_await agent.start();
    auto stopped =
        co_await client.session_prompt_blocks_with_idle_timeout("s", kSections, 1500ms, 2s);
    CO_ASSERT(!stopped.has_value());
    const auto* hard = stopped.error().get_if<AcpError::HardTimeout>();
    CO_ASSERT(hard != nullptr);
    // The silence reported is the time since the last message, which stays below the idle limit
    // while keepalives keep coming.
    EXPECT_LT(hard->silence, 1500ms) << "the agent was busy up to the end";
    EXPECT_EQ(stopped.error().to_string(),
              "Hard turn timeout exceeded (silence " + base::duration_text(hard->silence) + ")");
    // The prompt is left pending after a hard timeout.
    EXPECT_TRUE(client.pending_prompt_id.has_value());
    co_await client.shutdown();
  }());
}

TEST_F(TurnTest, TheHardDeadlineWinsWhenItIsNotLater) {
  // One idle limit equal to the 250ms hard deadline and one longer than it: both must end with
  // HardTimeout.
  for (auto idle : {std::chrono::nanoseconds(250ms), std::chrono::nanoseconds(2s)}) {
    ScriptedAgent agent(json::array({{{"read", 1}}}));  // silent from then on
    rt.block_on([&]() -> runtime::awaitable<void> {
      auto client = co_await agent.start();
      auto stopped =
          co_await client.session_prompt_blocks_with_idle_timeout("s", kSections, idle, 250ms);
      CO_ASSERT(!stopped.has_value());
      const auto* hard = stopped.error().get_if<AcpError::HardTimeout>();
      CO_ASSERT(hard != nullptr);
      // The agent has been silent since the turn began, so the silence is close to the whole
      // 250ms.
      EXPECT_GT(hard->silence, 200ms) << "silent since the turn began";
      co_await client.shutdown();
    }());
  }
}

TEST_F(TurnTest, AToolCallResetsTheIdleClock) {
  // Every message renews the idle limit; a tool call's start says so in the log.
  json steps = json::array({{{"read", 1}}});
  // A tool call every 500ms: 2s in all, never 1.5s silent even when a loaded machine delays one.
  repeat(steps, 4, {{"send", tool_call("Step")}}, 500);
  steps.push_back({{"send", stop_with(0, "end_turn")}});
  ScriptedAgent agent(steps);
  log::CaptureSink logs;
  rt.block_on([&]() -> runtime::awaitable<void> {
    auto client = co_await agent.start();
    auto stopped =
        co_await client.session_prompt_blocks_with_idle_timeout("s", kSections, 1500ms, 10s);
    CO_ASSERT(stopped.has_value());
    EXPECT_EQ(*stopped, StopReason::EndTurn) << "2s in all, never 1.5s silent";
    co_await client.shutdown();
  }());
  // One reset log line for each of the four tool calls.
  EXPECT_EQ(logs.find(log::Level::kDebug, kLogTarget, "idle clock reset: tool call started").size(),
            4u);
}

// The turn ends when the agent's output ends, and when the agent itself exits while a helper it
// started still holds its output open; the lines it wrote before are read first either way.
TEST_F(TurnTest, TheAgentEndingItsOutputOrExitingEndsTheTurn) {
  for (bool helper : {false, true}) {
    SCOPED_TRACE(helper ? "helper holds the output" : "output ends");
    json steps = json::array({{{"read", 1}}});
    // The helper step starts a process that keeps the agent's output open after the agent exits.
    if (helper) steps.push_back({{"helper", true}});
    steps.push_back({{"send", chunk("half")}});
    steps.push_back({{"exit", 0}});
    ScriptedAgent agent(steps);
    log::CaptureSink logs;
    pid_t leader = 0;
    rt.block_on([&]() -> runtime::awaitable<void> {
      auto client = co_await agent.start();
      // The agent leads its own process group, which is checked for survivors after shutdown.
      leader = *client.process_id();
      auto stopped =
          co_await client.session_prompt_blocks_with_idle_timeout("s", kSections, 5s, 10s);
      CO_ASSERT(!stopped.has_value());
      // Both the closed output and the exit with the output still held end the turn as
      // AgentExited.
      EXPECT_TRUE(stopped.error().is<AcpError::AgentExited>()) << stopped.error().to_string();
      EXPECT_FALSE(client.pending_prompt_id.has_value());
      EXPECT_FALSE(client.hard_deadline.has_value());
      co_await client.shutdown();
      // The helper goes with the agent's group.
      for (int i = 0; i < 500 && !test::live_group_members(leader).empty(); ++i) {
        co_await runtime::sleep(2ms);
      }
      EXPECT_TRUE(test::live_group_members(leader).empty());
    }());
    bool read_half = false;
    for (const auto& r : logs.records()) {
      // The chunk sent before the exit must appear in the wire log, proving it was read before the
      // turn ended.
      read_half = read_half || (r.target == kWireLogTarget &&
                                r.message.find("\"half\"") != std::string::npos);
    }
    EXPECT_TRUE(read_half);
  }
}

}  // namespace
}  // namespace tavrel::acp
