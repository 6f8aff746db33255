// Spawning tasks and the handles that abort and join them.
//
// `spawn(ex, body)` starts `body` as a task on a strand of its own over the io_context behind
// `ex` and returns a `JoinHandle`. The task starts from its strand's queue: `spawn` never runs
// the body itself, so it returns at once even when called from another task, and the body's
// first statements run later, possibly on another thread. `spawn` may be called from any thread,
// inside the runtime or not; it never blocks and never throws for a running runtime. The handle
// must not be dropped unnoticed (`[[nodiscard]]`): a task meant to run on its own is detached
// explicitly with `detach()`; it keeps running.
//
// A handle may outlive its runtime: it then does nothing (abort is a no-op, as for a task that
// has ended), so the order in which a handle and its runtime are destroyed does not matter.
//
// `spawn(ex, callable)` takes a callable (typically a capturing lambda) returning an awaitable
// and keeps the callable alive in the task's frame (`owned`), so the lambda's captures live as
// long as the task. Spawning `lambda()` directly would leave the coroutine pointing at a
// destroyed closure; the build refuses that form (cmake/check_spawned_lambdas.py).
//
// Aborting is cooperative: the abort is delivered on the task's strand through its Asio
// cancellation slot, so the task stops at the wait it is suspended in, or at its next one (which
// then throws operation_aborted). A task whose sources are always ready still stops: the kit's
// waits pass through the executor every so often (poll.hpp). `abort` works from any thread, is
// harmless after the task has ended, and a task aborted before it started never runs.
//
// `is_finished()` turns true only once the outcome is stored: a handle that says finished
// always has its outcome to give (unless it was already taken).
#pragma once

#include <concepts>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>

#include "runtime/poll.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task_control.hpp"
#include "runtime/task_outcome.hpp"

namespace tavrel::runtime {

// Runs a callable's coroutine with the callable kept alive in this coroutine's frame, so its
// captures live as long as the coroutine. The way to spawn (or co_await later) a capturing
// lambda: `spawn(ex, owned([x]() -> awaitable<void> { ... }))`.
template <class F>
auto owned(F f) -> decltype(f()) {
  co_return co_await f();
}

template <class F>
concept AwaitableFactory = std::invocable<F&> && requires(F& f) {
  typename std::invoke_result_t<F&>::value_type;
} && std::same_as<std::invoke_result_t<F&>,
                  awaitable<typename std::invoke_result_t<F&>::value_type>>;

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

// Joins one task. Copies share the one outcome: whichever copy takes it first gets it.
template <class T>
class [[nodiscard]] JoinHandle {
  using State = detail::JoinState<T>;

 public:
  JoinHandle() = default;
  JoinHandle(std::shared_ptr<detail::TaskControl> control, std::shared_ptr<State> state)
      : control_(std::move(control)), state_(std::move(state)) {}

  void abort() const { abort_handle().abort(); }
  AbortHandle abort_handle() const { return AbortHandle(control_); }
  // Lets the task run on without anyone joining it: the explicit form of dropping the handle.
  void detach() && { control_.reset(), state_.reset(); }
  TaskId id() const { return control_ ? control_->id() : 0; }
  bool is_finished() const { return control_ && control_->ended(); }

  // A pollable source: the task's outcome; once taken (by any copy of the handle), the handle
  // has nothing more to give and never becomes ready again.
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
    if (detail::consume_budget()) co_await detail::yield_for_budget();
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
  detail::launch<T>(control, std::move(body),
                    [state](TaskOutcome<T> outcome, detail::TaskControl& ended) {
                      Wakeups wake;
                      std::lock_guard lock(state->mutex);
                      state->outcome = std::move(outcome);
                      ended.mark_ended();
                      state->waiters.take_into(wake);
                    });
  return JoinHandle<T>(std::move(control), std::move(state));
}

template <AwaitableFactory F>
auto spawn(Executor ex, F body) {
  return spawn(std::move(ex), owned(std::move(body)));
}

}  // namespace tavrel::runtime
