#include "run_emitter/parked_runs.hpp"

namespace tavrel::run_emitter {

FinishRequest evicted_parked_run_ending() {
  return FinishRequest{std::nullopt, true, OutcomeStatus::kStopped, OutcomeReason::kNeedsInput};
}

ParkedRuns& ParkedRuns::process_wide() {
  static ParkedRuns runs;
  return runs;
}

void ParkedRuns::park(RunProgressHandle run, std::chrono::steady_clock::time_point parked_at) {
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
