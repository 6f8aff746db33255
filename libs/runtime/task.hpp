// Tasks: spawning, aborting, joining, and task sets.
//
// `spawn(ex, body)` starts `body` as a task on a strand of its own over the io_context behind
// `ex` and returns a `JoinHandle`. Dropping the handle detaches the task; it keeps running.
// Aborting is cooperative: the abort is delivered through the task's Asio cancellation slot, so
// the task stops at the await it is suspended in, or at its next one (which then throws
// operation_aborted). `abort` works from any thread and is harmless after the task has ended.
//
// Each task ends exactly once, as one `TaskOutcome`: finished (with its value), failed (an
// exception escaped the task; the outcome keeps its text) or aborted (the task was asked to stop
// and ended by operation_aborted).
//
// `TaskSet` owns a group of tasks and reports each end in the order the tasks end; destroying a
// set aborts the tasks still in it, and `shutdown` aborts them all and returns only after every
// one has ended. A set is used by one task at a time (its owner); the tasks it holds may end on
// any thread.
#pragma once

#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>

#include "runtime/poll.hpp"
#include "runtime/runtime.hpp"

namespace tavrel::runtime {

using TaskId = std::uint64_t;

enum class TaskEndKind { kFinished, kFailed, kAborted };

template <class T>
struct TaskOutcome {
  using value_type = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

  TaskEndKind kind = TaskEndKind::kFinished;
  std::optional<value_type> value;  // set when finished
  std::string failure;              // the escaped exception's text when failed

  bool finished() const { return kind == TaskEndKind::kFinished; }
  bool failed() const { return kind == TaskEndKind::kFailed; }
  bool aborted() const { return kind == TaskEndKind::kAborted; }
};

namespace detail {

// Shared by a running task and every handle to it.
class TaskControl : public std::enable_shared_from_this<TaskControl> {
 public:
  explicit TaskControl(Executor strand);
  TaskId id() const { return id_; }
  const Executor& strand() const { return strand_; }
  void abort();
  bool abort_requested() const { return abort_requested_.load(); }
  bool ended() const { return ended_.load(); }
  // Called on the task's strand when the task has ended.
  void mark_ended();
  boost::asio::cancellation_slot slot() { return signal_.slot(); }

 private:
  TaskId id_;
  Executor strand_;
  boost::asio::cancellation_signal signal_;  // touched on the strand only
  std::atomic<bool> abort_requested_{false};
  std::atomic<bool> ended_{false};
};

// Registers a task with the runtime behind its strand, so that shutting the runtime down can
// abort every task still running.
void register_task(const std::shared_ptr<TaskControl>& control);
void unregister_task(const TaskControl& control);

// Classifies what escaped a task.
template <class T>
TaskOutcome<T> outcome_from_exception(std::exception_ptr e, bool abort_requested);
std::pair<bool, std::string> describe_exception(std::exception_ptr e);  // (is abort, text)

template <class T, class OnEnd>
void launch(std::shared_ptr<TaskControl> control, awaitable<T> body, OnEnd on_end) {
  register_task(control);
  auto slot = control->slot();
  auto strand = control->strand();
  if constexpr (std::is_void_v<T>) {
    boost::asio::co_spawn(
        strand, std::move(body),
        boost::asio::bind_cancellation_slot(
            slot, [control, on_end = std::move(on_end)](std::exception_ptr e) mutable {
              TaskOutcome<void> outcome;
              if (e) {
                outcome = outcome_from_exception<void>(e, control->abort_requested());
              } else {
                outcome.value.emplace();
              }
              control->mark_ended();
              unregister_task(*control);
              on_end(std::move(outcome));
            }));
  } else {
    boost::asio::co_spawn(
        strand, std::move(body),
        boost::asio::bind_cancellation_slot(
            slot, [control, on_end = std::move(on_end)](std::exception_ptr e, T value) mutable {
              TaskOutcome<T> outcome;
              if (e) {
                outcome = outcome_from_exception<T>(e, control->abort_requested());
              } else {
                outcome.value.emplace(std::move(value));
              }
              control->mark_ended();
              unregister_task(*control);
              on_end(std::move(outcome));
            }));
  }
}

template <class T>
TaskOutcome<T> outcome_from_exception(std::exception_ptr e, bool abort_requested) {
  auto [is_abort, text] = describe_exception(e);
  TaskOutcome<T> outcome;
  if (is_abort && abort_requested) {
    outcome.kind = TaskEndKind::kAborted;
  } else {
    outcome.kind = TaskEndKind::kFailed;
    outcome.failure = std::move(text);
  }
  return outcome;
}

}  // namespace detail

// Aborts one task; copyable, usable from any thread.
class AbortHandle {
 public:
  AbortHandle() = default;
  explicit AbortHandle(std::shared_ptr<detail::TaskControl> control)
      : control_(std::move(control)) {}
  void abort() const {
    if (control_) control_->abort();
  }
  bool is_finished() const { return !control_ || control_->ended(); }
  TaskId id() const { return control_ ? control_->id() : 0; }

 private:
  std::shared_ptr<detail::TaskControl> control_;
};

namespace detail {
template <class T>
struct JoinState {
  std::mutex mutex;
  std::optional<TaskOutcome<T>> outcome;
  bool taken = false;
  WaitList waiters;
};
}  // namespace detail

template <class T>
class JoinHandle {
  using State = detail::JoinState<T>;

 public:
  JoinHandle() = default;
  JoinHandle(std::shared_ptr<detail::TaskControl> control, std::shared_ptr<State> state)
      : control_(std::move(control)), state_(std::move(state)) {}

  void abort() const { abort_handle().abort(); }
  AbortHandle abort_handle() const { return AbortHandle(control_); }
  TaskId id() const { return control_ ? control_->id() : 0; }
  bool is_finished() const { return control_ && control_->ended(); }

  // The task's outcome; once taken (by any copy of the handle), the handle has nothing more to
  // give and never becomes ready again.
  std::optional<TaskOutcome<T>> poll(PollContext& cx) {
    Wakeups wake;
    std::lock_guard lock(state_->mutex);
    if (state_->outcome && !state_->taken) {
      state_->taken = true;
      state_->waiters.take_into(wake);  // another joiner, if any, learns that it is gone
      return std::move(state_->outcome);
    }
    state_->waiters.add(cx);
    return std::nullopt;
  }

  // Waits for the outcome. Joining again after the outcome was taken is a broken invariant:
  // it throws std::logic_error at once rather than waiting for ever.
  awaitable<TaskOutcome<T>> join() {
    PollContext cx;
    for (;;) {
      if (auto outcome = poll(cx)) co_return std::move(*outcome);
      if (outcome_taken()) throw std::logic_error("join: the task's outcome was already taken");
      co_await cx.wait();
    }
  }

 private:
  bool outcome_taken() const {
    std::lock_guard lock(state_->mutex);
    return state_->taken;
  }

  std::shared_ptr<detail::TaskControl> control_;
  std::shared_ptr<State> state_;
};

template <class T>
JoinHandle<T> spawn(Executor ex, awaitable<T> body) {
  auto control = std::make_shared<detail::TaskControl>(new_task_strand(ex));
  auto state = std::make_shared<detail::JoinState<T>>();
  detail::launch<T>(control, std::move(body), [state](TaskOutcome<T> outcome) {
    Wakeups wake;
    std::lock_guard lock(state->mutex);
    state->outcome = std::move(outcome);
    state->waiters.take_into(wake);
  });
  return JoinHandle<T>(std::move(control), std::move(state));
}

template <class T>
struct TaskEnd {
  TaskId id = 0;
  TaskOutcome<T> outcome;
};

template <class T>
class TaskSet {
  struct Shared {
    std::mutex mutex;
    std::unordered_map<TaskId, AbortHandle> running;
    std::deque<TaskEnd<T>> ended;
    WaitList waiters;
  };

 public:
  TaskSet() : shared_(std::make_shared<Shared>()) {}
  ~TaskSet() {
    if (shared_) abort_all();
  }
  TaskSet(TaskSet&&) noexcept = default;
  TaskSet& operator=(TaskSet&&) = delete;
  TaskSet(const TaskSet&) = delete;
  TaskSet& operator=(const TaskSet&) = delete;

  AbortHandle spawn(Executor ex, awaitable<T> body) {
    auto control = std::make_shared<detail::TaskControl>(new_task_strand(ex));
    AbortHandle handle(control);
    {
      std::lock_guard lock(shared_->mutex);
      shared_->running.emplace(control->id(), handle);
    }
    std::weak_ptr<Shared> weak = shared_;
    TaskId id = control->id();
    detail::launch<T>(std::move(control), std::move(body), [weak, id](TaskOutcome<T> outcome) {
      auto shared = weak.lock();
      if (!shared) return;  // the set is gone; nobody wants the outcome
      Wakeups wake;
      std::lock_guard lock(shared->mutex);
      shared->running.erase(id);
      shared->ended.push_back(TaskEnd<T>{id, std::move(outcome)});
      shared->waiters.take_into(wake);
    });
    return handle;
  }

  // Tasks not yet joined (running, or ended and not yet reported).
  std::size_t size() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->running.size() + shared_->ended.size();
  }
  bool empty() const { return size() == 0; }

  // The next task end; an empty optional (ready at once) when the set holds no task.
  std::optional<std::optional<TaskEnd<T>>> poll(PollContext& cx) {
    std::lock_guard lock(shared_->mutex);
    if (!shared_->ended.empty()) {
      std::optional<TaskEnd<T>> end(std::move(shared_->ended.front()));
      shared_->ended.pop_front();
      return end;
    }
    if (shared_->running.empty()) return std::optional<TaskEnd<T>>{};
    shared_->waiters.add(cx);
    return std::nullopt;
  }
  awaitable<std::optional<TaskEnd<T>>> join_next() { return next(*this); }

  // The next task end if one is waiting; never waits.
  std::optional<TaskEnd<T>> try_join_next() {
    std::lock_guard lock(shared_->mutex);
    if (shared_->ended.empty()) return std::nullopt;
    std::optional<TaskEnd<T>> end(std::move(shared_->ended.front()));
    shared_->ended.pop_front();
    return end;
  }

  void abort_all() {
    std::vector<AbortHandle> handles;
    {
      std::lock_guard lock(shared_->mutex);
      for (auto& [id, handle] : shared_->running) handles.push_back(handle);
    }
    for (auto& h : handles) h.abort();
  }

  // Aborts every task and returns once all have ended; their outcomes are discarded.
  awaitable<void> shutdown() {
    abort_all();
    for (;;) {
      auto end = co_await join_next();
      if (!end) break;
    }
  }

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace tavrel::runtime
