// Step completion of the run tracker: a tool call's "status" closes its step, and a finished
// "Opening a pull request" step reports the pull request it made as a link.
#include <algorithm>

#include "run_progress/run_tracker.hpp"
#include "run_progress/text_cleaning.hpp"

namespace tavrel::run_progress {
namespace {

// The label the step labels give to tools that open a pull request.
constexpr std::string_view kOpeningPullRequest = "Opening a pull request";

}  // namespace

// Only "failed" and "completed" statuses close a step. Any other status, or one that is missing or
// not a string, leaves the step open.
void RunTracker::acp_status(const std::string& tool_call_id, const nlohmann::json& update,
                            Time now) {
  const auto status = update.find("status");
  if (status == update.end() || !status->is_string()) return;
  const std::string& value = status->get_ref<const std::string&>();
  if (value == "failed") {
    tool_finished(tool_call_id, false, now);
    return;
  }
  if (value != "completed") return;
  // A "completed" update whose object rawOutput has isError true counts as a failed step, not a
  // done one.
  if (const auto raw = update.find("rawOutput"); raw != update.end() && raw->is_object()) {
    if (const auto error = raw->find("isError"); error != raw->end() && *error == true) {
      tool_finished(tool_call_id, false, now);
      return;
    }
  }
  std::optional<PullRequest> pull_request;
  // The pull request is read before tool_finished, because that call removes the step from the
  // open steps and its label could no longer be checked.
  if (const ActiveStep* step = open_step(tool_call_id); step && step->label == kOpeningPullRequest) {
    pull_request = pull_request_in::from_tool_update(update);
  }
  tool_finished(tool_call_id, true, now);
  if (!pull_request) return;
  // A pull request link already held is not added twice, and none is added once kMaxLinks links
  // are kept; the milestone is made either way.
  const bool known = std::any_of(model_.links.begin(), model_.links.end(), [&](const Link& link) {
    return link.url == pull_request->link.url;
  });
  if (model_.links.size() < kMaxLinks && !known) model_.links.push_back(pull_request->link);
  milestone("Opened pull request #" + std::to_string(pull_request->number), {pull_request->link},
            now);
  model_.dirty = true;
}

void RunTracker::tool_finished(const std::string& tool_call_id, bool ok, Time now) {
  // Does nothing once the run is terminal or when no open step has this tool call id, so a
  // repeated status for an already closed call is ignored.
  if (is_terminal(model_.state)) return;
  const auto it = std::find_if(model_.open_steps.begin(), model_.open_steps.end(),
                               [&](const ActiveStep& s) { return s.tool_call_id == tool_call_id; });
  if (it == model_.open_steps.end()) return;
  const ActiveStep step = std::move(*it);
  model_.open_steps.erase(it);
  // Closing a step in a stalled run clears the stall, asks for working again and sends the step
  // event through the urgent queue instead of replacing the pending one.
  const bool urgent = model_.state == RunState::Stalled;
  if (urgent) {
    model_.stall.reset();
    set_state(RunState::Working);
  }
  Step closed = close_tool_step(step, ok ? StepStatus::Done : StepStatus::Failed, now);
  model_.last_activity_at = now;
  // idle_since is set only when the last open tool step closes.
  if (model_.open_steps.empty()) model_.idle_since = now;
  queue_step(std::move(closed), now, urgent);
}

Step RunTracker::close_tool_step(const ActiveStep& step, StepStatus status, Time now) {
  const std::uint64_t duration = elapsed_ms(step.started_at, now);
  Step closed = step.step(status, duration);
  // recent holds at most kRecentSteps entries: with six held, a seventh drops the oldest.
  if (model_.recent.size() >= kRecentSteps) model_.recent.pop_front();
  model_.recent.push_back(RecentStep{step.label, step.detail, step.kind, status, now, duration});
  model_.last_step = SnapshotStep{closed, step.started_at};
  return closed;
}

}  // namespace tavrel::run_progress
