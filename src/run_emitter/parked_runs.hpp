// The runs waiting for a person: a turn that ended with a question open to a person leaves its
// run here instead of ending it, until a later trigger answers it or the list overflows.
//
// One list per process (`ParkedRuns::process_wide`), behind its own lock; operations never wait
// on anything else and are safe from any task. The list holds at most `kMaxParkedRuns` entries,
// oldest first: parking into a full list ends the oldest run first (stopped, needs input,
// resumable).
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <mutex>
#include <utility>
#include <vector>

#include "run_emitter/run_progress_handle.hpp"

namespace tavrel::run_emitter {

inline constexpr std::size_t kMaxParkedRuns = 32;

// How a run pushed out of a full list ends.
FinishRequest evicted_parked_run_ending();

class ParkedRuns {
 public:
  using Entry = std::pair<RunProgressHandle, std::chrono::steady_clock::time_point>;

  static ParkedRuns& process_wide();

  // Appends the run; while the list is full, the oldest entry is removed first and its run
  // ended with `evicted_parked_run_ending()`. The evicted runs are ended outside the lock.
  void park(RunProgressHandle run, std::chrono::steady_clock::time_point parked_at);
  std::size_t size() const;
  // Takes every entry out, oldest first.
  std::vector<Entry> take_all();

 private:
  mutable std::mutex mutex_;
  std::deque<Entry> entries_;
};

}  // namespace tavrel::run_emitter
