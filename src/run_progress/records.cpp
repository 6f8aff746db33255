/*
 * Maps each run-progress enumeration to the text written for it in the JSON documents. Each
 * function is a switch with one case per enumerator followed by a final return. That final return
 * covers values outside the enumeration and gives them the same text as the Unknown or Other case.
 */
#include "run_progress/records.hpp"

namespace tavrel::run_progress {

// Event type names carry a "run." prefix, and envelope_json writes them as the envelope's type.
std::string_view wire_name(EventType value) {
  switch (value) {
    case EventType::Started:
      return "run.started";
    case EventType::Plan:
      return "run.plan";
    case EventType::Step:
      return "run.step";
    case EventType::Milestone:
      return "run.milestone";
    case EventType::Progress:
      return "run.progress";
    case EventType::Heartbeat:
      return "run.heartbeat";
    case EventType::Waiting:
      return "run.waiting";
    case EventType::Stalled:
      return "run.stalled";
    case EventType::Resumed:
      return "run.resumed";
    case EventType::Finished:
      return "run.finished";
    case EventType::Unknown:
      return "Unknown";
  }
  return "Unknown";
}

// Used for the state of both the envelope and the snapshot.
std::string_view wire_name(RunState value) {
  switch (value) {
    case RunState::Queued:
      return "queued";
    case RunState::Working:
      return "working";
    case RunState::WaitingInput:
      return "waiting_input";
    case RunState::WaitingApproval:
      return "waiting_approval";
    case RunState::Stalled:
      return "stalled";
    case RunState::Finished:
      return "finished";
    case RunState::Stopped:
      return "stopped";
    case RunState::Failed:
      return "failed";
    case RunState::Unknown:
      return "unknown";
  }
  return "unknown";
}

// Written as the kind inside the envelope's actor.
std::string_view wire_name(ActorKind value) {
  switch (value) {
    case ActorKind::Runtime:
      return "runtime";
    case ActorKind::Host:
      return "host";
    case ActorKind::Agent:
      return "agent";
    case ActorKind::Person:
      return "person";
    case ActorKind::Server:
      return "server";
    case ActorKind::Unknown:
      return "unknown";
  }
  return "unknown";
}

// Used in step and recent-step JSON. coarse_label gives only Read, Edit and Think their own
// generic labels.
std::string_view wire_name(StepKind value) {
  switch (value) {
    case StepKind::Read:
      return "read";
    case StepKind::Edit:
      return "edit";
    case StepKind::Run:
      return "run";
    case StepKind::Search:
      return "search";
    case StepKind::Browse:
      return "browse";
    case StepKind::Git:
      return "git";
    case StepKind::Test:
      return "test";
    case StepKind::Think:
      return "think";
    case StepKind::Post:
      return "post";
    case StepKind::Other:
      return "other";
  }
  return "other";
}

std::string_view wire_name(StepStatus value) {
  switch (value) {
    case StepStatus::Started:
      return "started";
    case StepStatus::Done:
      return "done";
    case StepStatus::Failed:
      return "failed";
    case StepStatus::Unknown:
      return "unknown";
  }
  return "unknown";
}

// plan_item_state_from_input also accepts "done", "in_progress" and "skipped", and maps "next" and
// "unknown" to Next. Written states therefore read back unchanged, except Unknown, which reads
// back as Next.
std::string_view wire_name(PlanItemState value) {
  switch (value) {
    case PlanItemState::Next:
      return "next";
    case PlanItemState::InProgress:
      return "in_progress";
    case PlanItemState::Done:
      return "done";
    case PlanItemState::Skipped:
      return "skipped";
    case PlanItemState::Unknown:
      return "unknown";
  }
  return "unknown";
}

// Pr, Preview and Deploy are the kinds plan_progress treats as important for milestone replies.
std::string_view wire_name(LinkKind value) {
  switch (value) {
    case LinkKind::Pr:
      return "pr";
    case LinkKind::Preview:
      return "preview";
    case LinkKind::Deploy:
      return "deploy";
    case LinkKind::Doc:
      return "doc";
    case LinkKind::Other:
      return "other";
  }
  return "other";
}

// ask_of only ever yields Person, Approval or SignIn.
std::string_view wire_name(WaitingOn value) {
  switch (value) {
    case WaitingOn::Person:
      return "person";
    case WaitingOn::Approval:
      return "approval";
    case WaitingOn::Budget:
      return "budget";
    case WaitingOn::RateLimit:
      return "rate_limit";
    case WaitingOn::SignIn:
      return "sign_in";
    case WaitingOn::Dependency:
      return "dependency";
    case WaitingOn::Error:
      return "error";
    case WaitingOn::Unknown:
      return "unknown";
  }
  return "unknown";
}

// Written as the stall record's action.
std::string_view wire_name(StallAction value) {
  switch (value) {
    case StallAction::Checking:
      return "checking";
    case StallAction::Retrying:
      return "retrying";
    case StallAction::Resuming:
      return "resuming";
    case StallAction::GaveUp:
      return "gave_up";
    case StallAction::Unknown:
      return "unknown";
  }
  return "unknown";
}

// Completed, Partial and Cancelled each have a fixed coarse summary, whatever the reason.
std::string_view wire_name(OutcomeStatus value) {
  switch (value) {
    case OutcomeStatus::Completed:
      return "completed";
    case OutcomeStatus::Partial:
      return "partial";
    case OutcomeStatus::Stopped:
      return "stopped";
    case OutcomeStatus::Failed:
      return "failed";
    case OutcomeStatus::Cancelled:
      return "cancelled";
    case OutcomeStatus::Unknown:
      return "unknown";
  }
  return "unknown";
}

// coarse_summary has a fixed text for each reason from Budget to Lost. For Crash, ModelError and
// Unknown it decides by the outcome status instead.
std::string_view wire_name(OutcomeReason value) {
  switch (value) {
    case OutcomeReason::Budget:
      return "budget";
    case OutcomeReason::TurnLimit:
      return "turn_limit";
    case OutcomeReason::Timeout:
      return "timeout";
    case OutcomeReason::Crash:
      return "crash";
    case OutcomeReason::ModelError:
      return "model_error";
    case OutcomeReason::NeedsInput:
      return "needs_input";
    case OutcomeReason::Cancelled:
      return "cancelled";
    case OutcomeReason::Lost:
      return "lost";
    case OutcomeReason::Unknown:
      return "unknown";
  }
  return "unknown";
}

// coarse_frame sets Coarse on the snapshot it returns, and snapshot_json writes the value as
// detail_level.
std::string_view wire_name(DetailLevel value) {
  switch (value) {
    case DetailLevel::Full:
      return "full";
    case DetailLevel::Coarse:
      return "coarse";
    case DetailLevel::Unknown:
      return "unknown";
  }
  return "unknown";
}

}  // namespace tavrel::run_progress
