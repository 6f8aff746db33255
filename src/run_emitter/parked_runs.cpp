/*
 * Holds runs left waiting for a person in a bounded, locked list and ends them as later runs
 * start. A run the new trigger answers completes. A run that expired or was pushed out stops as
 * resumable and needing input.
 */
#include "run_emitter/parked_runs.hpp"

#include <algorithm>

#include "run_emitter/run_shared.hpp"

namespace tavrel::run_emitter {

FinishRequest evicted_parked_run_ending() {
  return FinishRequest{std::nullopt, true, OutcomeStatus::kStopped, OutcomeReason::kNeedsInput};
}

FinishRequest answered_parked_run_ending() {
  return FinishRequest{"Answered in the conversation.", false, OutcomeStatus::kCompleted,
                       std::nullopt};
}

bool answered_by(const RunProgressHandle& parked, const RunSpec& spec) {
  // A handle whose shared run is gone never counts as answered.
  const auto run = shared_run(parked);
  if (!run) return false;
  const RunPlace& place = run->place();
  if (place.channel != spec.channel) return false;
  if (!spec.root) return !place.root && place.is_dm;
  if (place.root) return *spec.root == *place.root;
  const auto& ids = place.trigger_ids;
  if (std::find(ids.begin(), ids.end(), *spec.root) != ids.end()) return true;
  const auto final_post = run->final_post();
  return final_post && *final_post == *spec.root;
}

void settle_parked_runs(const RunSpec& spec, std::chrono::steady_clock::time_point now,
                        ParkedRuns& runs) {
  auto settled = runs.take_if([&](const ParkedRuns::Entry& entry) {
    // The test is >=, so a run parked exactly 82,800 seconds before `now` is already taken.
    return answered_by(entry.first, spec) || now - entry.second >= kParkedRunExpiry;
  });
  for (auto& [handle, parked_at] : settled) {
    // answered_by is asked again outside the lock to choose the ending, so an entry taken only for
    // expiry ends as stopped.
    handle.finish_in(answered_by(handle, spec) ? answered_parked_run_ending()
                                               : evicted_parked_run_ending(),
                     std::nullopt);
  }
}

void settle_parked_runs(const RunSpec& spec, std::chrono::steady_clock::time_point now) {
  settle_parked_runs(spec, now, ParkedRuns::process_wide());
}

ParkedRuns& ParkedRuns::process_wide() {
  static ParkedRuns runs;
  return runs;
}

void ParkedRuns::park(RunProgressHandle run, std::chrono::steady_clock::time_point parked_at) {
  // Evicted handles are moved out under the lock and finished only after it is released, so
  // finish_in never runs while the list is locked.
  std::vector<RunProgressHandle> evicted;
  {
    std::lock_guard lock(mutex_);
    while (entries_.size() >= kMaxParkedRuns) {
      evicted.push_back(std::move(entries_.front().first));
      entries_.pop_front();
    }
    entries_.emplace_back(std::move(run), parked_at);
  }
  for (auto& handle : evicted) handle.finish_in(evicted_parked_run_ending(), std::nullopt);
}

std::size_t ParkedRuns::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

std::vector<ParkedRuns::Entry> ParkedRuns::take_all() {
  std::vector<Entry> out;
  std::lock_guard lock(mutex_);
  while (!entries_.empty()) {
    out.push_back(std::move(entries_.front()));
    entries_.pop_front();
  }
  return out;
}

}  // namespace tavrel::run_emitter
