/*
 * Checks the session-update handlers of a started client directly, without running a prompt turn.
 * It covers the recent-tools list, the reply text assembled from message chunks, the run id and
 * config options, the update kinds that only log, and forwarding to run progress with per-turn
 * usage. It also checks how observer events are stamped. Each test shares one scripted agent with
 * an empty script and one client, started in SetUp and shut down in TearDown. A test that discards
 * the client must start a new one before it returns.
 */
#include <gtest/gtest.h>

#include <memory>

#include "acp/client.hpp"
#include "acp_test_support.hpp"
#include "base/log.hpp"

namespace tavrel::acp {
namespace {

using nlohmann::json;
using namespace test_support;

// A started client whose agent only reads; the tests call the update handlers directly.
class SessionUpdatesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The client is started inside a coroutine on the test runtime, so it is held in an optional
    // and emplaced once the agent's start completes.
    rt.block_on([&]() -> runtime::awaitable<void> { client.emplace(co_await agent.start()); }());
  }
  void TearDown() override {
    // Every test must leave `client` engaged: TearDown dereferences it without a check.
    rt.block_on([&]() -> runtime::awaitable<void> { co_await client->shutdown(); }());
  }

  runtime::Runtime rt{small_runtime()};
  // An empty script means the agent never sends anything, so only the handlers the tests call
  // change the client's state.
  ScriptedAgent agent{json::array()};
  std::optional<AcpClient> client;
};

TEST_F(SessionUpdatesTest, ToolTitles) {
  for (const char* title : {"a", "b", "c", "d", "e", "f", "g"}) {
    // A tool call is reported as handled (true), unlike the plain chunk checked at the end of this
    // test.
    EXPECT_TRUE(client->handle_session_update(tool_call(title)));
  }
  // Seven titles went in and six remain: the oldest, "a", was dropped.
  EXPECT_EQ(client->recent_tools(), (std::vector<std::string>{"b", "c", "d", "e", "f", "g"}));
  client->handle_session_update(tool_call("  c "));  // trimmed, moves to the newest place
  EXPECT_EQ(client->recent_tools(), (std::vector<std::string>{"b", "d", "e", "f", "g", "c"}));
  // The trimmed "c" replaces the earlier entry rather than adding a duplicate, but last_tool_title
  // keeps the raw, untrimmed text.
  EXPECT_EQ(client->last_tool_title, "  c ");

  client->handle_session_update(tool_call("   "));
  EXPECT_EQ(client->last_tool_title, "   ");
  // A title that trims to empty updates last_tool_title but leaves the recent list as it was.
  EXPECT_EQ(client->recent_tools().back(), "c");

  client->handle_session_update(tool_call(json()));
  // A tool call whose title is null is recorded under the name "unknown" in both places.
  EXPECT_EQ(client->last_tool_title, "unknown");
  EXPECT_EQ(client->recent_tools().back(), "unknown");
  EXPECT_FALSE(client->handle_session_update(chunk("not a tool call")));
}

TEST_F(SessionUpdatesTest, ReplyTextIsBuiltFromChunksAndToolCalls) {
  // The lengths sit on either side of 600: the 599-character segment before a tool call is missing
  // from the result, while the 600-character one is kept.
  const std::string narration(599, 'n');
  const std::string report(600, 'r');
  client->handle_session_update(chunk(narration));
  client->handle_session_update(tool_call("Read file"));
  client->handle_session_update(chunk(report));
  client->handle_session_update(tool_call("Edit file"));
  client->handle_session_update(chunk("Done."));
  // An image chunk has no text and adds nothing to the reply.
  client->handle_session_update(
      session_update({{"sessionUpdate", "agent_message_chunk"}, {"content", {{"type", "image"}}}}));
  // Kept segments are joined with a blank line: 600 r's, "\n\n", then "Done.".
  EXPECT_EQ(client->take_turn_message().value(), report + "\n\nDone.");
  // Taking the message empties it, so a second take yields no text.
  EXPECT_EQ(client->take_turn_message().value(), std::nullopt);
}

TEST_F(SessionUpdatesTest, RunIdAndConfigOptions) {
  auto info = [](json run_id) {
    json update = {{"sessionUpdate", "session_info_update"}};
    // A discarded value stands for an update with no _meta at all.
    if (!run_id.is_discarded()) update["_meta"] = {{"goose", {{"activeRunId", run_id}}}};
    return session_update(update);
  };
  client->handle_session_update(info("run-1"));
  EXPECT_EQ(client->active_run_id, "run-1");
  client->handle_session_update(info(5));
  client->handle_session_update(info(json(json::value_t::discarded)));
  // Neither a numeric run id nor a missing _meta changes the stored "run-1".
  EXPECT_EQ(client->active_run_id, "run-1");
  client->handle_session_update(info(nullptr));
  // An explicit null clears the run id.
  EXPECT_FALSE(client->active_run_id);

  const json options = json::array({{{"id", "model"}, {"currentValue", "m"}}});
  auto config = [&](std::string session) {
    return session_update({{"sessionUpdate", "config_option_update"}, {"configOptions", options}},
                          std::move(session));
  };
  // The second argument is the session the update is sent for.
  client->handle_session_update(config("s-1"));  // no session in the observer context yet
  EXPECT_FALSE(client->session_config);
  // The context's second field is the session that config updates must match: "s-2" is ignored and
  // "s-1" is stored.
  client->set_observer_context(observer::ObserverContext{std::nullopt, "s-1", "t-1", std::nullopt});
  client->handle_session_update(config("s-2"));
  EXPECT_FALSE(client->session_config);
  client->handle_session_update(config("s-1"));
  ASSERT_TRUE(client->session_config);
  EXPECT_EQ(client->session_config->first, "s-1");
  // The stored value pairs the session with an object that holds only the configOptions.
  EXPECT_EQ(client->session_config->second, (json{{"configOptions", options}}));
}

TEST_F(SessionUpdatesTest, UpdateKindsThatOnlyLog) {
  log::CaptureSink logs;
  // An update without a sessionUpdate kind and a notification with null params both log the same
  // "unknown" line; the keepalive logs nothing.
  client->handle_session_update(session_update({{"noKind", true}}));
  client->handle_session_update(session_update({{"sessionUpdate", "keepalive"}}));
  client->handle_session_update(session_update(
      {{"sessionUpdate", "available_commands_update"},
       {"availableCommands",
        json::array({{{"name", "review"}}, {{"nameless", 1}}, {{"name", "plan"}}})}}));
  client->handle_session_update(session_update(
      {{"sessionUpdate", "tool_call_update"}, {"toolCallId", "c-1"}, {"status", 3}}));
  client->handle_session_update(notification("session/update", nullptr));
  const auto records = logs.records();
  std::vector<std::string> lines;
  for (const auto& r : records) lines.push_back(r.target + ": " + r.message);
  // Three commands were sent but only the two with a name are counted and listed; the
  // tool_call_update's numeric status is shown as "?".
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "acp::update: session/update: unknown",
                       "acp::update: available_commands_update: 2 commands [review, plan]",
                       "acp::tool: tool_call_update: c-1 \u2192 ?",
                       "acp::update: session/update: unknown"}));
}

TEST_F(SessionUpdatesTest, RunProgressGetsEveryUpdateAndTheTurnsUsage) {
  auto run = std::make_shared<RecordingRun>();
  // From here on, every session/update the client handles is also handed to the run.
  client->set_run_progress(run_emitter::RunProgressHandle(run));
  client->handle_session_update(chunk("hi"));
  client->handle_session_update(notification("session/update", {{"sessionId", "s"}}));
  ASSERT_EQ(run->updates.size(), 2u);
  EXPECT_EQ(run->updates[0]["sessionUpdate"], "agent_message_chunk");
  // A notification without an "update" field still reaches the run, as null.
  EXPECT_TRUE(run->updates[1].is_null());

  auto usage = [](std::uint64_t input, std::uint64_t output, double cost) {
    return notification("_goose/unstable/session/update", {{"sessionId", "s"},
                                                           {"update",
                                                            {{"sessionUpdate", "usage_update"},
                                                             {"accumulatedInputTokens", input},
                                                             {"accumulatedOutputTokens", output},
                                                             {"accumulatedCost", cost}}}});
  };
  // A turn without a usage report tells the run nothing.
  client->usage.begin_turn("s");
  EXPECT_FALSE(client->take_turn_usage());
  // No usage report and no turn number: the run records nothing for that turn.
  EXPECT_TRUE(run->usage.empty());

  client->usage.begin_turn("s");
  client->handle_goose_usage_update(usage(10, 2, 0.5));
  // Turn numbers count only turns that had a usage report, so this is turn 1 even though it is the
  // second begin_turn.
  EXPECT_EQ(client->take_turn_usage()->turn, 1u);
  client->usage.begin_turn("s");
  client->handle_goose_usage_update(usage(30, 5, 0.75));
  EXPECT_EQ(client->take_turn_usage()->turn, 2u);
  ASSERT_EQ(run->usage.size(), 2u);
  EXPECT_FALSE(run->usage[0].input || run->usage[0].output || run->usage[0].cost);
  // Reports carry accumulated totals, and the first one yields zero deltas. The second is measured
  // against it: 30-10=20 input, 5-2=3 output, 0.75-0.5=0.25 cost.
  EXPECT_EQ(run->usage[1].input, 20u);
  EXPECT_EQ(run->usage[1].output, 3u);
  EXPECT_EQ(run->usage[1].cost, 0.25);

  // A replaced handle ends its run as crashed; so does a discarded client (below).
  auto next = std::make_shared<RecordingRun>();
  client->set_run_progress(run_emitter::RunProgressHandle(next));
  // Replacing the handle finishes the old run at once.
  ASSERT_FALSE(run->finishes.empty());
  EXPECT_EQ(run->finishes[0].first, run_emitter::dropped_run_ending());
  EXPECT_EQ(run_emitter::dropped_run_ending(),
            (run_emitter::FinishRequest{std::nullopt, true, run_emitter::OutcomeStatus::kStopped,
                                        run_emitter::OutcomeReason::kCrash}));
  EXPECT_TRUE(next->finishes.empty());
  rt.block_on([&]() -> runtime::awaitable<void> { co_await client->shutdown(); }());
  // Discarding the client finishes the run it still holds; shutdown first, so the agent is stopped
  // before the client goes.
  client.reset();
  EXPECT_EQ(next->finishes.size(), 1u);
  // Restarted so TearDown has a client to shut down.
  rt.block_on([&]() -> runtime::awaitable<void> { client.emplace(co_await agent.start()); }());
}

TEST_F(SessionUpdatesTest, UnusableUsageReportsAreLoggedAndDropped) {
  log::CaptureSink logs;
  client->usage.begin_turn("s");
  // A message without params is the first of the two logged cases.
  client->handle_goose_usage_update(json{{"method", "_goose/unstable/session/update"}});
  client->handle_goose_usage_update(notification(
      "_goose/unstable/session/update",
      {{"sessionId", "s"}, {"update", {{"sessionUpdate", "usage_update"}, {"used", nullptr}}}}));
  // A report of another kind is dropped without a log line; the count of two records below depends
  // on this.
  client->handle_goose_usage_update(
      notification("_goose/unstable/session/update",
                   {{"sessionId", "s"}, {"update", {{"sessionUpdate", "other"}}}}));
  EXPECT_FALSE(client->take_turn_usage());
  EXPECT_TRUE(logs.contains(log::Level::kDebug, "acp::usage",
                            "_goose/unstable/session/update: missing params"));
  EXPECT_TRUE(logs.contains(
      log::Level::kDebug, "acp::usage",
      "_goose/unstable/session/update: deserialization error: invalid type: null, expected u64"));
  EXPECT_EQ(logs.records().size(), 2u);
}

TEST_F(SessionUpdatesTest, ObserveStampsTheClientsSlotAndContext) {
  // With no observer set, the event is discarded and nothing is kept to replay later.
  client->observe("turn_started", json{{"a", 1}});  // no observer: dropped
  auto bus = observer::ObserverHandle::in_process();
  client->observer = bus;
  client->agent_index = 3;
  client->set_observer_context(observer::ObserverContext{"c", "s", "t", "now"});
  client->observe("turn_started", json{{"a", 1}});
  const auto events = bus.snapshot();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, "turn_started");
  EXPECT_EQ(events[0].agent_index, 3u);
  // The context's third field becomes the event's turn id, and agent_index is copied from the
  // client.
  EXPECT_EQ(events[0].turn_id, "t");
  EXPECT_EQ(events[0].payload, (json{{"a", 1}}));
}

}  // namespace
}  // namespace tavrel::acp
