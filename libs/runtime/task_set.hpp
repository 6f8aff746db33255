// A group of tasks owned by one task, reporting each end in the order the tasks end.
//
// The set is used by one task at a time (its owner); the tasks it holds may end on any thread.
// Each end is reported once, as a `TaskEnd` (id and outcome). Destroying the set aborts the
// tasks still in it and forgets their outcomes. `shutdown(limit)` aborts them all and waits,
// shielded from the owner's own abort (cleanup.hpp), until every one has ended or `limit` has
// passed; the owner may call it from its clean-up after it was aborted itself.
//
// In a `Select` the set is a source of `TaskEnd`s; an empty set is never ready there (it has
// nothing to report), so a loop that selects on an empty set does not spin. `join_next`, in
// contrast, answers an empty set at once with an empty optional.
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/expected.hpp"
#include "runtime/cleanup.hpp"
#include "runtime/join_handle.hpp"
#include "runtime/poll.hpp"
#include "runtime/task_outcome.hpp"
#include "runtime/time.hpp"

namespace tavrel::runtime {

template <class T>
class TaskSet {
  struct Shared {
    std::mutex mutex;
    std::unordered_map<TaskId, AbortHandle> running;
    std::deque<TaskEnd<T>> ended;
    WaitList waiters;

    // Under the lock.
    std::optional<TaskEnd<T>> pop() {
      if (ended.empty()) return std::nullopt;
      std::optional<TaskEnd<T>> end(std::move(ended.front()));
      ended.pop_front();
      return end;
    }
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
    detail::launch<T>(std::move(control), std::move(body),
                      [weak](TaskOutcome<T> outcome, detail::TaskControl& ended) {
                        auto shared = weak.lock();
                        if (!shared) {  // the set is gone; nobody wants the outcome
                          ended.mark_ended();
                          return;
                        }
                        Wakeups wake;
                        std::lock_guard lock(shared->mutex);
                        shared->running.erase(ended.id());
                        shared->ended.push_back(TaskEnd<T>{ended.id(), std::move(outcome)});
                        ended.mark_ended();
                        shared->waiters.take_into(wake);
                      });
    return handle;
  }
  // Spawns a callable returning awaitable<T>, kept alive in the task (join_handle.hpp).
  template <AwaitableFactory F>
  requires std::same_as<std::invoke_result_t<F&>, awaitable<T>> AbortHandle spawn(Executor ex,
                                                                                  F body) {
    return spawn(std::move(ex), owned(std::move(body)));
  }

  // Tasks not yet joined (running, or ended and not yet reported).
  std::size_t size() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->running.size() + shared_->ended.size();
  }
  bool empty() const { return size() == 0; }

  // A pollable source: the next task end. Never ready while the set is empty.
  std::optional<TaskEnd<T>> poll(PollContext& cx) {
    std::lock_guard lock(shared_->mutex);
    if (auto end = shared_->pop()) return end;
    shared_->waiters.add(cx);
    return std::nullopt;
  }

  // The next task end; an empty optional, at once, when the set holds no task.
  awaitable<std::optional<TaskEnd<T>>> join_next() { return join_next_of(shared_); }

  // The next task end if one is waiting; never waits.
  std::optional<TaskEnd<T>> try_join_next() {
    std::lock_guard lock(shared_->mutex);
    return shared_->pop();
  }

  void abort_all() {
    std::vector<AbortHandle> handles;
    {
      std::lock_guard lock(shared_->mutex);
      for (auto& [id, handle] : shared_->running) handles.push_back(handle);
    }
    for (auto& h : handles) h.abort();
  }

  // Aborts every task and waits until all have ended (their outcomes are discarded) or until
  // `limit` has passed (`Elapsed`; the tasks left keep their place in the set). The wait is
  // shielded: the owner's own abort does not cut it.
  awaitable<expected<void, Elapsed>> shutdown(Clock::duration limit) {
    abort_all();
    auto drain = drain_all(shared_);
    co_return co_await shielded(limit, std::move(drain));
  }

 private:
  static awaitable<std::optional<TaskEnd<T>>> join_next_of(std::shared_ptr<Shared> shared) {
    if (detail::consume_budget()) co_await detail::yield_for_budget();
    PollContext cx;
    for (;;) {
      {
        std::lock_guard lock(shared->mutex);
        if (auto end = shared->pop()) co_return end;
        if (shared->running.empty()) co_return std::nullopt;
        shared->waiters.add(cx);
      }
      co_await cx.wait();
    }
  }

  static awaitable<void> drain_all(std::shared_ptr<Shared> shared) {
    for (;;) {
      // Named, not tested inside the loop condition: g++ 12 miscompiles a co_await there.
      auto end = co_await join_next_of(shared);
      if (!end) co_return;
    }
  }

  std::shared_ptr<Shared> shared_;
};

}  // namespace tavrel::runtime
