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
#include "run_emitter/run_spec.hpp"

namespace tavrel::run_emitter {

inline constexpr std::size_t kMaxParkedRuns = 32;
// A parked run nobody answered for this long is ended when the next run starts.
inline constexpr std::chrono::seconds kParkedRunExpiry{82'800};

// How a run pushed out of a full list, or left unanswered too long, ends.
FinishRequest evicted_parked_run_ending();
// How a parked run a new trigger answers ends.
FinishRequest answered_parked_run_ending();

// Whether the new run's trigger answers the parked run: same channel, and the trigger in the
// parked run's thread (a top-level trigger answers only a top-level run of a direct-message
// channel; a trigger under a run without a thread must reply to its trigger or final post).
bool answered_by(const RunProgressHandle& parked, const RunSpec& spec);

// Ends, outside the list's lock, the parked runs the new run's spec answers (completed) and
// those parked for `kParkedRunExpiry` or longer at `now` (stopped, needs input, resumable).
void settle_parked_runs(const RunSpec& spec, std::chrono::steady_clock::time_point now,
                        class ParkedRuns& runs);
void settle_parked_runs(const RunSpec& spec, std::chrono::steady_clock::time_point now);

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
  // Takes out, in order, the entries `settle` picks; the others stay in their order.
  template <class Pick>
  std::vector<Entry> take_if(Pick settle) {
    std::vector<Entry> taken;
    std::lock_guard lock(mutex_);
    std::deque<Entry> kept;
    for (auto& entry : entries_) {
      if (settle(entry)) {
        taken.push_back(std::move(entry));
      } else {
        kept.push_back(std::move(entry));
      }
    }
    entries_.swap(kept);
    return taken;
  }

 private:
  mutable std::mutex mutex_;
  std::deque<Entry> entries_;
};

}  // namespace tavrel::run_emitter
