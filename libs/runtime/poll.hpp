// The polling protocol and wake-up plumbing under every waitable primitive of the kit.
//
// A source (channel receiver, one-shot, watch, broadcast receiver, semaphore, notifier, timer,
// task set, signal watcher, or a composite the caller writes) offers
//
//     std::optional<Item> poll(PollContext& cx);
//
// which never waits and never throws: either it TAKES one item now and returns it, or it returns
// nothing after registering `cx`'s waker with the source (so the source's next change wakes the
// waiter) or, for a time-based source, after telling `cx` when it becomes ready (`wake_at`).
// An item is only ever taken inside `poll`, under the source's own lock, and `poll` is called
// only by the waiting task itself, so a wait that is cancelled, or that settles on another
// source, never holds an item it did not hand back. `next(source)` waits on one source;
// `Select` (select.hpp) waits on many.
//
// Wakers may be woken from any thread; a wake-up that arrives between a poll and the following
// wait is kept, so nothing is missed. Spurious wake-ups are harmless: the waiter polls again.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

namespace tavrel::runtime {

using Clock = std::chrono::steady_clock;
template <class T>
using awaitable = boost::asio::awaitable<T>;

// The error of a wait whose other side is gone or closed (one-shot, watch, semaphore).
struct Closed {
  friend bool operator==(Closed, Closed) = default;
};

// Wakes one waiting task. Owned by the waiter; sources hold it weakly.
class Waker {
 public:
  Waker() = default;
  Waker(const Waker&) = delete;
  Waker& operator=(const Waker&) = delete;

  // Any thread. Ends the current wait, or the next one at once if nobody waits yet.
  void wake();

  // Suspends the calling task until woken (now, or since the previous wait returned) or until
  // `deadline`. Throws boost::system::system_error(operation_aborted) when the task is
  // cancelled while waiting.
  boost::asio::awaitable<void> wait(std::optional<Clock::time_point> deadline);

 private:
  std::mutex mutex_;
  bool notified_ = false;
  bool waiting_ = false;
  std::optional<boost::asio::steady_timer> timer_;
};

// The waiter's side of one poll round: its waker (made on first use) and the earliest time at
// which a polled time-based source becomes ready.
class PollContext {
 public:
  const std::shared_ptr<Waker>& waker();
  void wake_at(Clock::time_point t);
  std::optional<Clock::time_point> deadline() const { return deadline_; }

  // Waits until a registered source wakes the waker or the deadline passes, then clears the
  // deadline for the next round. Throws operation_aborted when the task is cancelled.
  boost::asio::awaitable<void> wait();

 private:
  std::shared_ptr<Waker> waker_;
  std::optional<Clock::time_point> deadline_;
};

// Wake-ups collected under a source's lock and delivered when this object goes out of scope:
// declare it before the lock guard so that the lock is released first.
class Wakeups {
 public:
  Wakeups() = default;
  Wakeups(Wakeups&&) = default;
  Wakeups& operator=(Wakeups&& other) noexcept;
  ~Wakeups() { wake_all(); }
  void append(std::vector<std::weak_ptr<Waker>> wakers);
  void add(std::weak_ptr<Waker> waker) { wakers_.push_back(std::move(waker)); }
  void wake_all();

 private:
  std::vector<std::weak_ptr<Waker>> wakers_;
};

// The wakers registered with one source, guarded by that source's lock.
class WaitList {
 public:
  // Registers the waiter of `cx` (once, however often it polls).
  void add(PollContext& cx);
  // Moves every registered waker into `out`; they are woken when `out` is released.
  void take_into(Wakeups& out);
  bool empty() const { return wakers_.empty(); }

 private:
  std::vector<std::weak_ptr<Waker>> wakers_;
};

// One waiter's place in a first-come-first-served queue for a resource handed over one unit at
// a time (a slot of a bounded channel, a semaphore permit). A unit that frees up while waiters
// queue is handed to the first of them and held for it (kGranted) rather than left for
// whoever asks next, so a waiter cannot be overtaken forever. A waiter that goes away holding
// a grant must pass the unit on (its source does that when the waiter's guard is released).
// Guarded by the owning source's lock.
struct HandOffTicket {
  enum class Stage { kNew, kQueued, kGranted, kDone };
  Stage stage = Stage::kNew;
  std::weak_ptr<Waker> waker;
};

class HandOffQueue {
 public:
  bool empty() const { return queue_.empty(); }
  // Queues the waiter of `cx` (stage kNew -> kQueued).
  void enqueue(const std::shared_ptr<HandOffTicket>& ticket, PollContext& cx);
  // Hands a unit to the first queued ticket and wakes its waiter; false when nobody queues.
  bool grant_next(Wakeups& wake);
  // Takes a ticket that is still queued out of the queue (its waiter went away).
  void remove(const std::shared_ptr<HandOffTicket>& ticket);
  // Wakes every queued waiter (the source closed); they stay queued until they look.
  void wake_all(Wakeups& wake);

 private:
  std::deque<std::shared_ptr<HandOffTicket>> queue_;
};

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

template <class S>
concept Pollable = requires(S& source, PollContext& cx) {
  {source.poll(cx)};
}
&&is_optional<decltype(std::declval<S&>().poll(std::declval<PollContext&>()))>::value;

template <Pollable S>
using poll_item_t =
    typename decltype(std::declval<S&>().poll(std::declval<PollContext&>()))::value_type;

// Waits for the next item of one source. The source must outlive the wait.
template <Pollable S>
boost::asio::awaitable<poll_item_t<S>> next(S& source) {
  PollContext cx;
  for (;;) {
    if (auto item = source.poll(cx)) co_return std::move(*item);
    co_await cx.wait();
  }
}

}  // namespace tavrel::runtime
