/*
 * Drives RunTracker with ACP session updates and direct milestone, park and finish calls, then
 * inspects the RunModel it exposes. A tool call titled with the progress tool's name carries plan
 * steps, links, an ack, a milestone, remaining text, a percent and an ask.
 * PlanUpdate::from_tool_input reads that input leniently. The tracker then merges plan ids,
 * schedules events through plan_due_at and progress_due_at, and queues urgent drafts and posts.
 * Every test starts the tracker before feeding it updates.
 */
#include <gtest/gtest.h>

#include "run_progress/run_tracker.hpp"

namespace tavrel::run_progress {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;
using std::chrono::seconds;

const Time kPlanT0 = Time(std::chrono::seconds(1'700'000'000));
Time at_s(int s) { return kPlanT0 + seconds(s); }

// A quiet tracker still queues milestone events but makes no replies (see the quiet milestone
// case).
RunTracker started_plan(bool quiet = false) {
  TrackerSeed seed{"run-1", "Fix it"};
  seed.quiet = quiet;
  RunTracker tracker(std::move(seed), kPlanT0);
  tracker.start(kPlanT0);
  return tracker;
}

// A progress-tool call with the given input.
json plan_progress_call(const std::string& id, json input) {
  return {{"sessionUpdate", "tool_call"}, {"toolCallId", id}, {"title", "mcp__tavrel__update_plan"},
          {"rawInput", std::move(input)}};
}

std::vector<std::string> ids(const std::vector<PlanItem>& plan) {
  std::vector<std::string> out;
  for (const PlanItem& item : plan) out.push_back(item.id);
  return out;
}

TEST(PlanUpdateTest, ReadsToolInput) {
  // Input that is not an object yields no update.
  EXPECT_FALSE(PlanUpdate::from_tool_input(json::array()));
  // Six steps come in and four are kept: a string step defaults to Next; title or content is
  // accepted; state words are trimmed and case-insensitive; entries with a numeric content, or
  // that are plain numbers, are dropped; an explicit id is kept. A link without a URL is dropped.
  // The ack is trimmed, and an all-blank milestone counts as none.
  const auto update = PlanUpdate::from_tool_input(json::parse(R"({
      "steps": ["Plain", {"title": "Titled", "status": " In_Progress "}, {"content": "Content", "state": "todo"},
                {"content": 3}, 7, {"id": "x", "title": "Skipped", "state": "CANCELLED"}],
      "links": [{"url": "https://github.com/o/r/pull/3", "kind": "pr", "label": "PR"}, {"kind": "pr"}],
      "ack": "  Will fix it.  ", "milestone": "   ", "remaining": "two files"})"));
  ASSERT_TRUE(update);
  ASSERT_EQ(update->steps.size(), 4u);
  EXPECT_EQ(update->steps[0].state, PlanItemState::Next);
  EXPECT_EQ(update->steps[1].state, PlanItemState::InProgress);
  EXPECT_EQ(update->steps[2].title, "Content");
  EXPECT_EQ(update->steps[2].state, PlanItemState::Next);
  EXPECT_EQ(update->steps[3].id, "x");
  EXPECT_EQ(update->steps[3].state, PlanItemState::Skipped);
  ASSERT_EQ(update->links.size(), 1u);
  EXPECT_EQ(update->ack, "Will fix it.");
  EXPECT_FALSE(update->milestone);
  EXPECT_EQ(update->remaining, "two files");

  struct Case {
    json percent;
    std::optional<std::uint8_t> expected;
  };
  // A number in range is rounded, so 0.5 gives 1 and 99.5 gives 100, while 100.5, negatives and
  // numeric strings are refused.
  const Case percents[] = {{99.5, 100}, {100.5, std::nullopt}, {-1, std::nullopt}, {"50", std::nullopt},
                           {0, 0},      {0.5, 1},             {42, 42}};
  for (const Case& c : percents) {
    EXPECT_EQ(PlanUpdate::from_tool_input({{"percent", c.percent}})->percent, c.expected) << c.percent;
  }

  struct AskCase {
    json ask;
    std::optional<Ask> expected;
  };
  // A bare string asks a person. In object form, "on" is trimmed but case-sensitive, so "Approval"
  // falls back to Person. A blank or missing question, or an ask that is neither text nor object,
  // gives none.
  const AskCase asks[] = {
      {"Merge it?", Ask{"Merge it?", WaitingOn::Person}},
      {{{"question", "Deploy?"}, {"on", " approval "}}, Ask{"Deploy?", WaitingOn::Approval}},
      {{{"question", "Deploy?"}, {"on", "Approval"}}, Ask{"Deploy?", WaitingOn::Person}},
      {{{"question", "Log in?"}, {"on", "sign_in"}}, Ask{"Log in?", WaitingOn::SignIn}},
      {{{"question", "  "}}, std::nullopt},
      {{{"on", "approval"}}, std::nullopt},
      {3, std::nullopt},
  };
  for (const AskCase& c : asks) {
    EXPECT_EQ(PlanUpdate::from_tool_input({{"ask", c.ask}})->ask, c.expected) << c.ask;
  }
}

TEST(PlanUpdateTest, PlanIdsAreStable) {
  RunTracker tracker = started_plan();
  const RunModel& m = tracker.model();
  json steps = json::array();
  // 21 steps exceed kMaxPlanItems, and all are marked in progress.
  for (int i = 1; i <= 21; ++i) steps.push_back({{"title", "Step " + std::to_string(i)}, {"state", "doing"}});
  steps[0]["id"] = "a:1 #b";
  steps[1]["id"] = ":#";
  tracker.session_update(plan_progress_call("p1", {{"steps", steps}}), at_s(1));
  ASSERT_EQ(m.plan.size(), kMaxPlanItems);
  // Characters such as ':', ' ' and '#' are stripped from given ids. ":#" strips to nothing, so
  // that item gets a generated id, p1.
  EXPECT_EQ(m.plan[0].id, "a1b");
  EXPECT_EQ(m.plan[1].id, "p1");
  EXPECT_EQ(m.plan[0].state, PlanItemState::InProgress);
  // Only the first in-progress item keeps that state; the rest become Next.
  EXPECT_EQ(m.plan[1].state, PlanItemState::Next);
  EXPECT_EQ(m.plan_due_at, at_s(1));
  EXPECT_TRUE(m.open_steps.empty());

  // Titles in other letter case keep their ids; a changed title gets a fresh id never used before.
  tracker.session_update(plan_progress_call("p2", {{"steps", {"STEP 2", "step 1", "New step"}}}),
                         at_s(2));
  EXPECT_EQ(ids(m.plan), (std::vector<std::string>{"p1", "a1b", "p20"}));
  // An already-due plan keeps its earlier due time instead of being pushed later.
  EXPECT_EQ(m.plan_due_at, at_s(1));  // already due
}

TEST(PlanUpdateTest, AcpPlanYieldsToTheProgressTool) {
  RunTracker tracker = started_plan();
  const RunModel& m = tracker.model();
  // ACP plan entries use content and status; "completed" maps to Done, and the entry without
  // content is dropped.
  const json plan = {{"sessionUpdate", "plan"},
                     {"entries", {{{"content", "Read"}, {"status", "completed"}}, {{"content", "Fix"}}, {{"x", 1}}}}};
  tracker.session_update(plan, at_s(1));
  ASSERT_EQ(m.plan.size(), 2u);
  EXPECT_EQ(m.plan[0].state, PlanItemState::Done);
  EXPECT_EQ(m.plan[1].state, PlanItemState::Next);
  EXPECT_EQ(m.first_activity_at, at_s(1));

  // The first ack stays; a call without steps leaves the plan as it was.
  tracker.session_update(plan_progress_call("p1", {{"ack", "Fixing it."}}), at_s(2));
  tracker.session_update(plan_progress_call("p2", {{"ack", "Other."}}), at_s(3));
  EXPECT_EQ(m.ack, "Fixing it.");
  EXPECT_EQ(m.plan.size(), 2u);
  // Once the progress tool has given steps, ACP plan updates are ignored.
  tracker.session_update({{"sessionUpdate", "plan"}, {"entries", {{{"content", "Only"}}}}}, at_s(4));
  EXPECT_EQ(m.plan.size(), 2u);
  // A later update of the progress call is read only when its input has steps.
  const auto update = [](json raw) {
    return json{{"sessionUpdate", "tool_call_update"}, {"toolCallId", "p1"}, {"rawInput", std::move(raw)}};
  };
  // An update that carries only a percent is not read at all.
  tracker.session_update(update({{"percent", 5}}), at_s(5));
  EXPECT_FALSE(m.progress);
  // With steps present, the whole input is read: the plan is replaced and the percent applied.
  tracker.session_update(update({{"steps", {"One"}}, {"percent", 5}}), at_s(6));
  EXPECT_EQ(m.plan.size(), 1u);
  EXPECT_EQ(m.progress, (Progress{5, std::nullopt}));
  EXPECT_EQ(m.progress_due_at, at_s(6));
}

TEST(PlanUpdateTest, IdenticalPlanSchedulesNoPlanEvent) {
  RunTracker tracker = started_plan();
  const RunModel& m = tracker.model();
  FrameBudget budget;
  const json steps = {"One", {{"title", "Two"}, {"state", "doing"}}};
  tracker.session_update(plan_progress_call("p1", {{"steps", steps}}), at_s(1));
  // Polling emits the due plan event and clears plan_due_at.
  tracker.poll(at_s(1), budget);
  ASSERT_FALSE(m.plan_due_at);
  tracker.session_update(plan_progress_call("p2", {{"steps", steps}}), at_s(2));
  // The same steps again change nothing, so no plan event is scheduled.
  EXPECT_FALSE(m.plan_due_at);
  // Unless an acknowledgement waits for a plan event to carry it.
  tracker.session_update(plan_progress_call("p3", {{"steps", steps}, {"ack", "On it."}}), at_s(3));
  EXPECT_EQ(m.plan_due_at, at_s(3));
}

TEST(PlanUpdateTest, LinksAndProgress) {
  RunTracker tracker = started_plan();
  const RunModel& m = tracker.model();
  json links = json::array();
  // Eight links, two sharing a URL; the model ends up with kMaxLinks of them.
  for (int i = 0; i < 8; ++i) links.push_back({{"url", "https://x.test/" + std::to_string(i % 7)}});
  tracker.session_update(plan_progress_call("p1", {{"links", links}, {"remaining", "a"}}), at_s(1));
  EXPECT_EQ(m.links.size(), kMaxLinks);
  EXPECT_EQ(m.progress, (Progress{std::nullopt, "a"}));
  tracker.session_update(plan_progress_call("p2", {{"remaining", "a"}}), at_s(2));
  // The same percent and remaining pair does not reschedule the progress event.
  EXPECT_EQ(m.progress_due_at, at_s(1));  // unchanged pair
  tracker.session_update(plan_progress_call("p3", {{"ack", "x"}}), at_s(3));
  // A call with neither a percent nor remaining text leaves progress as it was.
  EXPECT_EQ(m.progress, (Progress{std::nullopt, "a"}));  // neither given: kept
}

TEST(MilestoneTest, RepliesFollowTheTimingRules) {
  const Link pr{LinkKind::Pr, "https://github.com/o/r/pull/1", std::nullopt};
  const Link doc{LinkKind::Doc, "https://x.test/doc", std::nullopt};
  struct Call {
    int at_s;
    std::string text;
    std::vector<Link> links;
    bool event;
    bool reply;
  };
  struct Case {
    const char* name;
    bool quiet;
    std::vector<Call> calls;
  };
  const Case cases[] = {
      {"plain timing", false,
       {{60, "A", {}, true, false}, {200, "B", {}, true, true}, {300, "C", {doc}, true, false},
        {501, "D", {}, true, true}}},
      {"same text dropped", false, {{200, "A", {}, true, true}, {201, "A", {}, false, false}}},
      {"pull request at once, once", false,
       {{10, "Opened", {pr}, true, true}, {11, "Other", {pr}, true, false}, {12, "Other", {pr}, false, false}}},
      {"quiet", true, {{10, "Opened", {pr}, true, false}, {400, "Later", {}, true, false}}},
  };
  for (const Case& c : cases) {
    RunTracker tracker = started_plan(c.quiet);
    const RunModel& m = tracker.model();
    for (const Call& call : c.calls) {
      // Sizes before each call, so every row checks only its own effect.
      const auto events = m.milestones.size();
      const auto posts = m.posts.size();
      tracker.milestone(call.text, call.links, at_s(call.at_s));
      EXPECT_EQ(m.milestones.size(), events + (call.event ? 1 : 0)) << c.name << " " << call.at_s;
      EXPECT_EQ(m.posts.size(), posts + (call.reply ? 1 : 0)) << c.name << " " << call.at_s;
    }
  }
  RunTracker tracker = started_plan();
  tracker.milestone("Opened", {pr, doc}, at_s(1));
  // The post is the text followed by each link's URL on its own line.
  EXPECT_EQ(tracker.model().posts.back(),
            (RunPost{"Opened\nhttps://github.com/o/r/pull/1\nhttps://x.test/doc", RunPost::Kind::Milestone}));
  // Five milestones in all; the queue keeps kMaxQueuedMilestones by dropping the oldest, "Opened".
  for (int i = 0; i < 4; ++i) tracker.milestone("M" + std::to_string(i), {}, at_s(2 + i));
  ASSERT_EQ(tracker.model().milestones.size(), kMaxQueuedMilestones);
  EXPECT_EQ(tracker.model().milestones.front().milestone->text, "M0");
}

TEST(ParkTest, AnOpenQuestionParksTheRun) {
  struct Case {
    const char* name;
    json ask;
    RunState state;
    Waiting waiting;
  };
  // Approval parks as WaitingApproval; sign-in and plain questions park as WaitingInput.
  const Case cases[] = {
      {"approval", {{"question", "Push?"}, {"on", "approval"}}, RunState::WaitingApproval,
       {WaitingOn::Approval, "Push?"}},
      {"sign in", {{"question", "Log in?"}, {"on", "sign_in"}}, RunState::WaitingInput,
       {WaitingOn::SignIn, "Log in?"}},
      {"text", "Which one?", RunState::WaitingInput, {WaitingOn::Person, "Which one?"}},
  };
  for (const Case& c : cases) {
    RunTracker tracker = started_plan();
    const RunModel& m = tracker.model();
    // Opens a read step so park has a step to close.
    tracker.session_update({{"sessionUpdate", "tool_call"}, {"toolCallId", "t1"}, {"title", "Read a"},
                            {"kind", "read"}},
                           at_s(1));
    tracker.session_update(
        plan_progress_call("p1", {{"ask", c.ask}, {"steps", {"One"}}, {"milestone", "Half"}}),
        at_s(2));
    tracker.milestone("Half", {}, at_s(2));
    // Setting Stalled first shows that park clears the stall.
    ASSERT_TRUE(tracker.set_state(RunState::Stalled));
    const auto urgent = m.urgent.size();
    // park consumes the ask, closes open steps as Done without queuing a step event, and makes no
    // post.
    EXPECT_TRUE(tracker.park(at_s(3))) << c.name;
    EXPECT_EQ(m.state, c.state) << c.name;
    EXPECT_EQ(m.waiting, c.waiting) << c.name;
    EXPECT_FALSE(m.ask) << c.name;
    EXPECT_FALSE(m.stall) << c.name;
    EXPECT_TRUE(m.open_steps.empty()) << c.name;
    EXPECT_EQ(m.recent.back().status, StepStatus::Done) << c.name;
    EXPECT_FALSE(m.pending_step) << c.name;
    EXPECT_TRUE(m.posts.empty()) << c.name;
    // The due plan, the milestone and one waiting event; no resumed event.
    ASSERT_EQ(m.urgent.size(), urgent + 3) << c.name;
    // Drafts queue in this order: the due plan, the milestone, then the waiting event.
    EXPECT_EQ(m.urgent[urgent].kind, Draft::Kind::Plan) << c.name;
    EXPECT_EQ(m.urgent[urgent + 1].kind, Draft::Kind::Milestone) << c.name;
    EXPECT_EQ(m.urgent[urgent + 2].kind, Draft::Kind::Waiting) << c.name;
    EXPECT_FALSE(m.plan_due_at) << c.name;
    // Finishing a waiting run ends it and clears waiting.
    tracker.finish({std::nullopt, false, run_emitter::OutcomeStatus::kCompleted, std::nullopt}, at_s(4));
    EXPECT_EQ(m.state, RunState::Finished) << c.name;
    EXPECT_FALSE(m.waiting) << c.name;
  }
  // A later call without an ask clears the earlier one.
  RunTracker tracker = started_plan();
  tracker.session_update(plan_progress_call("p1", {{"ask", "Which?"}}), at_s(1));
  // This call has no ask, so the earlier ask is cleared and park finds nothing to wait on.
  tracker.session_update(plan_progress_call("p2", {{"percent", 10}}), at_s(2));
  EXPECT_FALSE(tracker.park(at_s(3)));
  EXPECT_EQ(tracker.model().state, RunState::Working);
}

TEST(ParkTest, FinishListsRemainingItemsUnlessCompleted) {
  for (const auto status : {run_emitter::OutcomeStatus::kStopped, run_emitter::OutcomeStatus::kCompleted}) {
    RunTracker tracker = started_plan();
    tracker.session_update(
        plan_progress_call(
            "p1",
            {{"steps",
              {{{"title", "A"}, {"state", "done"}}, {{"title", "B"}, {"state", "doing"}}, "C"}},
             {"percent", 50}}),
        at_s(1));
    tracker.finish({std::nullopt, true, status, run_emitter::OutcomeReason::kBudget}, at_s(2));
    const RunModel& m = tracker.model();
    if (status == run_emitter::OutcomeStatus::kCompleted) {
      EXPECT_FALSE(m.outcome->remaining);
      EXPECT_FALSE(m.progress);
    } else {
      // Any outcome short of completed lists the unfinished titles as remaining and keeps the last
      // progress.
      EXPECT_EQ(m.outcome->remaining, (std::vector<std::string>{"B", "C"}));
      EXPECT_EQ(m.outcome->summary, "Stopped at the step limit before finishing. Reply to continue.");
      EXPECT_TRUE(m.progress);
    }
    // The record splits done and open items the same way whatever the status.
    EXPECT_EQ(tracker.record().done, (std::vector<std::string>{"A"}));
    EXPECT_EQ(tracker.record().open_items, (std::vector<std::string>{"B", "C"}));
  }
}

}  // namespace
}  // namespace tavrel::run_progress
