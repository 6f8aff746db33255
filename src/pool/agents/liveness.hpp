// The turn-liveness signal: while a turn runs, a task of its own emits a "turn_liveness" record
// on the observer bus once per period, carrying the turn's session once it is known. It is the
// crash backstop for observers: the records stop when the turn ends, however it ends.
//
// The turn and its liveness task share one `LivenessState` behind a lock that is held only for a
// copy and an emit. A lock broken by a panic is used as it is.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "observer.hpp"
#include "runtime/join_handle.hpp"
#include "runtime/poisonable_mutex.hpp"
#include "runtime/task.hpp"

namespace tavrel::pool {

struct LivenessData {
  std::optional<std::string> session_id;  // the turn's agent session once resolved
  bool ended = false;
};
using LivenessState = runtime::PoisonableMutex<LivenessData>;

// The body of the liveness task. Without an observer, or with a zero period, it waits until it
// is aborted and emits nothing; otherwise its first record comes one period after it started.
runtime::awaitable<void> run_turn_liveness(std::optional<observer::ObserverHandle> observer,
                                           std::optional<std::size_t> agent_index,
                                           observer::ObserverContext context,
                                           std::chrono::nanoseconds period,
                                           std::shared_ptr<LivenessState> state);

// Owns a turn's liveness task; releasing it marks the state ended and aborts the task.
class LivenessGuard {
 public:
  // Starts the liveness task on `ex`.
  static LivenessGuard start(runtime::Executor ex,
                             std::optional<observer::ObserverHandle> observer,
                             std::optional<std::size_t> agent_index,
                             observer::ObserverContext context, std::chrono::nanoseconds period);

  LivenessGuard(LivenessGuard&& other) noexcept;
  LivenessGuard& operator=(LivenessGuard&&) = delete;
  LivenessGuard(const LivenessGuard&) = delete;
  LivenessGuard& operator=(const LivenessGuard&) = delete;
  ~LivenessGuard();

  // Records the resolved session; later records carry it.
  void set_session_id(std::string session_id);

 private:
  LivenessGuard(runtime::AbortHandle task, std::shared_ptr<LivenessState> state)
      : task_(std::move(task)), state_(std::move(state)) {}

  runtime::AbortHandle task_;
  std::shared_ptr<LivenessState> state_;  // empty once moved from
};

}  // namespace tavrel::pool
