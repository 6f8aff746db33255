// The completed-turn post: its wording for each stop reason with and without a run, the byte
// budget with the step-limit line and code-fence repair, the deliberate silence, and the post
// published for a real agent client over the fake relay.
#include "pool/posts/completed_turn.hpp"

#include <gtest/gtest.h>

#include "base/utf8.hpp"
#include "harness/pool/posts/posts_fixture.hpp"

namespace tavrel::pool {
namespace {

using namespace test;
using acp::StopReason;
using run_emitter::FinishRequest;
using run_emitter::OutcomeReason;
using run_emitter::OutcomeStatus;
using stop_notice::StopKind;

const std::vector<std::string> kSteps = {"mcp__tavrel__read_file"};
const std::string kStepsSentence = " The last step I ran was read file.";

// Expected notices come from the same functions the code under test uses, so these tests check
// which notice is chosen and where it goes, not its wording.
std::string notice(StopKind kind) { return stop_notice::stop_notice(kind, kSteps); }
std::string limit_line() { return stop_notice::step_limit_line(kSteps); }

TurnReply reply(std::optional<std::string> message, bool final_text,
                std::vector<std::string> steps = kSteps) {
  return TurnReply{std::move(message), final_text, std::move(steps), std::nullopt};
}

// Reduces a result to one string: the error text, "silence" when nothing is posted, or the post
// text. This lets one table compare all three outcomes.
std::string text_of(const expected<std::optional<TurnPost>, acp::AcpError>& post) {
  if (!post) return "error: " + post.error().to_string();
  if (!*post) return "silence";
  return (*post)->text;
}

TEST(WordTurnPost, WithoutARun) {
  // A reply marked as having final text but carrying no message is reported as a protocol error.
  const std::string no_final = "error: Protocol error: " + std::string(kNoFinalMessageText);
  struct Case {
    const char* name;
    TurnReply reply;
    StopReason reason;
    std::string text;
  };
  // With final text, only the step limit adds anything: its line, after a blank line. Kept
  // narration stays as it is for an end turn but gets the output-limit notice appended. With no
  // text, the stop reason picks the notice. Only an end turn with no text and no steps is silent;
  // a cancel with no steps still gets a notice.
  const Case cases[] = {
      {"final text, end turn", reply("done", true), StopReason::EndTurn, "done"},
      {"final text, output limit: no notice", reply("done", true), StopReason::MaxTokens, "done"},
      {"final text, cancelled", reply("done", true), StopReason::Cancelled, "done"},
      {"final text, refusal", reply("done", true), StopReason::Refusal, "done"},
      {"final text, step limit: the line", reply("done", true), StopReason::MaxTurnRequests,
       "done\n\n" + limit_line()},
      {"final text expected but missing", reply(std::nullopt, true), StopReason::EndTurn,
       no_final},
      {"kept narration, end turn: unchanged", reply("narration", false), StopReason::EndTurn,
       "narration"},
      {"narration, output limit: notice after it", reply("narration", false),
       StopReason::MaxTokens, "narration\n\n" + notice(StopKind::kOutputLimit)},
      {"nothing, end turn, steps: the no-final-reply notice", reply(std::nullopt, false),
       StopReason::EndTurn, notice(StopKind::kNoFinalReply)},
      {"nothing, refusal", reply(std::nullopt, false), StopReason::Refusal,
       notice(StopKind::kModelDeclined)},
      {"nothing, step limit", reply(std::nullopt, false), StopReason::MaxTurnRequests,
       notice(StopKind::kStepLimit)},
      {"nothing, cancelled, no steps", reply(std::nullopt, false, {}), StopReason::Cancelled,
       stop_notice::stop_notice(StopKind::kStopped, {})},
      {"nothing at all, end turn: a deliberate silence", reply(std::nullopt, false, {}),
       StopReason::EndTurn, "silence"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // With no run handle, a post carries no tags.
    const auto post = word_turn_post(c.reply, c.reason, nullptr);
    EXPECT_EQ(text_of(post), c.text);
    if (post && *post) {
      EXPECT_TRUE((*post)->tags.empty());
    }
  }
}

TEST(WordTurnPost, LogsNarrationAndSilence) {
  log::CaptureSink logs;
  (void)word_turn_post(reply("narration", false), StopReason::EndTurn, nullptr);
  const auto warnings = logs.find(
      Level::kWarn, "pool::prompt",
      "turn ended with no text after its last tool call — not publishing narration");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].field("stop_reason")->value, "EndTurn");
  EXPECT_EQ(warnings[0].field("last_tool")->value, "<none>");
  (void)word_turn_post(reply(std::nullopt, false, {}), StopReason::EndTurn, nullptr);
  EXPECT_TRUE(logs.contains(Level::kInfo, "pool::prompt",
                            "turn ended without a reply — nothing to publish"));
}

// The post budget is 65,536 bytes, and the blank-line separator costs 2 of them.
TEST(WordTurnPost, NoticeAloneWhenMessageAndNoticeWouldPassTheLimit) {
  // Three long step names make a notice of about 200 bytes.
  const std::vector<std::string> steps = {std::string(40, 'a'), std::string(40, 'b'),
                                          std::string(40, 'c')};
  const std::string n = stop_notice::stop_notice(StopKind::kOutputLimit, steps);
  // Ensures the 65,400-byte message, the separator and the notice together pass the budget, so
  // only the notice is posted.
  ASSERT_GT(n.size(), 136u);  // 65,400 + 2 + the notice passes 65,536
  const std::string big(65400, 'm');
  EXPECT_EQ(text_of(word_turn_post(reply(big, false, steps), StopReason::MaxTokens, nullptr)), n);
  // 65,000 + 2 + about 200 stays under the budget, so message and notice are both kept.
  const std::string fits(65000, 'm');
  EXPECT_EQ(text_of(word_turn_post(reply(fits, false, steps), StopReason::MaxTokens, nullptr)),
            fits + "\n\n" + n);
  // Sized so the message, separator and notice come to exactly 65,536 bytes; the budget is
  // inclusive.
  const std::string exact(65536 - 2 - n.size(), 'm');
  EXPECT_EQ(text_of(word_turn_post(reply(exact, false, steps), StopReason::MaxTokens, nullptr))
                .size(),
            65536u);
}

TEST(WithStepLimitLine, KeepsTheBudgetAndClosesFences) {
  const std::string line(120, 'L');
  struct Case {
    const char* name;
    std::string message;
    std::string expected;
  };
  const std::string fenced_head = "```python\nprint(1)\n";
  // The message plus separator plus line is 65,400 + 2 + 120 = 65,522, which fits. A 65,500-byte
  // message is cut to 65,404 bytes, followed by " [...]" (6 bytes). A cut that ends inside a fence
  // also gets "\n```" (4 bytes), giving 65,404 + 6 + 4 + 2 + 120 = 65,536.
  const Case cases[] = {
      {"fits", std::string(65400, 'a'), std::string(65400, 'a') + "\n\n" + line},
      {"cut at 65,404 bytes", std::string(65500, 'a'),
       std::string(65404, 'a') + " [...]" + "\n\n" + line},
      {"short message inside a fence", "see:\n```\ncode", "see:\n```\ncode\n```\n\n" + line},
      {"cut part inside a fence", fenced_head + std::string(65500 - fenced_head.size(), 'a'),
       fenced_head + std::string(65404 - fenced_head.size(), 'a') + " [...]\n```\n\n" + line},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = with_step_limit_line(c.message, line);
    EXPECT_EQ(text, c.expected);
    // Every case, fence repair included, must stay within the budget.
    EXPECT_LE(text.size(), 65536u);
  }
  // A cut never splits a character: 4-byte characters end on 65,404 only when aligned.
  std::string emoji;
  while (emoji.size() < 65500) emoji += "\xF0\x9F\x91\x80";
  // 65,404 is a multiple of 4, so the cut lands on a character boundary: 65,404 + 6 + 2 + 120 =
  // 65,532 bytes.
  const std::string cut = with_step_limit_line(emoji, line);
  EXPECT_TRUE(base::is_valid_utf8(cut));
  EXPECT_EQ(cut.size(), 65404 / 4 * 4 + 6 + 2 + line.size());
}

// A line that starts, after spaces or tabs, with three or more backticks opens or closes a fence.
// Two backticks or backticks mid-line do not count, and CRLF line ends are handled.
TEST(EndsInsideCodeFence, CountsFenceLines) {
  struct Case {
    const char* text;
    bool inside;
  };
  const Case cases[] = {
      {"", false},
      {"```", true},
      {"```rust\nfn main() {}\n```", false},
      {"  ```\n", true},
      {"\t```js", true},
      {"``not a fence", false},
      {"````\nfour backticks", true},
      {"```\r\ncode\r\n```\r\n", false},
      {"text ``` in the middle", false},
  };
  for (const Case& c : cases) EXPECT_EQ(ends_inside_code_fence(c.text), c.inside) << c.text;
}

TEST(WordTurnPost, WithARunSetsOutcomeTagsAndDetails) {
  // A record whose second value is 0 makes a step-limit stop count as completed. Its third value
  // is the "Done so far" text used in notices.
  const run_emitter::RunRecordView details{1, 1, "Done so far: tests."};
  const run_emitter::RunRecordView plan_complete{2, 0, "Done so far: tests, docs."};
  const run_emitter::RunRecordView empty{};
  struct Case {
    const char* name;
    TurnReply reply;
    StopReason reason;
    run_emitter::RunRecordView record;
    bool unstarted;
    std::string text;
    FinishRequest outcome;
  };
  // Outcomes follow the stop reason. A step-limit or output-limit stop marks the run stopped and
  // resumable, and the details sentence replaces the generic line when it is non-empty. A cancel
  // marks it cancelled and a refusal marks it failed. Silence still records a completed outcome.
  const Case cases[] = {
      {"final text, end turn", reply("done", true), StopReason::EndTurn, details, false, "done",
       {std::nullopt, false, OutcomeStatus::kCompleted, std::nullopt}},
      {"final text, end turn, plan items left: partial", reply("done", true),
       StopReason::EndTurn, details, true, "done",
       {std::nullopt, false, OutcomeStatus::kPartial, std::nullopt}},
      {"step limit, items left: details replace the line", reply("done", true),
       StopReason::MaxTurnRequests, details, false,
       "done\n\nI stopped before finishing: I reached the step limit for one turn. Done so far: "
       "tests. Reply to continue from here.",
       {std::nullopt, true, OutcomeStatus::kStopped, OutcomeReason::kBudget}},
      {"step limit, plan complete: treated as end turn", reply("done", true),
       StopReason::MaxTurnRequests, plan_complete, false, "done",
       {std::nullopt, false, OutcomeStatus::kCompleted, std::nullopt}},
      {"output limit, nothing: notice with details", reply(std::nullopt, false),
       StopReason::MaxTokens, details, false,
       "I stopped before finishing: I reached the output limit for one reply. Done so far: "
       "tests. Reply to continue from here.",
       {std::nullopt, true, OutcomeStatus::kStopped, OutcomeReason::kTurnLimit}},
      {"end turn, steps only: stopped, resumable", reply(std::nullopt, false),
       StopReason::EndTurn, empty, false, notice(StopKind::kNoFinalReply),
       {std::nullopt, true, OutcomeStatus::kStopped, std::nullopt}},
      {"empty details keep the line, still matched", reply("done", true),
       StopReason::MaxTurnRequests, run_emitter::RunRecordView{0, 1, ""}, false,
       "done\n\n" + limit_line(),
       {std::nullopt, true, OutcomeStatus::kStopped, OutcomeReason::kBudget}},
      {"cancelled with text", reply("done", true), StopReason::Cancelled, details, false, "done",
       {std::nullopt, true, OutcomeStatus::kCancelled, OutcomeReason::kCancelled}},
      {"refusal", reply(std::nullopt, false), StopReason::Refusal, details, false,
       "I stopped before finishing: the model declined to continue. Done so far: tests. Reply "
       "to continue from here.",
       {std::nullopt, false, OutcomeStatus::kFailed, OutcomeReason::kModelError}},
      {"silence: completed, nothing posted", reply(std::nullopt, false, {}), StopReason::EndTurn,
       details, true, "silence",
       {std::nullopt, false, OutcomeStatus::kCompleted, std::nullopt}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The scripted run returns the given record and unstarted flag and records each outcome it is
    // given.
    auto run = std::make_shared<ScriptedRun>(c.record, c.unstarted);
    const run_emitter::RunProgressHandle handle(run);
    const auto post = word_turn_post(c.reply, c.reason, &handle);
    EXPECT_EQ(text_of(post), c.text);
    // Exactly one outcome is recorded per wording, silence included.
    ASSERT_EQ(run->outcomes.size(), 1u);
    EXPECT_EQ(run->outcomes[0], c.outcome);
    if (post && *post) {
      // A post carries the run's final tags for that same outcome.
      EXPECT_EQ((*post)->tags, run->final_tags(c.outcome));
    }
  }
}

// An error records no outcome, so the run can still be finished elsewhere.
TEST(WordTurnPost, ErrorsLeaveTheRunUntouched) {
  auto run = std::make_shared<ScriptedRun>();
  const run_emitter::RunProgressHandle handle(run);
  EXPECT_FALSE(word_turn_post(reply(std::nullopt, true), StopReason::EndTurn, &handle));
  EXPECT_TRUE(run->outcomes.empty());
}

// 300 bytes of details would push the post past the budget. The generic line is kept instead, and
// the message is sized so that line fits exactly.
TEST(WordTurnPost, DetailsThatWouldPassTheLimitAreSkipped) {
  auto run = std::make_shared<ScriptedRun>(run_emitter::RunRecordView{0, 1, std::string(300, 'd')});
  const run_emitter::RunProgressHandle handle(run);
  const std::string message(65536 - 2 - limit_line().size(), 'm');
  const auto post = word_turn_post(reply(message, true), StopReason::MaxTurnRequests, &handle);
  EXPECT_EQ(text_of(post), message + "\n\n" + limit_line());
}

class PublishCompletedTurn : public PostsFixture {
 protected:
  void SetUp() override {
    // Each test gets a fresh idle agent with a scripted run attached; TearDown shuts it down.
    client.emplace(spawn_idle_agent());
    run_record = std::make_shared<ScriptedRun>();
    client->set_run_progress(run_emitter::RunProgressHandle(run_record));
  }
  void TearDown() override {
    run(client->shutdown());
    client.reset();
  }
  expected<std::optional<std::string>, acp::AcpError> publish(
      std::optional<queue::FlushBatch> batch, PromptSource source,
      StopReason reason = StopReason::EndTurn) {
    ReplyPublisher p = publisher();
    p.channel_info = ChannelInfoResolver(make_client(), ChannelInfoSeed{{kChannel, {"r", "stream"}}},
                                         test_limits());
    return run(publish_completed_turn(std::move(batch), *client, std::move(p), source, reason));
  }

  std::optional<acp::AcpClient> client;
  std::shared_ptr<ScriptedRun> run_record;
};

TEST_F(PublishCompletedTurn, PublishesToTheNewestEventIncludingAcceptedSteers) {
  const json first = message(kTime);
  const json steer = message(kTime + 30);
  const json older_steer = message(kTime - 30);
  client->turn_text.current_text = "the answer";
  // The withheld events include a newer steer, an older one and the trigger again. The reply
  // quotes the one with the latest time, the newer steer.
  client->withheld_events = batch_of({steer, older_steer, first}).events;  // `first` twice
  auto id = publish(batch_of({first}), PromptSource::channel(kChannel));
  ASSERT_TRUE(id && *id) << (id ? "none" : id.error().to_string());
  const auto replies = stored_of_kind(*relay, 9);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0]["content"], "the answer");
  EXPECT_EQ(replies[0]["tags"][1], json({"q", steer["id"]}));  // placed at the newest event
  // The published id is handed to the run as its final post.
  EXPECT_EQ(run_record->final_posts, std::vector<std::string>{**id});
  // Publishing takes the turn text, leaving the client's buffer empty.
  EXPECT_TRUE(client->turn_text.current_text.empty());  // the message was taken
}

TEST_F(PublishCompletedTurn, HeartbeatSilenceAndMissingBatch) {
  client->turn_text.current_text = "heartbeat musing";
  // A heartbeat discards its text, publishes nothing and records no outcome.
  auto heartbeat = publish(std::nullopt, PromptSource::heartbeat());
  ASSERT_TRUE(heartbeat);
  EXPECT_EQ(*heartbeat, std::nullopt);
  EXPECT_TRUE(client->turn_text.current_text.empty());
  EXPECT_TRUE(run_record->outcomes.empty());

  // A channel turn with no text and no steps is silent.
  auto silence = publish(batch_of({message(kTime)}), PromptSource::channel(kChannel));
  ASSERT_TRUE(silence);
  EXPECT_EQ(*silence, std::nullopt);

  client->turn_text.current_text = "orphan";
  // Text with no triggering batch is an error. None of the three calls reached the relay's /events
  // path.
  auto orphan = publish(std::nullopt, PromptSource::channel(kChannel));
  ASSERT_FALSE(orphan);
  EXPECT_EQ(orphan.error().to_string(),
            "Protocol error: selected harness reply is missing its triggering batch");
  EXPECT_TRUE(relay->requests("/events").empty());
}

TEST_F(PublishCompletedTurn, AFailedPublishIsReturned) {
  client->turn_text.current_text = "the answer";
  relay->script("/events", error_reply());
  auto id = publish(batch_of({message(kTime)}), PromptSource::channel(kChannel));
  ASSERT_FALSE(id);
  EXPECT_TRUE(id.error().to_string().starts_with("Protocol error: trusted reply publish failed: "));
  // A failed publish records no final post, but the outcome set while wording the post is kept.
  EXPECT_TRUE(run_record->final_posts.empty());
  EXPECT_EQ(run_record->outcomes.size(), 1u);  // the outcome set while wording stays
}

}  // namespace
}  // namespace tavrel::pool
