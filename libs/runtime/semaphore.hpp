// Async counting semaphore and notifier.
//
// `Semaphore` is a shared handle (copies address the same permits). `acquire` waits for a
// permit and returns it as a `SemaphorePermit` that gives it back when destroyed, on whatever
// thread that happens (a permit may be moved into blocking work). `close` makes every waiting
// and later acquire fail with `Closed`. Tasks waiting in `acquire` are served in the order they
// started waiting: a permit given back while they wait is held for the first of them, so
// `try_acquire` cannot take it; a waiter cancelled while a permit is held for it gives it back.
// `poll` (for `Select`) takes a permit only when no `acquire` is waiting.
//
// `Notify` wakes a waiter and keeps one pending wake-up when nobody waits: a `notify_one` given
// while the waiter is busy ends its next wait at once; several such calls still count as one.
//
// Both are pollable sources (poll.hpp) and thread-safe; `acquire` draws on the task's
// cooperative budget when it completes without waiting.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>

#include "base/expected.hpp"
#include "runtime/poll.hpp"

namespace tavrel::runtime {

namespace detail {
struct SemaphoreState {
  std::mutex mutex;
  std::size_t permits = 0;  // free permits (none is free while an acquire queues)
  bool closed = false;
  HandOffQueue hand_off;  // waiting acquires, first come first served
  WaitList waiters;       // polling waiters (Select)
  void release(std::size_t n);
  // Under the lock: hands free permits to queued acquires first, then wakes polling waiters.
  void hand_out(Wakeups& wake);
  // Under the lock: a permit granted to an acquire that ended without it goes on.
  void give_back(Wakeups& wake) {
    ++permits;
    hand_out(wake);
  }
};
}  // namespace detail

class SemaphorePermit {
 public:
  SemaphorePermit() = default;
  SemaphorePermit(std::shared_ptr<detail::SemaphoreState> state, std::size_t count)
      : state_(std::move(state)), count_(count) {}
  SemaphorePermit(SemaphorePermit&& other) noexcept;
  SemaphorePermit& operator=(SemaphorePermit&& other) noexcept;
  ~SemaphorePermit();

  // Keeps the permit from returning to the semaphore.
  void forget();
  std::size_t count() const { return count_; }

 private:
  std::shared_ptr<detail::SemaphoreState> state_;
  std::size_t count_ = 0;
};

enum class TryAcquireError { kNoPermits, kClosed };

class Semaphore {
 public:
  explicit Semaphore(std::size_t permits);

  awaitable<expected<SemaphorePermit, Closed>> acquire();
  std::optional<expected<SemaphorePermit, Closed>> poll(PollContext& cx);
  expected<SemaphorePermit, TryAcquireError> try_acquire();

  void add_permits(std::size_t n);
  std::size_t available_permits() const;
  void close();
  bool is_closed() const;

 private:
  std::shared_ptr<detail::SemaphoreState> state_;
};

class Notify {
 public:
  Notify();

  // Wakes a waiter, or keeps the wake-up for the next wait.
  void notify_one();
  awaitable<std::monostate> notified() { return next(*this); }
  std::optional<std::monostate> poll(PollContext& cx);

 private:
  struct State {
    std::mutex mutex;
    bool pending = false;
    WaitList waiters;
  };
  std::shared_ptr<State> state_;
};

}  // namespace tavrel::runtime
