/*
 * Implements the shared run record with two separate locks: `mutex_` guards the tracker and the
 * pending outcome, and `cells_mutex_` guards the set-once `resumes_` and `final_post_`. No method
 * here holds both locks at once. Each method that changes the tracker or the pending outcome calls
 * `notify_one` after its lock is released. Session, scope, usage and update notes arrive while the
 * run is live. `finish_in` then copies the place and both cells into an `EndedRun` for the
 * process-wide list, which `note_session` of other runs searches.
 */
#include "run_emitter/run_shared.hpp"

#include <algorithm>
#include <utility>

#include "acp/client.hpp"
#include "keelbrook_protocol/scope.hpp"
#include "run_emitter/ended_runs.hpp"
#include "run_progress/text_cleaning.hpp"

namespace tavrel::run_emitter {

// An empty `steady_now` falls back to std::chrono::steady_clock::now, so callers may pass a null
// function.
RunShared::RunShared(RunPlace place, std::chrono::steady_clock::time_point start,
                     run_progress::Time started_at, run_progress::RunTracker tracker,
                     std::optional<std::string> resumes, SteadyNow steady_now)
    : place_(std::move(place)),
      start_(start),
      started_at_(started_at),
      steady_now_(steady_now ? std::move(steady_now) : SteadyNow(std::chrono::steady_clock::now)),
      tracker_(std::move(tracker)),
      resumes_(std::move(resumes)) {}

run_progress::Time RunShared::at(std::chrono::steady_clock::time_point now) const {
  // A `now` earlier than start_ counts as zero elapsed, so the run clock never goes below
  // started_at_. For example, with start_ at steady time T, at(T + 1500ms) is started_at_ plus 1.5
  // s, and at(T - 2s) is started_at_ itself.
  const auto elapsed = now > start_ ? now - start_ : std::chrono::steady_clock::duration::zero();
  // duration_cast truncates toward zero when run_progress::Time ticks more coarsely than the
  // steady clock.
  return started_at_ + std::chrono::duration_cast<run_progress::Time::duration>(elapsed);
}

// Both cell readers copy the value under cells_mutex_, so no caller reads a cell while it is
// unlocked.
std::optional<std::string> RunShared::resumes() const {
  std::lock_guard lock(cells_mutex_);
  return resumes_;
}

std::optional<std::string> RunShared::final_post() const {
  std::lock_guard lock(cells_mutex_);
  return final_post_;
}

RunIds RunShared::ids() const {
  // The resumed run is read through resumes(), which takes only the cells lock; place_ is const
  // and needs no lock.
  return RunIds{place_.run_id,
                place_.trigger_ids.empty()
                    ? std::nullopt
                    : std::optional<std::string>(place_.trigger_ids.front()),
                resumes()};
}

void RunShared::note_session(const std::string& session_id) {
  // These are cheap exits taken before the process-wide lookup. Once a run resumes something, that
  // never changes, and a run with no authors skips the lookup entirely.
  if (resumes() || place_.authors.empty()) return;
  // The lookup runs with neither of this run's locks held.
  const auto found = EndedRuns::process_wide().resumable_for(
      ResumeQuery{place_.channel, place_.root, place_.authors, session_id});
  if (!found) return;
  // A found id is used only when run_progress::plain_id accepts it; otherwise the run keeps no
  // resumed run.
  const auto id = run_progress::plain_id(*found);
  if (!id) return;
  {
    std::lock_guard lock(cells_mutex_);
    // The cell is checked again under the lock, because another call may have set it since the
    // unlocked check; the first writer keeps its value.
    if (resumes_) return;
    resumes_ = *id;
  }
  // The tracker learns the id only after the cells lock is released, so this path never holds both
  // locks.
  with_tracker([&](run_progress::RunTracker& t) { t.set_resumes(*id); });
  notify_.notify_one();
}

void RunShared::note_scope(const std::string& workspace_id, const std::string& project_id) {
  with_tracker([&](run_progress::RunTracker& t) {
    // Each id is filtered on its own, so plain_id rejecting one id does not drop the other.
    t.set_scope_ids(run_progress::plain_id(workspace_id), run_progress::plain_id(project_id));
  });
  notify_.notify_one();
}

void RunShared::session_update(const nlohmann::json& update) {
  // The time is read before the tracker lock is taken, because now() needs only the clock.
  const auto time = now();
  with_tracker([&](run_progress::RunTracker& t) { t.session_update(update, time); });
  notify_.notify_one();
}

void RunShared::record_usage(std::optional<std::uint64_t> input_tokens,
                             std::optional<std::uint64_t> output_tokens,
                             std::optional<double> cost) {
  with_tracker([&](run_progress::RunTracker& t) {
    t.record_usage(input_tokens, output_tokens, cost);
  });
  notify_.notify_one();
}

void RunShared::finish_in(const FinishRequest& request, std::optional<std::string> session_id) {
  // This is set only when this call moves the tracker into a terminal state; every later call
  // leaves it empty.
  std::optional<run_progress::Outcome> outcome;
  {
    std::lock_guard lock(mutex_);
    const auto time = now();
    // A tracker already in a terminal state is left alone, so repeated calls finish the run once
    // and record it once.
    if (!run_progress::is_terminal(tracker_.model().state)) {
      tracker_.finish(request, time);
      outcome = tracker_.model().outcome;
    }
  }
  // The emitter is woken even when nothing changed.
  notify_.notify_one();
  if (!outcome) return;
  EndedRun ended;
  ended.run_id = place_.run_id;
  ended.trigger_ids = place_.trigger_ids;
  ended.authors = place_.authors;
  ended.session = std::move(session_id);
  // The cells are read after the tracker lock is released, which keeps the two locks apart.
  ended.resumes = resumes();
  ended.root = place_.root;
  ended.final_post = final_post();
  ended.channel = place_.channel;
  ended.is_dm = place_.is_dm;
  // The tracker holds the request's own outcome; its status and reason map back one to one.
  ended.resumable = outcome->resumable;
  ended.status = request.status;
  ended.reason = request.reason;
  // The ended-runs list is updated last, with no lock of this run held.
  EndedRuns::process_wide().record(std::move(ended));
}

RunRecordView RunShared::record() const {
  std::lock_guard lock(mutex_);
  // The full record is built under the lock, but only the two counts and the notice details leave
  // this method.
  const run_progress::RunRecord record = tracker_.record();
  return RunRecordView{record.done.size(), record.open_items.size(),
                       run_progress::RunRecord::notice_details(record)};
}

void RunShared::set_outcome(const FinishRequest& outcome) {
  {
    std::lock_guard lock(mutex_);
    // The outcome's resumable flag, status and reason are kept and its first member is cleared.
    // The tracker itself is not finished here; recorded_outcome reads this value back.
    pending_outcome_ = FinishRequest{std::nullopt, outcome.resumable, outcome.status,
                                     outcome.reason};
  }
  notify_.notify_one();
}

std::vector<nostr::Tag> RunShared::final_tags(const FinishRequest& outcome) const {
  return run_emitter::final_tags(ids(), outcome);
}

void RunShared::note_final_post(const std::string& event_id) {
  std::lock_guard lock(cells_mutex_);
  // The cell is set once: later event ids are ignored, so the first final post recorded stays.
  if (!final_post_) final_post_ = event_id;
}

std::optional<FinishRequest> RunShared::recorded_outcome() const {
  std::lock_guard lock(mutex_);
  return pending_outcome_;
}

bool RunShared::has_unstarted_plan_items() const {
  std::lock_guard lock(mutex_);
  const auto& plan = tracker_.model().plan;
  // Returns true as soon as one plan item is still in the Next state; an empty plan gives false.
  return std::any_of(plan.begin(), plan.end(), [](const run_progress::PlanItem& item) {
    return item.state == run_progress::PlanItemState::Next;
  });
}

bool RunShared::park(std::chrono::steady_clock::time_point now) {
  bool parked = false;
  {
    std::lock_guard lock(mutex_);
    // The steady time is turned into run time with at() before the tracker sees it, and the
    // tracker's answer is returned unchanged.
    parked = tracker_.park(at(now));
  }
  notify_.notify_one();
  return parked;
}

std::shared_ptr<RunShared> shared_run(const RunProgressHandle& handle) {
  return std::dynamic_pointer_cast<RunShared>(handle.feed());
}

std::shared_ptr<RunShared> attached_run(const acp::AcpClient& client) {
  // A client with no progress handle gives null without calling shared_run.
  return client.run_progress ? shared_run(*client.run_progress) : nullptr;
}

void note_session(const acp::AcpClient& client, const std::string& session_id) {
  if (auto run = attached_run(client)) run->note_session(session_id);
}

void note_keelbrook_scope(const acp::AcpClient& client,
                          const std::optional<keelbrook::ContextScope>& scope) {
  auto run = attached_run(client);
  // Both a run and a scope are needed; if either is missing, nothing changes.
  if (!run || !scope) return;
  run->note_scope(scope->workspace_id, scope->project_id);
}

}  // namespace tavrel::run_emitter
