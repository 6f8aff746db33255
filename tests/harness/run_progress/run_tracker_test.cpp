#include "run_progress/run_tracker.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "base/log.hpp"
#include "base/utf8.hpp"
#include "support/paths.hpp"

namespace tavrel::run_progress {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;

const Time kT0 = Time(std::chrono::seconds(1'700'000'000));
Time at_ms(int ms) { return kT0 + milliseconds(ms); }

// A stand-in for the step labels: the label names the title, the detail is the path, the kind
// follows the ACP kind; a shell command that creates a pull request is "Opening a pull request".
ToolLabel fake_label(std::string_view title, std::optional<std::string_view> hint,
                     const json& raw_input, std::optional<std::string_view> path) {
  if (raw_input.is_object() && raw_input.value("command", json()).is_string() &&
      raw_input["command"].get<std::string>().find("gh pr create") != std::string::npos) {
    return {"Opening a pull request", std::nullopt, StepKind::Git};
  }
  StepKind kind = StepKind::Other;
  if (hint == "read") kind = StepKind::Read;
  if (hint == "edit") kind = StepKind::Edit;
  if (hint == "execute") kind = StepKind::Run;
  return {"Tool " + std::string(title),
          path ? std::optional<std::string>(std::string(*path)) : std::nullopt, kind};
}

// A started tracker with the given labeller (the step labels' own by default).
RunTracker started_tracker(ToolLabeler labeler = run_labels::label_tool_call) {
  RunTracker tracker(TrackerSeed{"run-1", "  Fix\tthe build  ", {}, "tavrel-acp", {}, " r-0 ", false},
                     kT0, std::move(labeler));
  tracker.start(kT0);
  return tracker;
}

json tool_call(const std::string& id, const std::string& title, json extra = json::object()) {
  json update = {{"sessionUpdate", "tool_call"}, {"toolCallId", id}, {"title", title}};
  update.update(extra);
  return update;
}

json tool_update(const std::string& id, json extra) {
  json update = {{"sessionUpdate", "tool_call_update"}, {"toolCallId", id}};
  update.update(extra);
  return update;
}

TEST(RunTrackerStateTest, TransitionRule) {
  using S = RunState;
  struct Case {
    S from;
    S to;
    bool allowed;
  };
  const Case cases[] = {
      {S::Queued, S::Working, true},          {S::Queued, S::Stalled, false},
      {S::Queued, S::WaitingInput, false},    {S::Queued, S::Failed, true},
      {S::Working, S::WaitingApproval, true}, {S::Working, S::Stalled, true},
      {S::Stalled, S::WaitingInput, false},   {S::WaitingInput, S::WaitingApproval, false},
      {S::Stalled, S::Working, true},         {S::WaitingApproval, S::Finished, true},
      {S::Finished, S::Working, false},       {S::Failed, S::Stopped, false},
      {S::Stopped, S::Stopped, true},  // no change
  };
  for (const auto& c : cases) {
    RunTracker tracker(TrackerSeed{"run-1"}, kT0, fake_label);
    // Walk to the starting state through allowed changes.
    if (c.from != S::Queued) {
      if (c.from != S::Working) {
        ASSERT_TRUE(tracker.set_state(S::Working));
      }
      ASSERT_TRUE(tracker.set_state(c.from));
    }
    log::CaptureSink capture;
    EXPECT_EQ(tracker.set_state(c.to), c.allowed) << wire_name(c.from) << "->" << wire_name(c.to);
    EXPECT_EQ(tracker.model().state, c.allowed ? c.to : c.from);
    EXPECT_EQ(capture.contains(log::Level::kDebug, "run_progress",
                               "refused an illegal run state transition"),
              !c.allowed);
  }
}

TEST(RunTrackerTest, StartQueuesStartedAndAThinkingStep) {
  RunTracker tracker = started_tracker();
  const RunModel& m = tracker.model();
  EXPECT_EQ(m.title, "Fix the build");
  EXPECT_EQ(m.resumes, "r-0");
  EXPECT_EQ(m.state, RunState::Working);
  ASSERT_EQ(m.urgent.size(), 1u);
  EXPECT_EQ(m.urgent[0].kind, Draft::Kind::Started);
  ASSERT_TRUE(m.thinking);
  EXPECT_EQ(m.thinking->id, "s1");
  ASSERT_TRUE(m.pending_step);
  EXPECT_EQ(m.pending_step->step->label, "Thinking");
  // A second start does nothing.
  tracker.start(at_ms(5));
  EXPECT_EQ(tracker.model().urgent.size(), 1u);
}

TEST(RunTrackerTest, ToolCallsBecomeSteps) {
  RunTracker tracker = started_tracker(fake_label);
  tracker.session_update(tool_call("t1", "Read", {{"kind", "read"},
                                                   {"locations", json::array({{{"path", "a.cpp"}}})}}),
                         at_ms(250));
  const RunModel& m = tracker.model();
  ASSERT_EQ(m.open_steps.size(), 1u);
  EXPECT_EQ(m.open_steps[0].id, "s2");  // thinking and tool steps share the count
  EXPECT_EQ(m.open_steps[0].kind, StepKind::Read);
  EXPECT_EQ(m.last_step_label, "Tool Read (a.cpp)");
  EXPECT_FALSE(m.thinking);
  EXPECT_EQ(m.counts, (Counts{2, 1, 1}));
  ASSERT_TRUE(m.last_step);
  EXPECT_EQ(m.last_step->step.duration_ms, 250u);  // the closed thinking step
  EXPECT_EQ(m.pending_step->step->id, "s2");

  // Without ids: anonymous-1, anonymous-2.
  tracker.session_update({{"sessionUpdate", "tool_call"}, {"title", "x"}}, at_ms(300));
  tracker.session_update({{"sessionUpdate", "tool_call"}, {"toolCallId", ""}}, at_ms(301));
  EXPECT_EQ(m.open_steps[1].tool_call_id, "anonymous-1");
  EXPECT_EQ(m.open_steps[2].tool_call_id, "anonymous-2");

  // The same call again makes no step, but its status is applied.
  tracker.session_update(tool_call("t1", "Read", {{"status", "completed"}}), at_ms(400));
  EXPECT_EQ(m.open_steps.size(), 2u);
  EXPECT_EQ(m.counts.tool_calls, 3u);
  EXPECT_EQ(m.recent.back().duration_ms, 150u);
}

TEST(RunTrackerTest, CallsThatMakeNoStep) {
  RunTracker queued(TrackerSeed{"run-1"}, kT0, fake_label);
  queued.session_update(tool_call("t1", "Read"), kT0);
  EXPECT_TRUE(queued.model().open_steps.empty());

  RunTracker tracker = started_tracker(fake_label);
  const RunModel& m = tracker.model();
  tracker.session_update(tool_call("p1", "  Mcp__Tavrel__UPDATE_PLAN "), at_ms(10));
  EXPECT_TRUE(m.open_steps.empty());
  EXPECT_TRUE(m.progress_tool_calls.contains("p1"));
  tracker.session_update(tool_call("p2", "my_update_plan"), at_ms(11));
  EXPECT_EQ(m.open_steps.size(), 1u);  // not the progress tool

  // An update for an id without an open step is ignored, "completed" included.
  tracker.session_update(tool_update("nope", {{"status", "completed"}}), at_ms(20));
  EXPECT_TRUE(m.recent.empty());

  // An update that changes nothing visible makes no event.
  const auto pending = m.pending_step;
  tracker.session_update(tool_update("p2", {{"title", "my_update_plan"}}), at_ms(30));
  EXPECT_EQ(m.pending_step->at, pending->at);
  tracker.session_update(tool_update("p2", {{"title", "renamed"}}), at_ms(40));
  EXPECT_EQ(m.pending_step->step->label, "Tool renamed");
  EXPECT_EQ(m.last_step_label, "Tool renamed");
}

TEST(RunTrackerTest, ToolCallWhileWaitingResumesFirst) {
  RunTracker tracker = started_tracker();
  ASSERT_TRUE(tracker.set_state(RunState::WaitingApproval));
  tracker.session_update(tool_call("t1", "Edit", {{"kind", "edit"}}), at_ms(50));
  const RunModel& m = tracker.model();
  EXPECT_EQ(m.state, RunState::Working);
  ASSERT_EQ(m.urgent.size(), 3u);
  EXPECT_EQ(m.urgent[1].kind, Draft::Kind::Resumed);
  EXPECT_EQ(m.urgent[2].kind, Draft::Kind::Step);
  EXPECT_FALSE(m.pending_step);
}

TEST(RunTrackerTest, MessageTextIsBoundedAndClearedByANewStep) {
  RunTracker tracker = started_tracker();
  const json chunk = {{"sessionUpdate", "agent_message_chunk"},
                      {"content", {{"type", "text"}, {"text", std::string(1500, 'a') + "\u00e9"}}}};
  tracker.session_update(chunk, at_ms(1));
  tracker.session_update(chunk, at_ms(2));
  EXPECT_EQ(base::utf8_char_count(tracker.model().message_text), kMessageTextMaxChars);
  EXPECT_EQ(tracker.model().last_activity_at, at_ms(2));
  tracker.session_update(tool_call("t1", "x"), at_ms(3));
  EXPECT_EQ(tracker.model().message_text, "");
}

TEST(StepCompletionTest, StatusesCloseSteps) {
  struct Case {
    const char* name;
    json status_members;
    std::optional<StepStatus> closed_as;
  };
  const Case cases[] = {
      {"completed", {{"status", "completed"}}, StepStatus::Done},
      {"failed", {{"status", "failed"}}, StepStatus::Failed},
      {"isError true", {{"status", "completed"}, {"rawOutput", {{"isError", true}}}}, StepStatus::Failed},
      {"isError as text", {{"status", "completed"}, {"rawOutput", {{"isError", "true"}}}}, StepStatus::Done},
      {"in progress", {{"status", "in_progress"}}, std::nullopt},
      {"no status", json::object(), std::nullopt},
  };
  for (const auto& c : cases) {
    RunTracker tracker = started_tracker();
    tracker.session_update(tool_call("t1", "x"), at_ms(100));
    tracker.session_update(tool_update("t1", c.status_members), at_ms(180));
    const RunModel& m = tracker.model();
    if (!c.closed_as) {
      EXPECT_EQ(m.open_steps.size(), 1u) << c.name;
      continue;
    }
    EXPECT_TRUE(m.open_steps.empty()) << c.name;
    ASSERT_EQ(m.recent.size(), 1u) << c.name;
    EXPECT_EQ(m.recent[0].status, *c.closed_as) << c.name;
    EXPECT_EQ(m.pending_step->step->status, *c.closed_as) << c.name;
    EXPECT_EQ(m.pending_step->step->duration_ms, 80u) << c.name;
    EXPECT_EQ(m.idle_since, at_ms(180)) << c.name;
  }
}

TEST(StepCompletionTest, ArrivingDoneReplacesTheStartedEventAndRecentKeepsSix) {
  RunTracker tracker = started_tracker();
  const RunModel& m = tracker.model();
  for (int i = 1; i <= 7; ++i) {
    tracker.session_update(tool_call("t" + std::to_string(i), "x", {{"status", "completed"}}),
                           at_ms(10 * i));
    EXPECT_EQ(m.pending_step->step->status, StepStatus::Done);
    EXPECT_EQ(m.pending_step->step->duration_ms, 0u);
  }
  ASSERT_EQ(m.recent.size(), kRecentSteps);
  EXPECT_EQ(m.recent.front().at, at_ms(20));  // the first one was pushed out
}

TEST(StepCompletionTest, FinishedStepWhileStalledIsUrgent) {
  RunTracker tracker = started_tracker();
  tracker.session_update(tool_call("t1", "x"), at_ms(10));
  ASSERT_TRUE(tracker.set_state(RunState::Stalled));
  tracker.session_update(tool_update("t1", {{"status", "completed"}}), at_ms(20));
  const RunModel& m = tracker.model();
  EXPECT_EQ(m.state, RunState::Working);
  EXPECT_FALSE(m.pending_step);
  EXPECT_EQ(m.urgent.back().step->status, StepStatus::Done);
}

TEST(StepCompletionTest, PullRequestStepAddsItsLinkOnce) {
  RunTracker tracker = started_tracker();
  const json create = {{"kind", "execute"}, {"rawInput", {{"command", "gh pr create --fill"}}}};
  const json done = {
      {"status", "completed"},
      {"content", json::array({{{"type", "content"},
                                {"content",
                                 {{"type", "text"},
                                  {"text", R"(Created {"number":12,"url":"https://github.com/o/r/pull/12"})"}}}}})}};
  for (const char* id : {"t1", "t2"}) {
    tracker.session_update(tool_call(id, "Run gh", create), at_ms(10));
    tracker.session_update(tool_update(id, done), at_ms(20));
  }
  const RunModel& m = tracker.model();
  ASSERT_EQ(m.links.size(), 1u);
  EXPECT_EQ(m.links[0], (Link{LinkKind::Pr, "https://github.com/o/r/pull/12", std::nullopt}));
  // One milestone: the repeated text with no new link is dropped.
  ASSERT_EQ(m.milestones.size(), 1u);
  EXPECT_EQ(m.milestones[0].milestone->text, "Opened pull request #12");
  // The same output from a step with another label is not read.
  tracker.session_update(tool_call("t3", "Other"), at_ms(30));
  tracker.session_update(tool_update("t3", {{"status", "completed"},
                                            {"rawOutput", {{"number", 13}, {"url", "https://github.com/o/r/pull/13"}}}}),
                         at_ms(40));
  EXPECT_EQ(m.links.size(), 1u);
}

std::vector<json> updates_of(const char* fixture) {
  std::ifstream in(test::testdata(std::string("session_updates/") + fixture));
  std::vector<json> updates;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) updates.push_back(json::parse(line)["params"]["update"]);
  }
  return updates;
}

// Recorded streams replayed 100 ms apart: steps, statuses, counts and links as the rules give them.
TEST(RunTrackerReplayTest, RecordedStreams) {
  {
    RunTracker tracker = started_tracker();
    const auto updates = updates_of("pull_request_by_shell.jsonl");
    for (std::size_t i = 0; i < updates.size(); ++i) {
      tracker.session_update(updates[i], at_ms(100 * static_cast<int>(i + 1)));
    }
    const RunModel& m = tracker.model();
    EXPECT_EQ(m.state, RunState::Working);
    EXPECT_EQ(m.counts, (Counts{6, 5, 1}));  // s1 thinking, s2..s6 tools; one round
    EXPECT_TRUE(m.open_steps.empty());
    ASSERT_EQ(m.recent.size(), 5u);
    for (const auto& step : m.recent) EXPECT_EQ(step.status, StepStatus::Done);
    EXPECT_EQ(m.recent[3].duration_ms, 200u);  // the test run: started, in progress, completed
    EXPECT_EQ(m.recent[4].label, "Opening a pull request");
    ASSERT_EQ(m.links.size(), 1u);
    EXPECT_EQ(m.links[0].url, "https://github.com/acme/queue/pull/42");
    EXPECT_EQ(m.message_text,
              "Fixed the race in the worker and opened https://github.com/acme/queue/pull/42.");
    EXPECT_EQ(m.idle_since, at_ms(1400));
    // The ACP plans keep their items' ids; the pull request is a milestone replied to at once.
    ASSERT_EQ(m.plan.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(m.plan[i].id, "p" + std::to_string(i + 1));
      EXPECT_EQ(m.plan[i].state, PlanItemState::Done);
    }
    EXPECT_EQ(m.plan[2].title, "Open a pull request");
    ASSERT_EQ(m.milestones.size(), 1u);
    EXPECT_EQ(m.milestones[0].milestone->text, "Opened pull request #42");
    ASSERT_EQ(m.posts.size(), 1u);
    EXPECT_EQ(m.posts[0].text, "Opened pull request #42\nhttps://github.com/acme/queue/pull/42");
    EXPECT_EQ(m.plan_due_at, at_ms(200));
  }
  {
    RunTracker tracker = started_tracker();
    const auto updates = updates_of("failing_tests_then_question.jsonl");
    for (std::size_t i = 0; i < updates.size(); ++i) {
      tracker.session_update(updates[i], at_ms(100 * static_cast<int>(i + 1)));
    }
    const RunModel& m = tracker.model();
    EXPECT_EQ(m.counts, (Counts{5, 4, 1}));
    ASSERT_EQ(m.recent.size(), 4u);
    EXPECT_EQ(m.recent[0].status, StepStatus::Failed);
    EXPECT_EQ(m.recent[0].label, "Running tests");
    EXPECT_EQ(m.recent[0].kind, StepKind::Test);
    EXPECT_EQ(m.recent[1].label, "Reading date.js");
    EXPECT_EQ(m.recent[1].detail, "date.js");
    EXPECT_EQ(m.recent[2].label, "Reading a web page");
    EXPECT_EQ(m.recent[2].detail, "developer.mozilla.org");
    EXPECT_EQ(m.recent[3].label, "Thinking");
    EXPECT_EQ(m.recent[3].duration_ms, 0u);  // reported completed at once
    EXPECT_TRUE(m.links.empty());
    EXPECT_TRUE(m.message_text.ends_with("Should dates without an offset be read as UTC?"));
  }
}

}  // namespace
}  // namespace tavrel::run_progress
