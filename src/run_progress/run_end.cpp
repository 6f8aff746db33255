// The end of a run: parking a run whose agent left a question open, finishing it with an
// outcome, and the two read-only views of a run, its snapshot and its record.
#include <cmath>
#include <utility>

#include "base/utf8.hpp"
#include "run_progress/frame_coarse.hpp"
#include "run_progress/run_tracker.hpp"
#include "run_progress/text_cleaning.hpp"

namespace tavrel::run_progress {
namespace {

// Longest question and summary, in characters.
constexpr std::size_t kSentenceMaxChars = 240;
// Seconds between heartbeats, as every snapshot states.
constexpr std::uint32_t kHeartbeatIntervalS = 10;
// Items of a list named in a notice before "and N more".
constexpr std::size_t kNoticeListItems = 6;
// Links named in a notice.
constexpr std::size_t kNoticeLinks = 3;

}  // namespace

// Any value outside the five listed cases falls through to Unknown. For example, kPartial becomes
// Partial.
OutcomeStatus outcome_status_of(run_emitter::OutcomeStatus status) {
  using S = run_emitter::OutcomeStatus;
  switch (status) {
    case S::kCompleted: return OutcomeStatus::Completed;
    case S::kPartial: return OutcomeStatus::Partial;
    case S::kStopped: return OutcomeStatus::Stopped;
    case S::kFailed: return OutcomeStatus::Failed;
    case S::kCancelled: return OutcomeStatus::Cancelled;
  }
  return OutcomeStatus::Unknown;
}

// finish calls this only when the request carries a reason, so an absent reason stays absent
// instead of becoming Unknown.
OutcomeReason outcome_reason_of(run_emitter::OutcomeReason reason) {
  using R = run_emitter::OutcomeReason;
  switch (reason) {
    case R::kBudget: return OutcomeReason::Budget;
    case R::kTurnLimit: return OutcomeReason::TurnLimit;
    case R::kTimeout: return OutcomeReason::Timeout;
    case R::kCrash: return OutcomeReason::Crash;
    case R::kModelError: return OutcomeReason::ModelError;
    case R::kNeedsInput: return OutcomeReason::NeedsInput;
    case R::kCancelled: return OutcomeReason::Cancelled;
    case R::kLost: return OutcomeReason::Lost;
  }
  return OutcomeReason::Unknown;
}

namespace {

// Completed and Partial end as Finished, Failed ends as Failed, and every other status, Unknown
// included, ends as Stopped. For example, Cancelled ends as Stopped.
RunState state_of(OutcomeStatus status) {
  switch (status) {
    case OutcomeStatus::Completed:
    case OutcomeStatus::Partial: return RunState::Finished;
    case OutcomeStatus::Failed: return RunState::Failed;
    default: return RunState::Stopped;
  }
}

// The first line of the agent's message that has words, without Markdown heading, list and
// quote marks in front, cleaned; empty when the first such line cleans to nothing.
std::string summary_from_message(std::string_view text) {
  // Takes lines one at a time until one still has content after trimming; text made only of blank
  // or mark-only lines gives empty.
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // With no newline left, the remainder is the last line and text becomes empty, which ends the
    // loop.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    // Removing the carriage return makes CRLF lines trim the same way as LF lines.
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = base::trim_unicode_whitespace(line);
    // Drops any leading run of spaces, '#', '*', '-' and '>'. For example, "## - Fixed the build"
    // becomes "Fixed the build". A line made only of marks makes find return npos; min clamps that
    // to the size, which empties the line.
    line.remove_prefix(std::min(line.find_first_not_of(" #*->"), line.size()));
    // Trims again because Unicode whitespace after the marks is not in the set above.
    line = base::trim_unicode_whitespace(line);
    if (!line.empty()) return clean_text(line, kSentenceMaxChars);
  }
  return {};
}

// Returns the titles of items in any of the given states, in plan order. Each item has one state,
// so it is listed once unless states repeats a value.
std::vector<std::string> titles_in(const std::vector<PlanItem>& plan,
                                   std::initializer_list<PlanItemState> states) {
  std::vector<std::string> titles;
  for (const PlanItem& item : plan) {
    for (const PlanItemState state : states) {
      if (item.state == state) titles.push_back(item.title);
    }
  }
  return titles;
}

// Joins up to kNoticeListItems items with "; " and gives the rest as a count. For example, eight
// items give the first six followed by "; and 2 more". An empty list gives empty text.
std::string list_wording(const std::vector<std::string>& items) {
  std::string text;
  for (std::size_t i = 0; i < items.size() && i < kNoticeListItems; ++i) {
    if (i > 0) text += "; ";
    text += items[i];
  }
  if (items.size() > kNoticeListItems) {
    text += "; and " + std::to_string(items.size() - kNoticeListItems) + " more";
  }
  return text;
}

}  // namespace

// Closes every open tool step with the same status and time, then empties the list in one step.
void RunTracker::close_open_steps(StepStatus status, Time now) {
  for (const ActiveStep& step : model_.open_steps) close_tool_step(step, status, now);
  model_.open_steps.clear();
}

// A due plan event and the milestone events waiting for a slot go out before the run's last
// events.
void RunTracker::flush_due_events() {
  // The plan draft keeps the time it fell due rather than now.
  if (model_.plan_due_at) {
    model_.urgent.push_back(Draft{Draft::Kind::Plan, *model_.plan_due_at, std::nullopt, std::nullopt});
    model_.plan_due_at.reset();
  }
  // Milestones keep their order and go after the plan draft in the urgent queue.
  while (!model_.milestones.empty()) {
    model_.urgent.push_back(std::move(model_.milestones.front()));
    model_.milestones.pop_front();
  }
}

// The ask is consumed even when parking is refused, so a repeated call returns false. Steps and
// thinking close, and the due plan and milestones are queued ahead of the Waiting event. The
// pending step and the posts are dropped. Returns whether the run is waiting afterwards.
bool RunTracker::park(Time now) {
  if (!model_.ask) return false;
  const Ask ask = std::move(*model_.ask);
  model_.ask.reset();
  const RunState state = model_.state;
  if (state == RunState::Queued || is_terminal(state)) return false;

  close_open_steps(StepStatus::Done, now);
  if (model_.thinking) close_thinking(now);
  model_.idle_since.reset();
  model_.stall.reset();
  flush_due_events();
  model_.pending_step.reset();
  model_.posts.clear();

  // set_state refuses moves between waiting and stalled states, so the run passes through Working
  // first. For example, Stalled goes to Working and then to WaitingInput. This also lets a run
  // waiting on approval be parked again, waiting on input.
  if (state == RunState::Stalled || state == RunState::WaitingInput ||
      state == RunState::WaitingApproval) {
    set_state(RunState::Working);
  }
  // Only an ask on Approval waits for approval; every other WaitingOn value waits for input.
  const RunState waiting_state =
      ask.on == WaitingOn::Approval ? RunState::WaitingApproval : RunState::WaitingInput;
  if (set_state(waiting_state)) {
    std::string question = clean_text(ask.question, kSentenceMaxChars);
    // A question that cleans to empty is stored as absent.
    model_.waiting = Waiting{ask.on, question.empty() ? std::nullopt
                                                      : std::optional<std::string>(std::move(question))};
    model_.urgent.push_back(Draft{Draft::Kind::Waiting, now, std::nullopt, std::nullopt});
  }
  model_.dirty = true;
  return model_.state == RunState::WaitingInput || model_.state == RunState::WaitingApproval;
}

// A run that has already ended ignores later calls, so the first finish wins. Open tool steps
// close as Done on success and as Failed otherwise.
void RunTracker::finish(const run_emitter::FinishRequest& request, Time now) {
  if (is_terminal(model_.state)) return;
  const OutcomeStatus status = outcome_status_of(request.status);
  const std::optional<OutcomeReason> reason =
      request.reason ? std::optional<OutcomeReason>(outcome_reason_of(*request.reason)) : std::nullopt;
  const bool success = status == OutcomeStatus::Completed || status == OutcomeStatus::Partial;

  close_open_steps(success ? StepStatus::Done : StepStatus::Failed, now);
  // On success, thinking closes normally and counts a round. On failure, it becomes the last step,
  // marked Failed, only when no last step exists; it is then dropped without counting a round.
  if (model_.thinking) {
    if (success) {
      close_thinking(now);
    } else {
      const ActiveStep& thinking = *model_.thinking;
      if (!model_.last_step) {
        model_.last_step = SnapshotStep{
            thinking.step(StepStatus::Failed, elapsed_ms(thinking.started_at, now)),
            thinking.started_at};
      }
      model_.thinking.reset();
    }
  }
  model_.idle_since.reset();
  model_.stall.reset();
  model_.waiting.reset();
  // If this transition is refused, no outcome is recorded and no Finished event is queued.
  if (!set_state(state_of(status))) return;
  // Only a Completed run drops its progress; other outcomes keep the last reported progress.
  if (status == OutcomeStatus::Completed) model_.progress.reset();

  // The summary is the first non-empty of three: the cleaned detail, the first line of the agent's
  // message (on success only), and the coarse summary for the status and reason.
  std::string summary;
  if (request.detail) summary = clean_text(*request.detail, kSentenceMaxChars);
  if (summary.empty() && success) summary = summary_from_message(model_.message_text);
  if (summary.empty()) summary = std::string(coarse_summary(status, reason));

  std::optional<std::vector<std::string>> remaining;
  // Open plan items are listed only for outcomes other than Completed, and the list stays absent
  // when none are open.
  if (status != OutcomeStatus::Completed) {
    auto open = titles_in(model_.plan, {PlanItemState::Next, PlanItemState::InProgress});
    if (!open.empty()) remaining = std::move(open);
  }
  // Links are copied, with an empty list stored as absent; checks are always absent here.
  model_.outcome = Outcome{
      status,
      reason,
      std::move(summary),
      model_.links.empty() ? std::nullopt : std::optional<std::vector<Link>>(model_.links),
      std::nullopt,
      std::move(remaining),
      request.resumable};
  // Usage takes tokens and cost as record_usage last set them, and the elapsed time from
  // started_at to now.
  model_.usage = Usage{model_.counts.rounds,        model_.counts.tool_calls, model_.input_tokens,
                       model_.output_tokens,        model_.cost_usd,
                       elapsed_ms(model_.started_at, now)};

  // The due plan and milestones are queued before Finished. The pending step, the due progress and
  // unsent posts, such as an acknowledgement, are dropped.
  flush_due_events();
  model_.pending_step.reset();
  model_.progress_due_at.reset();
  model_.posts.clear();
  model_.urgent.push_back(Draft{Draft::Kind::Finished, now, std::nullopt, std::nullopt});
  model_.dirty = true;
}

// The shown step is the newest open tool step, or else the thinking step, given as Started without
// a duration. Failing both, it is the last closed step, which may be absent. Detail level is Full
// here.
Snapshot RunTracker::snapshot(Time now) const {
  Snapshot s;
  s.run_id = model_.run_id;
  s.state = model_.state;
  s.title = model_.title;
  s.ack = model_.ack;
  s.started_at = model_.started_at;
  s.updated_at = now;
  s.heartbeat_interval_s = kHeartbeatIntervalS;
  s.plan = model_.plan;
  const ActiveStep* open = !model_.open_steps.empty() ? &model_.open_steps.back()
                           : model_.thinking            ? &*model_.thinking
                                                        : nullptr;
  if (open) {
    s.step = SnapshotStep{open->step(StepStatus::Started, std::nullopt), open->started_at};
  } else {
    s.step = model_.last_step;
  }
  s.recent.assign(model_.recent.begin(), model_.recent.end());
  s.waiting = model_.waiting;
  s.stall = model_.stall;
  s.outcome = model_.outcome;
  s.progress = model_.progress;
  s.counts = model_.counts;
  s.detail_level = DetailLevel::Full;
  s.resumes = model_.resumes;
  return s;
}

// Consecutive repeated labels collapse: Read, Read, Edit gives Read, Edit, while Read, Edit, Read
// keeps all three.
RunRecord RunTracker::record() const {
  RunRecord r;
  r.done = titles_in(model_.plan, {PlanItemState::Done});
  r.open_items = titles_in(model_.plan, {PlanItemState::Next, PlanItemState::InProgress});
  for (const RecentStep& step : model_.recent) {
    if (r.recent.empty() || r.recent.back() != step.label) r.recent.push_back(step.label);
  }
  r.links = model_.links;
  r.last_step = model_.last_step_label;
  return r;
}

// Builds the text from parts in order: done plan items when there are any, else recent steps; then
// open items; then the last step; then up to kNoticeLinks links as "label: url" or the bare url.
// Parts are joined by single spaces, and an empty record gives empty text.
std::string RunRecord::notice_details(const RunRecord& record) {
  std::vector<std::string> parts;
  if (!record.done.empty()) {
    parts.push_back("Done so far: " + list_wording(record.done) + ".");
  } else if (!record.recent.empty()) {
    parts.push_back("Steps so far: " + list_wording(record.recent) + ".");
  }
  if (!record.open_items.empty()) {
    parts.push_back("Still to do: " + list_wording(record.open_items) + ".");
  }
  if (record.last_step) parts.push_back("Last step: " + *record.last_step + ".");
  for (std::size_t i = 0; i < record.links.size() && i < kNoticeLinks; ++i) {
    const Link& link = record.links[i];
    parts.push_back(link.label ? *link.label + ": " + link.url : link.url);
  }
  std::string text;
  for (const std::string& part : parts) {
    if (!text.empty()) text += ' ';
    text += part;
  }
  return text;
}

}  // namespace tavrel::run_progress

namespace tavrel::run_progress {

// Each call replaces the totals rather than adding to them. An absent token count becomes 0, and a
// cost that is absent, NaN or infinite is stored as absent.
void RunTracker::record_usage(std::optional<std::uint64_t> input_tokens,
                              std::optional<std::uint64_t> output_tokens,
                              std::optional<double> cost) {
  model_.input_tokens = input_tokens.value_or(0);
  model_.output_tokens = output_tokens.value_or(0);
  model_.cost_usd = cost && std::isfinite(*cost) ? cost : std::nullopt;
}

// Later envelopes and snapshots carry this id, and the journal is marked changed.
void RunTracker::set_resumes(std::string run_id) {
  model_.resumes = std::move(run_id);
  model_.dirty = true;
}

// An absent id clears the stored one. Unlike set_resumes, this does not mark the journal changed.
void RunTracker::set_scope_ids(std::optional<std::string> workspace_id,
                               std::optional<std::string> project_id) {
  model_.scope.workspace_id = std::move(workspace_id);
  model_.scope.project_id = std::move(project_id);
}

// Only live states produce heartbeats. advance runs first so that any thinking, stall or
// acknowledgement due by now is applied before the heartbeat is queued.
void RunTracker::heartbeat(Time now) {
  const RunState state = model_.state;
  if (state != RunState::Working && state != RunState::WaitingInput &&
      state != RunState::WaitingApproval && state != RunState::Stalled) {
    return;
  }
  advance(now);
  model_.urgent.push_back(Draft{Draft::Kind::Heartbeat, now, std::nullopt, std::nullopt});
  model_.dirty = true;
}

// Reports each change once: returns whether the journal changed since the last call and clears the
// flag.
bool RunTracker::take_journal_changed() { return std::exchange(model_.dirty, false); }

}  // namespace tavrel::run_progress
