// Failure and stop notices and the turn metric over the fake relay: where they land, what they
// log when the relay fails or stalls, and the stop notice's one retry as a failure notice.
#include "pool/posts/notices.hpp"

#include <gtest/gtest.h>

#include "core/observer.hpp"
#include "harness/pool/posts/posts_fixture.hpp"
#include "pool/posts/turn_metric.hpp"
#include "run_emitter/ended_runs.hpp"

namespace tavrel::pool {
namespace {

using namespace test;
using stop_notice::StopKind;

// The URL the fake relay answers on; it appears inside the expected HTTP 500 text, so the logged
// line must match it exactly.
const std::string kEventsUrl = "http://relay.test/events";

// Clears the process-wide ended-runs registry before and after every test, so a run recorded in
// one test cannot lend its tags to a notice in another.
class FailureNotice : public PostsFixture {
 protected:
  void SetUp() override { run_emitter::EndedRuns::process_wide().clear(); }
  void TearDown() override { run_emitter::EndedRuns::process_wide().clear(); }
  // Builds a fresh client for each call and runs the notice to completion under the short test
  // limits, which give the failure notice 300ms.
  void post(queue::FlushBatch batch, std::string text) {
    run(post_failure_notice(make_client(), std::move(batch), std::move(text), test_post_limits()));
  }
};

// The notice carries the final tags of the run that ended for its trigger, taken from run
// progress's ended runs; a trigger no run ended for gets none.
TEST_F(FailureNotice, UnresolvedChannelIsPlacedAsAChannelWithTheEndedRunsTags) {
  // Two triggers one second apart, so their ids differ; only the first gets an ended run below.
  const json trigger = message(kTime);
  const json other = message(kTime + 1);
  run_emitter::EndedRun ended;
  ended.run_id = "run-1";
  ended.trigger_ids = {trigger["id"].get<std::string>()};
  ended.channel = kChannel;
  ended.resumable = true;
  ended.status = run_emitter::OutcomeStatus::kFailed;
  ended.reason = run_emitter::OutcomeReason::kCrash;
  // The notice reads the final tags from this shared registry, matching on the trigger's id listed
  // in trigger_ids.
  run_emitter::EndedRuns::process_wide().record(ended);

  post(batch_of({trigger}), "it failed");
  post(batch_of({other}), "it failed too");
  const auto notices = stored_of_kind(*relay, 9);
  ASSERT_EQ(notices.size(), 2u);
  EXPECT_EQ(notices[0]["content"], "it failed");
  // Tag order: the channel ("h"), then the quote of the trigger ("q"), then the run's tags; the
  // outcome tag carries status and reason as two values, and "1" marks it resumable.
  EXPECT_EQ(notices[0]["tags"], json::array({{"h", kChannelText},
                                             {"q", trigger["id"]},
                                             {"run", "run-1"},
                                             {"run_outcome", "failed", "crash"},
                                             {"run_resumable", "1"},
                                             {"run_trigger", trigger["id"]}}));
  // The second trigger has no ended run, so its notice keeps only the placement tags.
  EXPECT_EQ(notices[1]["tags"], json::array({{"h", kChannelText}, {"q", other["id"]}}));
  // A notice that lands logs nothing at warn level.
  EXPECT_TRUE(messages(Level::kWarn, kPoolLogTarget).empty());
}

// Every failing path must leave exactly one warn line on the pool target, carrying the channel
// even when there was no trigger to place against.
TEST_F(FailureNotice, LogsEachFailureWithItsChannel) {
  struct Case {
    const char* name;
    std::vector<json> batch;
    std::string text;
    std::optional<tavrel::test::FakeRelay::Reply> submit;
    std::string line;
  };
  // Cases: an empty batch, content one byte over the 65536-byte limit, a relay that answers HTTP
  // 500, and a relay that answers too late. Only the last two reach the relay, so only they script
  // a reply.
  const Case cases[] = {
      {"no trigger", {}, "x", std::nullopt,
       "failure notice: trusted reply publish requires a triggering event"},
      {"too long", {message(kTime)}, std::string(65537, 'x'), std::nullopt,
       "failure notice: build failed: content exceeds maximum size of 65536 bytes (got 65537)"},
      {"refused", {message(kTime)}, "x", error_reply(),
       "failure notice failed: " + http_500_text(kEventsUrl)},
      {"too slow", {message(kTime)}, "x", slow_reply(), "failure notice timed out"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    logs.clear();
    if (c.submit) relay->script("/events", *c.submit);
    const auto started = runtime::Clock::now();
    post(batch_of(c.batch), c.text);
    // The slow reply is cut off by the 300ms notice limit, well under this 2s bound.
    EXPECT_LT(runtime::Clock::now() - started, 2s);
    const auto records = logs.find(Level::kWarn, kPoolLogTarget, c.line);
    // On a mismatch, prints every warn message so the wrong line shows.
    ASSERT_EQ(records.size(), 1u) << testing::PrintToString(messages(Level::kWarn, kPoolLogTarget));
    EXPECT_EQ(records[0].field("channel")->value, kChannelText);
  }
}

// Each test gets an idle agent client with what a turn would have gathered: one tool title and a
// half-written reply, so the tests can check the partial reply is dropped.
class StopNotice : public PostsFixture {
 protected:
  void SetUp() override {
    client.emplace(spawn_idle_agent());
    client->recent_tool_titles = {"mcp__tavrel__read_file"};
    client->turn_text.current_text = "half an answer";
  }
  // The client is shut down inside the runtime before it is destroyed.
  void TearDown() override {
    run(client->shutdown());
    client.reset();
  }
  // The channel is seeded as type "stream", so placement needs no channel lookup. Every stop
  // notice here is for the time limit.
  void publish(std::optional<queue::FlushBatch> batch, PromptSource source) {
    ReplyPublisher p = publisher();
    p.channel_info = ChannelInfoResolver(make_client(),
                                         ChannelInfoSeed{{kChannel, {"r", "stream"}}},
                                         test_limits());
    run(publish_stop_notice(*client, std::move(p), std::move(batch), source,
                            StopKind::kTimeLimit));
  }
  // Optional so SetUp can build it and TearDown can destroy it after shutdown.
  std::optional<acp::AcpClient> client;
};

TEST_F(StopNotice, PublishesWithTheRunsDetailsAndRecordsTheFinalPost) {
  // The record's text "Done: x." becomes the steps sentence of the notice.
  auto run_record = std::make_shared<ScriptedRun>(run_emitter::RunRecordView{1, 1, "Done: x."});
  client->set_run_progress(run_emitter::RunProgressHandle(run_record));
  publish(batch_of({message(kTime)}), PromptSource::channel(kChannel));
  const auto notices = stored_of_kind(*relay, 9);
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0]["content"],
            "I stopped before finishing: I reached the time limit for one turn. Done: x. Reply to "
            "continue from here.");
  // Expected outcome: stopped on timeout. The true flag is what makes ScriptedRun add the
  // run_resumable tag checked below.
  const run_emitter::FinishRequest timeout{std::nullopt, true,
                                           run_emitter::OutcomeStatus::kStopped,
                                           run_emitter::OutcomeReason::kTimeout};
  // Exactly one outcome is set on the run, and no other before it.
  EXPECT_EQ(run_record->outcomes, std::vector<run_emitter::FinishRequest>{timeout});
  EXPECT_EQ(notices[0]["tags"].back(), json({"run_resumable", "1"}));
  // The run is told the id of the notice as its final post.
  EXPECT_EQ(run_record->final_posts, std::vector<std::string>{notices[0]["id"]});
  EXPECT_TRUE(client->turn_text.current_text.empty());  // the partial reply was discarded
}

// Both the submission and the confirmation by id fail. The stop notice is logged at error level,
// then sent once more as a plain failure notice, and that second send is stored.
TEST_F(StopNotice, FallsBackOnceToAPlainFailureNotice) {
  relay->script("/events", error_reply());
  relay->script("/query", error_reply());  // the confirmation does not find it either
  publish(batch_of({message(kTime)}), PromptSource::channel(kChannel));
  const auto records = logs.find(
      Level::kError, "pool::prompt",
      "stop notice publish failed (Protocol error: trusted reply publish failed: " +
          http_500_text(kEventsUrl) + ") — trying once more as a failure notice");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].field("channel")->value, kChannelText);
  const auto notices = stored_of_kind(*relay, 9);
  ASSERT_EQ(notices.size(), 1u);
  // No steps sentence in the second try.
  EXPECT_EQ(notices[0]["content"], stop_notice::stop_notice(StopKind::kTimeLimit, {}));
}

// Without a batch, or for a heartbeat prompt, nothing is sent to the relay, yet the partial reply
// is still cleared.
TEST_F(StopNotice, NothingForAHeartbeatOrWithoutABatch) {
  publish(std::nullopt, PromptSource::channel(kChannel));
  publish(batch_of({message(kTime)}), PromptSource::heartbeat());
  EXPECT_TRUE(relay->requests("/events").empty());
  EXPECT_TRUE(client->turn_text.current_text.empty());
}

class TurnMetric : public PostsFixture {
 protected:
  // Fixed inputs with cumulative totals (100 in, 50 out) and per-turn deltas (10 in, 5 out), so
  // the payload's "turn" and "cumulative" parts can be told apart.
  TurnMetricInputs inputs() {
    TurnMetricInputs in;
    in.agent_identity = "tavrel-agent";
    in.owner_key = owner.public_key();
    in.turn_id = "9b2e6c1a-1f0e-4c55-9a64-1d2f3e4a5b6c";
    in.channel = kChannel;
    in.timing.total_ms = 1234;
    in.timing.brief = "grounded";
    in.stop_reason = core::agent_turn_metric::StopReason::kEndTurn;
    usage::TurnUsage u;
    u.session_id = "sess-1";
    u.model = "model-x";
    u.turn = 3;
    u.input_tokens = 100;
    u.output_tokens = 50;
    u.input_tokens_delta = 10;
    u.output_tokens_delta = 5;
    u.cost = 0.5;
    u.cost_delta = 0.25;
    u.delta_reliable = true;
    in.usage = u;
    return in;
  }
  void publish(TurnMetricInputs in) {
    run(publish_agent_turn_metric(make_client(), std::move(in), test_post_limits()));
  }
  // Warnings of the metrics target, which is where every failed metric is logged.
  std::vector<std::string> warnings() { return messages(Level::kWarn, "pool::metrics"); }

  // A fresh owner key for each test; the metric is sealed to its public key and opened with it
  // below.
  nostr::Keys owner = nostr::Keys::generate();
};

TEST_F(TurnMetric, PublishesTheSealedMetricForTheOwner) {
  publish(inputs());
  // The timing line is logged from the inputs before anything is published, and it lists only the
  // fields that were set.
  const auto timing = logs.find(Level::kInfo, "pool::metrics", "harness turn timing");
  ASSERT_EQ(timing.size(), 1u);
  EXPECT_EQ(timing[0].field("total_ms")->value, "1234");
  EXPECT_EQ(timing[0].field("brief")->value, "grounded");
  EXPECT_EQ(timing[0].field("semantic_route"), nullptr);  // only what was measured

  // The metric is kind 44200, addressed to the owner by "p" and naming the agent's public key.
  const auto metrics = stored_of_kind(*relay, 44200);
  ASSERT_EQ(metrics.size(), 1u);
  EXPECT_EQ(metrics[0]["tags"], json::array({{"p", owner.public_key().to_hex()},
                                             {"agent", agent_keys->public_key().to_hex()}}));
  // Opens the sealed payload with the owner's keys; value() throws if it cannot be opened.
  const auto opened =
      core::observer::decrypt_observer_payload(owner, event_of(metrics[0])).value();
  EXPECT_EQ(opened["harness"], "tavrel-agent");
  EXPECT_EQ(opened["channelId"], kChannelText);
  EXPECT_EQ(opened["sessionId"], "sess-1");
  EXPECT_EQ(opened["turnSeq"], 3);
  // The turn figure is the delta (10); the cumulative figure is the total (100).
  EXPECT_EQ(opened["turn"]["inputTokens"], 10);
  EXPECT_EQ(opened["cumulative"]["inputTokens"], 100);
  EXPECT_EQ(opened["stopReason"], "end_turn");
  EXPECT_EQ(opened["timing"], json({{"brief", "grounded"}, {"totalMs", 1234}}));
  EXPECT_TRUE(opened["timestamp"].get<std::string>().ends_with("Z"));
  // Millisecond UTC timestamps have 24 characters, for example 4+1+2+1+2 for the date, 1 for "T",
  // 2+1+2+1+2 for the time, 1+3 for the milliseconds and 1 for "Z".
  EXPECT_EQ(opened["timestamp"].get<std::string>().size(), 24u);  // milliseconds
  EXPECT_TRUE(warnings().empty());
}

TEST_F(TurnMetric, HeartbeatPayloadHasNoChannel) {
  TurnMetricInputs in = inputs();
  in.channel.reset();
  // Builds the payload straight from the inputs and the usage, without publishing it.
  const auto payload = core::agent_turn_metric::to_json(turn_metric_payload(in, *in.usage));
  // The metric's wire format writes an absent channel as null.
  EXPECT_TRUE(payload.at("channelId").is_null());
}

// No usage or no owner ends quietly; a negative cost delta fails encryption; a refusing or slow
// relay fails the publish. The timing line is logged in every case, and no metric is stored in any
// of them.
TEST_F(TurnMetric, EndsEarlyWithOneLineEach) {
  struct Case {
    const char* name;
    std::function<void(TurnMetricInputs&)> change;
    std::optional<tavrel::test::FakeRelay::Reply> submit;
    std::string warning;  // empty: no warning, no event
  };
  const Case cases[] = {
      {"no usage", [](TurnMetricInputs& in) { in.usage.reset(); }, std::nullopt, ""},
      {"no owner", [](TurnMetricInputs& in) { in.owner_key.reset(); }, std::nullopt, ""},
      {"negative cost", [](TurnMetricInputs& in) { in.usage->cost_delta = -1.0; }, std::nullopt,
       "NIP-AM: encrypt failed: "},
      {"relay refuses", [](TurnMetricInputs&) {}, error_reply(),
       "NIP-AM: publish failed: " + http_500_text(kEventsUrl)},
      {"relay too slow", [](TurnMetricInputs&) {}, slow_reply(), "NIP-AM: publish timed out"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    logs.clear();
    TurnMetricInputs in = inputs();
    c.change(in);
    if (c.submit) relay->script("/events", *c.submit);
    const auto started = runtime::Clock::now();
    publish(std::move(in));
    // The 300ms metric limit keeps the slow relay under this 1s bound.
    EXPECT_LT(runtime::Clock::now() - started, 1s);
    EXPECT_TRUE(logs.contains(Level::kInfo, "pool::metrics", "harness turn timing"));
    const auto lines = warnings();
    if (c.warning.empty()) {
      EXPECT_TRUE(lines.empty());
    } else {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_TRUE(lines[0].starts_with(c.warning)) << lines[0];
      const auto record = logs.find(Level::kWarn, "pool::metrics", lines[0]);
      EXPECT_EQ(record[0].field("session_id")->value, "sess-1");
      // inputs() always sets the same turn id, so a fresh call gives the expected value.
      EXPECT_EQ(record[0].field("turn_id")->value, inputs().turn_id);
    }
  }
  // Checked once after every case: not even the relay-refused attempts stored a metric.
  EXPECT_TRUE(stored_of_kind(*relay, 44200).empty());
}

}  // namespace
}  // namespace tavrel::pool
