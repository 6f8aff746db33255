// Internal to the kit: the state shared by a running task and its handles, and the one way a
// task is started (`launch`). Callers use `spawn` (join_handle.hpp) or `TaskSet::spawn`.
//
// A task starts from its strand's queue, never inline in the spawning call: `spawn` returns
// before the body runs a single statement, and a task aborted before it starts never runs. The
// start is posted as new work, not as a continuation of the spawner, so an idle worker picks it
// up at once even while the spawner keeps its own thread busy (at the price of a hand-off to
// that worker: spawn plus join costs a cross-thread wake-up, about 10 to 20 microseconds here).
// Its end is reported exactly once: the outcome is stored (by the `on_end` of its handle or set)
// and only then is the task marked ended and removed from the runtime's registry, so whoever
// sees `is_finished()` finds the outcome already there.
#pragma once

#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <utility>

#include "runtime/runtime.hpp"
#include "runtime/task_outcome.hpp"

namespace tavrel::runtime::detail {

class TaskRegistry;

class TaskControl : public std::enable_shared_from_this<TaskControl> {
 public:
  explicit TaskControl(Executor strand);
  TaskId id() const { return id_; }
  // The task's strand; empty once released (see `release_strand`).
  Executor strand() const;
  // Drops the control's hold on the strand: at the task's end, and for a task still alive when
  // its runtime goes (the registry's shutdown). A strand refers to its io_context's internals, so
  // a handle that outlives the runtime must no longer hold one; such a handle is inert (abort
  // does nothing).
  void release_strand();
  // Any thread, any number of times: the first call delivers the abort on the task's strand.
  void abort();
  bool abort_requested() const { return abort_requested_.load(); }
  bool ended() const { return ended_.load(); }
  // Called once the outcome is stored, before waiters are woken.
  void mark_ended() { ended_.store(true); }

  // On the strand: the task's body has been handed to co_spawn.
  void mark_started();
  // On the strand, before the body is handed to co_spawn: the signal the abort is delivered
  // through. The task's completion handler owns it (it goes with the task's frame, whenever that
  // is destroyed); the control only reaches it while it exists.
  void attach_signal(const std::shared_ptr<boost::asio::cancellation_signal>& signal) {
    signal_ = signal;
  }

 private:
  void deliver_abort();  // on the strand

  friend void register_task(const std::shared_ptr<TaskControl>& control);
  friend void unregister_task(const TaskControl& control);

  TaskId id_;
  mutable std::mutex strand_mutex_;
  Executor strand_;  // guarded by strand_mutex_
  TaskRegistry* registry_ = nullptr;         // set when registered; lives as long as the io_context
  std::weak_ptr<boost::asio::cancellation_signal> signal_;  // touched on the strand only
  bool started_ = false;                     // on the strand only
  bool delivered_ = false;                   // on the strand only
  std::atomic<bool> abort_requested_{false};
  std::atomic<bool> ended_{false};
};

// Registers a task with the runtime behind its strand, so that shutting the runtime down can
// abort every task still running; a task registered while the runtime is shutting down is
// aborted at once.
void register_task(const std::shared_ptr<TaskControl>& control);
void unregister_task(const TaskControl& control);

// Classifies what escaped a task: (is operation_aborted, text).
std::pair<bool, std::string> describe_exception(std::exception_ptr e);

template <class T>
TaskOutcome<T> outcome_of(std::exception_ptr e, bool abort_requested) {
  TaskOutcome<T> outcome;
  auto [is_abort, text] = describe_exception(e);
  if (is_abort && abort_requested) {
    outcome.kind = TaskEndKind::kAborted;
  } else {
    outcome.kind = TaskEndKind::kFailed;
    outcome.failure = std::move(text);
    outcome.exception = std::move(e);
  }
  return outcome;
}

// Starts `body` on the task's strand. `on_end(TaskOutcome<T>, TaskControl&)` stores the outcome
// and calls `mark_ended` under the lock that guards it; it runs on the task's strand.
template <class T, class OnEnd>
void launch(std::shared_ptr<TaskControl> control, awaitable<T> body, OnEnd on_end) {
  register_task(control);
  auto strand = control->strand();
  boost::asio::post(strand, [control = std::move(control), body = std::move(body),
                             on_end = std::move(on_end)]() mutable {
    if (control->abort_requested()) {        // aborted before it started: it never runs
      { auto never_run = std::move(body); }  // gone before the end is reported
      TaskOutcome<T> outcome;
      outcome.kind = TaskEndKind::kAborted;
      on_end(std::move(outcome), *control);
      unregister_task(*control);
      control->release_strand();
      return;
    }
    auto signal = std::make_shared<boost::asio::cancellation_signal>();
    control->attach_signal(signal);
    auto slot = signal->slot();
    auto strand = control->strand();
    // One handler for both completion signatures: (exception) and (exception, value). It holds
    // the control, and the cancellation signal the task's frame refers to, to the end: the
    // signal goes with the handler, so a handle that outlives the task (and its runtime) holds
    // nothing of the runtime's.
    boost::asio::co_spawn(
        strand, std::move(body),
        boost::asio::bind_cancellation_slot(slot, [control, signal, on_end = std::move(on_end)](
                                                      std::exception_ptr e, auto... value) mutable {
          TaskOutcome<T> outcome;
          if (e) {
            outcome = outcome_of<T>(std::move(e), control->abort_requested());
          } else {
            outcome.value.emplace(std::move(value)...);
          }
          on_end(std::move(outcome), *control);
          unregister_task(*control);
          control->release_strand();
        }));
    control->mark_started();
  });
}

}  // namespace tavrel::runtime::detail
