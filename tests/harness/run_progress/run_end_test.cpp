/*
 * Covers how a run ends and what can be read afterwards. finish sets the final state and a
 * summary, closes open steps, queues a Finished draft at the finish time and computes usage. For a
 * completed or partial run, the summary comes from the request detail, else from the first line of
 * the agent's message with markdown marks removed, else "Finished.". Other outcomes take fixed
 * sentences. After finish the tracker ignores further input, but snapshot and record still work,
 * and RunRecord::notice_details turns a record into one line of text.
 */
#include <gtest/gtest.h>

#include "run_progress/run_tracker.hpp"

namespace tavrel::run_progress {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;
using run_emitter::FinishRequest;
using ES = run_emitter::OutcomeStatus;
using ER = run_emitter::OutcomeReason;

const Time kEndT0 = Time(std::chrono::seconds(1'700'000'000));
Time end_at_ms(int ms) { return kEndT0 + milliseconds(ms); }

RunTracker started_end() {
  RunTracker tracker(TrackerSeed{"run-1", "Fix it"}, kEndT0);
  tracker.start(kEndT0);
  return tracker;
}

json message(const std::string& text) {
  return {{"sessionUpdate", "agent_message_chunk"}, {"content", {{"type", "text"}, {"text", text}}}};
}

// The tracker labels this step "Reading <path>" with the path as its detail.
json end_read_call(const std::string& id, const std::string& path) {
  return {{"sessionUpdate", "tool_call"}, {"toolCallId", id}, {"title", "Read " + path},
          {"kind", "read"}, {"locations", json::array({{{"path", path}}})}};
}

TEST(RunEndTest, FinishSetsStateSummaryAndUsage) {
  struct Case {
    const char* name;
    FinishRequest request;
    std::string message_text;
    RunState state;
    std::string summary;
  };
  // Leading blank lines, CRLF and heading marks are stripped, but inline emphasis is kept.
  const Case cases[] = {
      {"heading", {std::nullopt, false, ES::kCompleted, std::nullopt}, "\r\n  ## Fixed *the* race\r\nmore",
       RunState::Finished, "Fixed *the* race"},
      {"list item", {std::nullopt, false, ES::kPartial, std::nullopt}, "\n- > first point\nsecond",
       RunState::Finished, "first point"},
      {"no message", {std::nullopt, false, ES::kCompleted, std::nullopt}, "", RunState::Finished, "Finished."},
      {"only marks", {std::nullopt, false, ES::kCompleted, std::nullopt}, "###\n\n", RunState::Finished,
       "Finished."},
      {"detail first", {"  Gave\tup.  ", true, ES::kCompleted, std::nullopt}, "Message", RunState::Finished,
       "Gave up."},
      {"failure ignores message", {std::nullopt, true, ES::kStopped, ER::kBudget}, "Message",
       RunState::Stopped, "Stopped at the step limit before finishing. Reply to continue."},
      {"cancelled", {std::nullopt, false, ES::kCancelled, std::nullopt}, "", RunState::Stopped,
       "Stopped when asked."},
      {"failed crash", {std::nullopt, false, ES::kFailed, ER::kCrash}, "", RunState::Failed,
       "Failed on a runtime error."},
  };
  for (const Case& c : cases) {
    RunTracker tracker = started_end();
    tracker.session_update(end_read_call("t1", "a.cpp"), end_at_ms(100));
    if (!c.message_text.empty()) tracker.session_update(message(c.message_text), end_at_ms(200));
    tracker.finish(c.request, end_at_ms(1500));
    const RunModel& m = tracker.model();
    EXPECT_EQ(m.state, c.state) << c.name;
    ASSERT_TRUE(m.outcome) << c.name;
    EXPECT_EQ(m.outcome->summary, c.summary) << c.name;
    EXPECT_EQ(m.outcome->resumable, c.request.resumable) << c.name;
    // The open tool step closes done on success, failed otherwise; its event is not queued.
    ASSERT_EQ(m.recent.size(), 1u) << c.name;
    const bool success = c.state == RunState::Finished;
    EXPECT_EQ(m.recent[0].status, success ? StepStatus::Done : StepStatus::Failed) << c.name;
    EXPECT_FALSE(m.pending_step) << c.name;
    EXPECT_EQ(m.urgent.back().kind, Draft::Kind::Finished) << c.name;
    EXPECT_EQ(m.urgent.back().at, end_at_ms(1500)) << c.name;
    ASSERT_TRUE(m.usage) << c.name;
    // One round and one tool call (the read), no tokens or cost, and 1500 ms elapsed from start to
    // finish.
    EXPECT_EQ(*m.usage, (Usage{1, 1, 0, 0, std::nullopt, 1500})) << c.name;
  }
}

TEST(RunEndTest, AfterFinishNothingChangesButViewsWork) {
  RunTracker tracker = started_end();
  tracker.finish({std::nullopt, false, ES::kCompleted, std::nullopt}, end_at_ms(10));
  const RunModel& m = tracker.model();
  const auto urgent = m.urgent.size();
  // A second finish, a later update and park are all ignored once the run is finished.
  tracker.finish({std::nullopt, false, ES::kFailed, ER::kCrash}, end_at_ms(20));
  tracker.session_update(end_read_call("t1", "a.cpp"), end_at_ms(30));
  EXPECT_FALSE(tracker.park(end_at_ms(40)));
  EXPECT_EQ(m.state, RunState::Finished);
  EXPECT_EQ(m.outcome->summary, "Finished.");
  EXPECT_EQ(m.urgent.size(), urgent);
  EXPECT_TRUE(m.open_steps.empty());
  const Snapshot s = tracker.snapshot(end_at_ms(50));
  EXPECT_EQ(s.state, RunState::Finished);
  // updated_at is the time passed to snapshot, not the finish time.
  EXPECT_EQ(s.updated_at, end_at_ms(50));
  EXPECT_EQ(s.outcome, m.outcome);
  // The thinking step closed done on success and is the last step shown.
  ASSERT_TRUE(s.step);
  EXPECT_EQ(s.step->step.label, "Thinking");
  EXPECT_EQ(s.step->step.status, StepStatus::Done);
  // Counted as steps, tool_calls, rounds: one thinking step and one round, no tools.
  EXPECT_EQ(s.counts, (Counts{1, 0, 1}));
}

TEST(RunEndTest, FailedRunWithOnlyThinkingKeepsAFailedThinkingStep) {
  RunTracker tracker = started_end();
  // With nothing else run, the thinking step is kept, closed as failed, and lasts the 300 ms from
  // start. Unlike a successful run, no round is counted.
  tracker.finish({std::nullopt, false, ES::kFailed, ER::kModelError}, end_at_ms(300));
  const RunModel& m = tracker.model();
  ASSERT_TRUE(m.last_step);
  EXPECT_EQ(m.last_step->step.label, "Thinking");
  EXPECT_EQ(m.last_step->step.status, StepStatus::Failed);
  EXPECT_EQ(m.last_step->step.duration_ms, 300u);
  EXPECT_EQ(m.counts.rounds, 0u);
  EXPECT_EQ(m.outcome->summary, "Failed on a model error.");
  // No plan was given, so there are no remaining items.
  EXPECT_FALSE(m.outcome->remaining);

  // With an earlier closed step, the open thinking step is dropped.
  RunTracker other = started_end();
  other.session_update(end_read_call("t1", "a.cpp"), end_at_ms(10));
  other.session_update(
      {{"sessionUpdate", "tool_call_update"}, {"toolCallId", "t1"}, {"status", "completed"}},
      end_at_ms(20));
  // A thinking step opened after the read is still open at finish and is discarded.
  other.start_thinking(end_at_ms(30));
  other.finish({std::nullopt, false, ES::kStopped, std::nullopt}, end_at_ms(40));
  EXPECT_EQ(other.model().last_step->step.label, "Reading a.cpp");
  EXPECT_FALSE(other.model().thinking);
}

TEST(RunEndTest, SnapshotShowsTheNewestOpenStep) {
  RunTracker tracker = started_end();
  // Right after start, the open step is the thinking step.
  Snapshot s = tracker.snapshot(end_at_ms(1));
  ASSERT_TRUE(s.step);
  EXPECT_EQ(s.step->step.label, "Thinking");
  EXPECT_EQ(s.step->step.status, StepStatus::Started);
  EXPECT_EQ(s.title, "Fix it");
  EXPECT_EQ(s.heartbeat_interval_s, 10u);
  tracker.session_update(end_read_call("t1", "a.cpp"), end_at_ms(10));
  tracker.session_update(end_read_call("t2", "b.cpp"), end_at_ms(20));
  s = tracker.snapshot(end_at_ms(30));
  // With two reads open, the snapshot shows the newer one, with its own start time and no duration
  // yet.
  EXPECT_EQ(s.step->step.label, "Reading b.cpp");
  EXPECT_EQ(s.step->started_at, end_at_ms(20));
  EXPECT_FALSE(s.step->step.duration_ms);
}

TEST(RunEndTest, ParkWithoutAnAskChangesNothing) {
  RunTracker tracker = started_end();
  tracker.session_update(end_read_call("t1", "a.cpp"), end_at_ms(10));
  // With no ask set, park returns false and leaves the open step alone.
  EXPECT_FALSE(tracker.park(end_at_ms(20)));
  EXPECT_EQ(tracker.model().state, RunState::Working);
  EXPECT_EQ(tracker.model().open_steps.size(), 1u);
}

TEST(RunRecordTest, RecordDropsRepeatedLabels) {
  RunTracker tracker = started_end();
  int t = 0;
  for (const char* path : {"a.cpp", "a.cpp", "b.cpp", "a.cpp"}) {
    const std::string id = "t" + std::to_string(++t);
    tracker.session_update(end_read_call(id, path), end_at_ms(10 * t));
    tracker.session_update(
        {{"sessionUpdate", "tool_call_update"}, {"toolCallId", id}, {"status", "completed"}},
        end_at_ms(10 * t + 5));
  }
  const RunRecord r = tracker.record();
  // Only adjacent repeats collapse: a, a, b, a becomes a, b, a.
  EXPECT_EQ(r.recent, (std::vector<std::string>{"Reading a.cpp", "Reading b.cpp", "Reading a.cpp"}));
  // The last step is written as label followed by detail in parentheses.
  EXPECT_EQ(r.last_step, "Reading a.cpp (a.cpp)");
  EXPECT_EQ(RunRecord::notice_details(r),
            "Steps so far: Reading a.cpp; Reading b.cpp; Reading a.cpp. Last step: Reading a.cpp (a.cpp).");
}

TEST(RunRecordTest, NoticeDetails) {
  const std::vector<std::string> eight = {"a", "b", "c", "d", "e", "f", "g", "h"};
  const Link pr{LinkKind::Pr, "https://x.test/pr/1", "PR"};
  const Link doc{LinkKind::Doc, "https://x.test/doc", std::nullopt};
  struct Case {
    // The aggregate order is done, open items, recent, links, last step.
    RunRecord record;
    std::string text;
  };
  const Case cases[] = {
      {{}, ""},
      {{eight, {}, {"ignored"}, {}, std::nullopt}, "Done so far: a; b; c; d; e; f; and 2 more."},
      {{{}, {"x", "y"}, {"r"}, {pr, doc, pr, doc}, "Editing"},
       "Steps so far: r. Still to do: x; y. Last step: Editing. PR: https://x.test/pr/1 "
       "https://x.test/doc PR: https://x.test/pr/1"},
      {{{"a", "b", "c", "d", "e", "f"}, {}, {}, {}, std::nullopt}, "Done so far: a; b; c; d; e; f."},
  };
  for (const Case& c : cases) EXPECT_EQ(RunRecord::notice_details(c.record), c.text);
}

}  // namespace
}  // namespace tavrel::run_progress
