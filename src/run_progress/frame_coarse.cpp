/*
 * Produces the coarse copy of a frame by running one small helper per record kind over both halves
 * of the frame, the snapshot and the event envelope, which carry the same kinds of optional
 * records. coarse_frame drives the pass, and coarse_label and coarse_summary are the two text
 * mappings it relies on. The stall label is read from the snapshot's step only after that step has
 * been coarsened, so the order of steps inside coarse_frame matters.
 */
#include "run_progress/frame_coarse.hpp"

namespace tavrel::run_progress {
namespace {

void coarsen_plan(std::vector<PlanItem>& plan) {
  // Titles become "Step 1", "Step 2" and so on by position while ids and states stay, so a
  // three-item plan reads "Step 1", "Step 2", "Step 3".
  for (std::size_t i = 0; i < plan.size(); ++i) plan[i].title = "Step " + std::to_string(i + 1);
}

void coarsen_step(Step& step, const LabelVocabulary& vocabulary) {
  step.label = coarse_label(step.kind, step.label, vocabulary);
  step.detail.reset();
}

void coarsen_progress(std::optional<Progress>& progress) {
  if (!progress) return;
  progress->remaining.reset();
  // Once remaining is gone, a progress record without a percent would be empty, so the whole
  // record is dropped.
  if (!progress->percent) progress.reset();
}

void coarsen_outcome(std::optional<Outcome>& outcome) {
  if (!outcome) return;
  outcome->summary = std::string(coarse_summary(outcome->status, outcome->reason));
  outcome->links.reset();
  outcome->checks.reset();
  outcome->remaining.reset();
}

}  // namespace

std::string coarse_label(StepKind kind, std::string_view label, const LabelVocabulary& vocabulary) {
  // An empty vocabulary function keeps no label, so every label falls back to its kind's generic
  // one.
  if (vocabulary && vocabulary(label)) return std::string(label);
  switch (kind) {
    case StepKind::Read:
      return "Reading a file";
    case StepKind::Edit:
      return "Editing a file";
    case StepKind::Think:
      return "Thinking";
    // Run, Search, Browse, Git, Test, Post and Other all read "Using a tool".
    default:
      return "Using a tool";
  }
}

std::string_view coarse_summary(OutcomeStatus status, std::optional<OutcomeReason> reason) {
  switch (status) {
    case OutcomeStatus::Completed:
      return "Finished.";
    case OutcomeStatus::Partial:
      return "Finished part of the request.";
    case OutcomeStatus::Cancelled:
      return "Stopped when asked.";
    default:
      break;
  }
  // "stopped", "failed" and "unknown": first by reason.
  switch (reason.value_or(OutcomeReason::Unknown)) {
    case OutcomeReason::Budget:
      return "Stopped at the step limit before finishing. Reply to continue.";
    case OutcomeReason::TurnLimit:
      return "Stopped at the reply length limit. Reply to continue.";
    case OutcomeReason::Timeout:
      return "Stopped after running out of time. Reply to continue.";
    case OutcomeReason::NeedsInput:
      return "Stopped to ask a question.";
    case OutcomeReason::Cancelled:
      return "Stopped when asked.";
    case OutcomeReason::Lost:
      return "Lost contact with the run.";
    default:
      break;
  }
  // Crash, ModelError, Unknown and no reason reach this point and are decided by the status. For
  // example, Failed with Crash reads "Failed on a runtime error.", while Stopped with Crash reads
  // "Stopped because the agent's runtime went away. Reply to continue."
  const bool crash = reason == OutcomeReason::Crash;
  if (status == OutcomeStatus::Failed) {
    return reason == OutcomeReason::ModelError ? "Failed on a model error."
                                               : "Failed on a runtime error.";
  }
  return crash ? "Stopped because the agent's runtime went away. Reply to continue."
               : "Stopped before finishing. Reply to continue.";
}

Frame coarse_frame(const Frame& frame, const LabelVocabulary& vocabulary) {
  Frame copy = frame;
  Snapshot& s = copy.snapshot;
  Envelope& e = copy.event;
  s.detail_level = DetailLevel::Coarse;
  // Acknowledgements are free text and are removed from both halves rather than replaced.
  s.ack.reset();
  e.ack.reset();
  coarsen_plan(s.plan);
  if (e.plan) coarsen_plan(*e.plan);
  if (s.step) coarsen_step(s.step->step, vocabulary);
  if (e.step) coarsen_step(*e.step, vocabulary);
  for (RecentStep& step : s.recent) {
    step.label = coarse_label(step.kind, step.label, vocabulary);
    step.detail.reset();
  }
  // Read after the step was coarsened, so the stall repeats the coarse label and not the original
  // one. With no current step, "Thinking" is used.
  const std::string current = s.step ? s.step->step.label : "Thinking";
  if (s.stall) s.stall->last_step_label = current;
  if (e.stall) e.stall->last_step_label = current;
  if (e.milestone) {
    e.milestone->text = "Reached a milestone";
    e.milestone->links.reset();
  }
  coarsen_progress(s.progress);
  coarsen_progress(e.progress);
  if (s.waiting) s.waiting->question.reset();
  if (e.waiting) e.waiting->question.reset();
  coarsen_outcome(s.outcome);
  coarsen_outcome(e.outcome);
  return copy;
}

}  // namespace tavrel::run_progress
