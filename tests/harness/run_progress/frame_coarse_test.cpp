/*
 * Checks that coarse detail strips free text from progress frames while keeping ids, states and
 * counts. coarse_label keeps a step label only when the vocabulary predicate accepts it, and
 * otherwise falls back to a generic label chosen by step kind. coarse_summary picks a fixed
 * sentence from the outcome status, then the reason. coarse_frame applies both to the event and
 * the snapshot of a returned copy. The vocabulary is passed to every call, so each test supplies
 * the same two-label predicate.
 */
#include "run_progress/frame_coarse.hpp"

#include <gtest/gtest.h>

#include <set>

namespace tavrel::run_progress {
namespace {

// A stand-in for the step-label vocabulary: two of its labels.
const LabelVocabulary kVocabulary = [](std::string_view label) {
  // Built once on the first call; set::contains needs C++20.
  static const std::set<std::string_view> labels = {"Running tests", "Reading the code"};
  return labels.contains(label);
};

TEST(CoarseLabelTest, VocabularyLabelsStayOthersBecomeGeneric) {
  struct Case {
    StepKind kind;
    const char* label;
    const char* coarse;
  };
  // When the label is in the vocabulary, the kind does not matter: a Git step labelled "Running
  // tests" keeps its label. Outside the vocabulary, Edit, Read and Think each have their own
  // generic text, while Git and Other fall to "Using a tool". The last case fails only on letter
  // case, so the match is exact.
  const Case cases[] = {
      {StepKind::Test, "Running tests", "Running tests"},
      {StepKind::Git, "Running tests", "Running tests"},
      {StepKind::Edit, "Editing secret_plan.md", "Editing a file"},
      {StepKind::Read, "Reading .env", "Reading a file"},
      {StepKind::Think, "Pondering", "Thinking"},
      {StepKind::Git, "Pushing to origin", "Using a tool"},
      {StepKind::Other, "running tests", "Using a tool"},  // byte for byte only
  };
  for (const auto& c : cases) {
    // Streaming the label names the failing row.
    EXPECT_EQ(coarse_label(c.kind, c.label, kVocabulary), c.coarse) << c.label;
  }
}

TEST(CoarseSummaryTest, ByStatusThenReason) {
  using S = OutcomeStatus;
  using R = OutcomeReason;
  struct Case {
    S status;
    std::optional<R> reason;
    const char* summary;
  };
  // Completed ignores the reason, and Partial has its own text. A Cancelled status or a Cancelled
  // reason both give "Stopped when asked.". Otherwise the reason decides. Crash splits by status:
  // Failed reads as a runtime error, while Stopped and Unknown read as the runtime going away.
  // ModelError is named only under Failed; Stopped with ModelError gets the generic resumable
  // sentence. With no reason, Failed still counts as a runtime error.
  const Case cases[] = {
      {S::Completed, R::Crash, "Finished."},
      {S::Partial, std::nullopt, "Finished part of the request."},
      {S::Cancelled, R::Budget, "Stopped when asked."},
      {S::Stopped, R::Budget, "Stopped at the step limit before finishing. Reply to continue."},
      {S::Failed, R::TurnLimit, "Stopped at the reply length limit. Reply to continue."},
      {S::Unknown, R::Timeout, "Stopped after running out of time. Reply to continue."},
      {S::Stopped, R::NeedsInput, "Stopped to ask a question."},
      {S::Failed, R::Cancelled, "Stopped when asked."},
      {S::Stopped, R::Lost, "Lost contact with the run."},
      {S::Failed, R::ModelError, "Failed on a model error."},
      {S::Failed, R::Crash, "Failed on a runtime error."},
      {S::Failed, std::nullopt, "Failed on a runtime error."},
      {S::Stopped, R::Crash, "Stopped because the agent's runtime went away. Reply to continue."},
      {S::Unknown, R::Crash, "Stopped because the agent's runtime went away. Reply to continue."},
      {S::Stopped, R::ModelError, "Stopped before finishing. Reply to continue."},
      {S::Unknown, std::nullopt, "Stopped before finishing. Reply to continue."},
  };
  for (const auto& c : cases) {
    // wire_name gives readable enum text in the failure message.
    EXPECT_EQ(coarse_summary(c.status, c.reason), c.summary)
        << wire_name(c.status) << " " << (c.reason ? wire_name(*c.reason) : "none");
  }
}

TEST(CoarseFrameTest, FreeTextsGoIdsAndCountsStay) {
  // Every free-text member of both halves is filled, so each assertion below shows whether that
  // member is dropped, replaced or kept.
  Frame f;
  f.event.run_id = "run-1";
  f.event.ack = "On it";
  f.event.plan = {{"p1", "Read the secret design", PlanItemState::Done},
                  {"p2", "Rewrite it", PlanItemState::InProgress}};
  // The aggregate order is id, label, detail, kind, status, plan item id, duration.
  f.event.step = Step{"s3", "Editing notes.md", "notes.md", StepKind::Edit, StepStatus::Started,
                      "p2", std::nullopt};
  f.event.milestone = Milestone{"Opened the PR", std::vector<Link>{{LinkKind::Pr, "https://x/pull/1", "PR"}}};
  f.event.progress = Progress{std::nullopt, "two files"};
  f.event.waiting = Waiting{WaitingOn::Person, "Which branch?"};
  // The stall's label already carries the detail in parentheses, so it must be rebuilt rather than
  // trimmed.
  f.event.stall = Stall{{}, "Editing notes.md (notes.md)", StallAction::Checking};
  f.snapshot.title = "Fix the design";
  f.snapshot.ack = "On it";
  f.snapshot.plan = *f.event.plan;
  // The first recent label is in the vocabulary and survives; the second becomes the generic Read
  // label.
  f.snapshot.recent = {RecentStep{"Running tests", "ctest", StepKind::Test, StepStatus::Done, {}, 5},
                       RecentStep{"Reading design.md", "design.md", StepKind::Read, StepStatus::Done, {}, 1}};
  f.snapshot.progress = Progress{40, "two files"};
  f.snapshot.stall = Stall{{}, "Editing notes.md (notes.md)", StallAction::Checking};
  // The summary and the three lists hold free text; the resumable flag does not.
  f.snapshot.outcome = Outcome{OutcomeStatus::Failed, OutcomeReason::Crash, "It broke: secret",
                               std::vector<Link>{}, std::vector<std::string>{"c"},
                               std::vector<std::string>{"r"}, true};
  f.snapshot.counts = {3, 2, 1};

  const Frame c = coarse_frame(f, kVocabulary);
  EXPECT_EQ(c.snapshot.detail_level, DetailLevel::Coarse);
  EXPECT_EQ(c.snapshot.ack, std::nullopt);
  EXPECT_EQ(c.event.ack, std::nullopt);
  // Plan titles become "Step N" by position, and ids stay, so a step's plan_item_id still points
  // at its item.
  EXPECT_EQ(c.snapshot.plan[0].title, "Step 1");
  EXPECT_EQ((*c.event.plan)[1].title, "Step 2");
  EXPECT_EQ((*c.event.plan)[1].id, "p2");
  EXPECT_EQ(c.event.step->label, "Editing a file");
  EXPECT_EQ(c.event.step->detail, std::nullopt);
  EXPECT_EQ(c.event.step->plan_item_id, "p2");
  EXPECT_EQ(c.snapshot.recent[0].label, "Running tests");
  EXPECT_EQ(c.snapshot.recent[0].detail, std::nullopt);
  EXPECT_EQ(c.snapshot.recent[1].label, "Reading a file");
  // No open step: the stall shows "Thinking".
  EXPECT_EQ(c.snapshot.stall->last_step_label, "Thinking");
  // The event's stall also shows "Thinking" although the event carries a step: the stall label
  // follows only the snapshot's open step.
  EXPECT_EQ(c.event.stall->last_step_label, "Thinking");
  EXPECT_EQ(c.event.milestone, (Milestone{"Reached a milestone", std::nullopt}));
  // A progress with a percent keeps the number and loses the remaining text.
  EXPECT_EQ(c.snapshot.progress, (Progress{40, std::nullopt}));
  EXPECT_EQ(c.event.progress, std::nullopt);  // only a remaining text: gone
  // Who is waited on is kept; the question text goes.
  EXPECT_EQ(c.event.waiting, (Waiting{WaitingOn::Person, std::nullopt}));
  // The summary is recomputed through coarse_summary (Failed with Crash) and all three lists
  // become absent, not empty.
  EXPECT_EQ(c.snapshot.outcome, (Outcome{OutcomeStatus::Failed, OutcomeReason::Crash,
                                         "Failed on a runtime error.", std::nullopt, std::nullopt,
                                         std::nullopt, true}));
  // The run title passes through unchanged.
  EXPECT_EQ(c.snapshot.title, "Fix the design");
  EXPECT_EQ(c.snapshot.counts, f.snapshot.counts);
  EXPECT_EQ(f.snapshot.detail_level, DetailLevel::Full);  // the caller's frame is unchanged

  // With an open step, the stall shows its coarse label.
  f.snapshot.step = SnapshotStep{*f.event.step, {}};
  // Once the snapshot has an open step, the stall label is that step's coarse label.
  EXPECT_EQ(coarse_frame(f, kVocabulary).snapshot.stall->last_step_label, "Editing a file");
}

}  // namespace
}  // namespace tavrel::run_progress
