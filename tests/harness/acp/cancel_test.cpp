// Cancelling a running turn against the scripted test agent: the cancelled permission answer,
// "session/cancel", and the drain with its deadlines.
#include <gtest/gtest.h>

#include "acp/client.hpp"
#include "acp_test_support.hpp"
#include "base/log.hpp"

namespace tavrel::acp {
namespace {

using nlohmann::json;
using namespace test_support;

// Each test gets its own runtime from small_runtime, with two worker and two blocking threads, and
// drives its coroutine to the end through rt.block_on.
class CancelTest : public ::testing::Test {
 protected:
  runtime::Runtime rt{small_runtime()};
};

// Builds the agent's answer to a prompt request carrying the given stopReason; the tests answer
// the prompt as id 0, the id that prompt carries in these scenarios.
json stop(std::uint64_t id, std::string reason) {
  return answer(id, {{"stopReason", std::move(reason)}});
}

// Short limits plus a 300ms fallback grace, the value the log texts and the timing checks below
// expect, and a 5s drain idle limit that the busy agent's 20ms updates never reach, so only a
// deadline can end its drain.
ClientOptions cancel_limits() {
  ClientOptions o = short_limits();
  o.cancel_fallback_grace = 300ms;
  o.drain_idle_timeout = 5s;
  return o;
}

const std::vector<std::string> kPrompt = {"do the thing"};

// Updates every 20ms for about two seconds, never an answer.
json busy_agent_after(std::size_t reads) {
  // After reading `reads` lines the agent sends 100 keepalive updates 20ms apart (100 × 20ms ≈
  // 2s), so the drain always sees activity and can only end at a deadline, never at the idle
  // limit.
  json steps = json::array({{{"read", reads}}});
  for (int i = 0; i < 100; ++i) {
    steps.push_back({{"send", session_update({{"sessionUpdate", "keepalive"}})}});
    steps.push_back({{"sleep_ms", 20}});
  }
  return steps;
}

// The agent stays silent until it has read three lines, so the 150ms idle limit ends the prompt
// wait long before its 10s hard limit; the drain then ends on the agent's chunk and its
// "cancelled" stop.
TEST_F(CancelTest, AnIdleTurnIsCancelledAndDrained) {
  ScriptedAgent agent(json::array({
      {{"read", 3}},  // the prompt, the cancelled permission answer, session/cancel
      {{"send", chunk("stopping")}},
      {{"send", stop(0, "cancelled")}},
  }));
  log::CaptureSink logs;
  rt.block_on([&]() -> runtime::awaitable<void> {
    auto client = co_await agent.start(cancel_limits());
    auto stopped =
        co_await client.session_prompt_blocks_with_idle_timeout("s", kPrompt, 150ms, 10s);
    CO_ASSERT(!stopped.has_value());
    CO_ASSERT(stopped.error().is<AcpError::IdleTimeout>());
    // A permission request left unanswered by the abandoned wait.
    client.pending_permission_id = "perm-1";
    client.permission_answered = false;

    auto cancelled = co_await client.cancel_with_cleanup("s");
    CO_ASSERT(cancelled.has_value());
    EXPECT_EQ(*cancelled, StopReason::Cancelled);
    EXPECT_FALSE(client.pending_permission_id.has_value());
    EXPECT_FALSE(client.pending_prompt_id.has_value());
    EXPECT_FALSE(client.hard_deadline.has_value());
    // The chunk the agent sent during the drain is still gathered into the turn's message.
    EXPECT_EQ(client.take_turn_message().value(), "stopping");

    // The first cancellation cleared pending_prompt_id, so this one fails at once and writes
    // nothing; received staying at three lines confirms it, and it is the source of the single
    // fallback warning checked below.
    auto again = co_await client.cancel_with_cleanup("s");
    CO_ASSERT(!again.has_value());
    EXPECT_EQ(again.error().to_string(),
              "Protocol error: cancel_with_cleanup called with no in-flight prompt");
    co_await client.shutdown();
  }());
  const auto received = agent.received();
  ASSERT_EQ(received.size(), 3u);
  EXPECT_EQ(received[1], (json{{"id", "perm-1"},
                               {"jsonrpc", "2.0"},
                               {"result", {{"outcome", {{"outcome", "cancelled"}}}}}}));
  EXPECT_EQ(
      received[2],
      (json{{"jsonrpc", "2.0"}, {"method", "session/cancel"}, {"params", {{"sessionId", "s"}}}}));
  EXPECT_TRUE(logs.contains(log::Level::kInfo, "acp::cancel", "sent session/cancel for s"));
  EXPECT_TRUE(logs.contains(log::Level::kDebug, "acp::cancel",
                            "responded cancelled to pending permission id=\"perm-1\""));
  // The turn's own deadline was far enough away to drain against; only the second cancellation
  // found none.
  EXPECT_EQ(logs.find(log::Level::kWarn, kLogTarget,
                      "cancel_with_cleanup called without current_hard_deadline \u2014 using "
                      "300ms fallback")
                .size(),
            1u);
}

// Each case ends with a HardTimeout because the busy agent never answers; the cases differ only in
// how the drain deadline is chosen and which line is logged.
TEST_F(CancelTest, TheDrainDeadlineFallsBackWhenTheTurnsIsNearOrUnknown) {
  struct Case {
    const char* name;
    std::optional<std::chrono::milliseconds> hard_deadline_in;
    log::Level level;
    std::string log;
  };
  const std::vector<Case> cases = {
      {"unknown", std::nullopt, log::Level::kWarn,
       "cancel_with_cleanup called without current_hard_deadline \u2014 using 300ms fallback"},
      {"near", 50ms, log::Level::kDebug,
       "original hard deadline expired or near-expired \u2014 using 300ms cleanup grace"},
  };
  for (const auto& c : cases) {
    ScriptedAgent agent(busy_agent_after(2));  // the prompt, session/cancel
    log::CaptureSink logs;
    rt.block_on([&]() -> runtime::awaitable<void> {
      auto client = co_await agent.start(cancel_limits());
      // A turn whose wait was abandoned: its prompt is in flight.
      const json prompt = {{"id", 0},
                           {"jsonrpc", "2.0"},
                           {"method", "session/prompt"},
                           {"params", build_prompt_params("s", kPrompt)}};
      // The prompt is written by hand, and next_request_id and pending_prompt_id are set to match
      // it, to give the state of a turn whose wait was abandoned without running a wait.
      CO_ASSERT(co_await client.write_ndjson(prompt));
      client.next_request_id = 1;
      client.pending_prompt_id = 0;
      // In the "near" case the turn's deadline is only 50ms away; the client replaces it with the
      // 300ms cleanup grace rather than draining against it.
      if (c.hard_deadline_in) client.hard_deadline = runtime::Clock::now() + *c.hard_deadline_in;
      const auto started = runtime::Clock::now();
      auto cancelled = co_await client.cancel_with_cleanup("s");
      CO_ASSERT(!cancelled.has_value());
      EXPECT_TRUE(cancelled.error().is<AcpError::HardTimeout>()) << c.name;
      // Both cases drain for at least the 300ms grace, so the 50ms deadline was not used as it
      // stood.
      EXPECT_GE(runtime::Clock::now() - started, 300ms) << c.name;
      co_await client.shutdown();
    }());
    EXPECT_TRUE(logs.contains(c.level, kLogTarget, c.log)) << c.name;
  }
}

// The prompt has a 5s idle limit but a 150ms hard limit, and the busy agent keeps the wait active,
// so the hard limit ends it; the drain then runs out its explicit 200ms grace, and the error names
// that grace.
TEST_F(CancelTest, ADrainWithAGraceEndsInCancelDrainTimeout) {
  ScriptedAgent agent(busy_agent_after(2));
  rt.block_on([&]() -> runtime::awaitable<void> {
    auto client = co_await agent.start(cancel_limits());
    auto stopped = co_await client.session_prompt_blocks_with_idle_timeout("s", kPrompt, 5s, 150ms);
    CO_ASSERT(!stopped.has_value());
    CO_ASSERT(stopped.error().is<AcpError::HardTimeout>());
    auto cancelled = co_await client.cancel_with_cleanup_grace("s", 200ms);
    CO_ASSERT(!cancelled.has_value());
    EXPECT_EQ(cancelled.error().to_string(), "Agent did not stop within 200ms after cancellation");
    EXPECT_FALSE(client.hard_deadline.has_value());
    co_await client.shutdown();
  }());
}

// The agent reads the prompt and session/cancel and never writes; the 100ms idle limit ends the
// prompt, and the drain ends at the 150ms drain idle limit long before its 5s grace.
TEST_F(CancelTest, ASilentAgentEndsTheDrainAtTheIdleLimit) {
  ScriptedAgent agent(json::array({{{"read", 2}}}));
  ClientOptions options = cancel_limits();
  options.drain_idle_timeout = 150ms;
  rt.block_on([&]() -> runtime::awaitable<void> {
    auto client = co_await agent.start(options);
    auto stopped =
        co_await client.session_prompt_blocks_with_idle_timeout("s", kPrompt, 100ms, 10s);
    CO_ASSERT(!stopped.has_value());
    auto cancelled = co_await client.cancel_with_cleanup_grace("s", 5s);
    CO_ASSERT(!cancelled.has_value());
    EXPECT_EQ(cancelled.error().to_string(), "Idle timeout \u2014 no agent activity for 150ms");
    co_await client.shutdown();
  }());
}

}  // namespace
}  // namespace tavrel::acp
