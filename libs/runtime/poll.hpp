// The polling protocol and wake-up plumbing under every waitable primitive of the kit.
//
// A source (channel receiver, one-shot, watch, broadcast receiver, semaphore, notifier, timer,
// task set, signal watcher, cancellation token, or a composite the caller writes) offers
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
// A wake-up given on a runtime thread resumes the waiter on that same thread once the waking
// handler returns (a continuation: no other worker has to be woken for a hand-off between two
// tasks); one given from any other thread queues the waiter for any worker.
//
// Cooperative budget: a task whose sources are always ready would never suspend, and then
// nothing else queued on its strand (its own abort, above all) could run. `next` and
// `Select::wait` therefore count completions that did not have to wait; after
// `kCooperativeBudget` of them in a row on one thread they pass through the executor once. A task
// aborted meanwhile stops there with operation_aborted, before it takes another item.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/expected.hpp"

namespace tavrel::runtime {

using Clock = std::chrono::steady_clock;
template <class T>
using awaitable = boost::asio::awaitable<T>;

// The error of a wait whose other side is gone or closed (one-shot, watch, semaphore).
struct Closed {
  friend bool operator==(Closed, Closed) = default;
};

// Completions without a wait a task may run in a row before it passes through the executor.
inline constexpr int kCooperativeBudget = 64;

namespace detail {
class PendingResume;
class WaitRegistryCore;

// Counts one completion that needed no wait; true when the budget is spent (and refilled).
// Out of line on purpose: a coroutine may change threads between two calls, and the compiler
// must not reuse one thread's budget address on another.
bool consume_budget() noexcept;
// Refills the budget of the calling thread (after a real suspension).
void refill_budget() noexcept;
// Passes through the executor once; throws operation_aborted if the task was aborted meanwhile.
awaitable<void> yield_for_budget();
}  // namespace detail

// Wakes one waiting task. Owned by the waiter; sources hold it weakly. `wait` is called by the
// waiting coroutine only, and that coroutine runs on a strand (every task does: join_handle.hpp),
// which serialises the wait with its own resumption and cancellation.
class Waker : public std::enable_shared_from_this<Waker> {
 public:
  Waker() = default;
  ~Waker();
  Waker(const Waker&) = delete;
  Waker& operator=(const Waker&) = delete;

  // Any thread; never blocks, never throws. Ends the current wait, or the next one at once if
  // nobody waits yet.
  void wake();

  // Suspends the calling task until woken (now, or since the previous wait returned) or until
  // `deadline`. With `cancellable`, throws boost::system::system_error(operation_aborted) when
  // the task is cancelled while waiting; without it, the task's cancellation does not end the
  // wait (shielded clean-up).
  awaitable<void> wait(std::optional<Clock::time_point> deadline, bool cancellable);

 private:
  friend class detail::WaitRegistryCore;
  friend struct CancelWait;
  // Takes the pending resumption of wait number `generation` (any wait when 0), if any.
  std::unique_ptr<detail::PendingResume> take_pending(std::uint64_t generation);

  std::mutex mutex_;
  bool notified_ = false;
  std::uint64_t generation_ = 0;
  std::unique_ptr<detail::PendingResume> pending_;
  std::shared_ptr<detail::WaitRegistryCore> registry_;  // set on the first wait
  Waker* prev_ = nullptr;                               // registry list, under its lock
  Waker* next_ = nullptr;
  // Deadlines. The timer is left armed when a wait ends before it: cancelling it would queue its
  // completion for another worker, a thread hop on every wait. It fires at `timer_at_` at the
  // latest, and its handler re-arms it for the current wait's later deadline, if any. Both are
  // touched on the waiter's strand only (by the waiter and by the timer's handler).
  std::optional<boost::asio::steady_timer> timer_;
  std::optional<Clock::time_point> timer_at_;      // when the armed timer fires; none if idle
  std::optional<Clock::time_point> wait_deadline_;  // the current wait's; under mutex_

  void arm_timer(Clock::time_point at);
  void on_timer();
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
  awaitable<void> wait();
  // The same wait, not ended by the task's cancellation (for shielded clean-up only).
  awaitable<void> wait_shielded();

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
// whoever asks next, so a waiter cannot be overtaken forever. Guarded by the source's lock.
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

// A waiting call's place in its source's hand-off queue, for the length of the call. `State`
// has a `mutex`, a `HandOffQueue hand_off` and `void give_back(Wakeups&)`, which returns a unit
// that was granted to this place and not used (under the lock) and hands it on. When the call
// ends without using its unit (cancelled, source closed), the destructor leaves the queue or
// gives the unit back, so the waiters behind are not left waiting.
template <class State>
class HandOffPlace {
 public:
  explicit HandOffPlace(std::shared_ptr<State> state)
      : state_(std::move(state)), ticket_(std::make_shared<HandOffTicket>()) {}
  HandOffPlace(const HandOffPlace&) = delete;
  HandOffPlace& operator=(const HandOffPlace&) = delete;
  ~HandOffPlace() {
    using Stage = HandOffTicket::Stage;
    Wakeups wake;
    std::lock_guard lock(state_->mutex);
    if (ticket_->stage == Stage::kQueued) state_->hand_off.remove(ticket_);
    if (ticket_->stage == Stage::kGranted) state_->give_back(wake);
    ticket_->stage = Stage::kDone;
  }

  State& state() const { return *state_; }
  const std::shared_ptr<State>& shared_state() const { return state_; }

  // Under the state's lock. True when a unit is this place's to use now: one held for it, or,
  // on the first look with nobody queued, a free one (`free_now`); the caller then takes it and
  // the place is spent. Otherwise queues the place once and returns false: wait, then look again.
  bool claim(bool free_now, PollContext& cx) {
    using Stage = HandOffTicket::Stage;
    if (ticket_->stage == Stage::kGranted ||
        (ticket_->stage == Stage::kNew && state_->hand_off.empty() && free_now)) {
      granted_ = ticket_->stage == Stage::kGranted;
      ticket_->stage = Stage::kDone;
      return true;
    }
    if (ticket_->stage == Stage::kNew) state_->hand_off.enqueue(ticket_, cx);
    return false;
  }
  // Under the lock, right after `claim` returned true: whether the unit was one held for it.
  bool was_granted() const { return granted_; }

 private:
  std::shared_ptr<State> state_;
  std::shared_ptr<HandOffTicket> ticket_;
  bool granted_ = false;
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

// How a source's item tells its end of stream (a drained, closed channel; a gone sender) from a
// value. An end is a state, not an item: polling again reports it again, so leaving a branch out
// on its end takes nothing from anyone. Specialised for the kit's item types; a source whose
// items have no end (timers, signals) has none.
template <class Item>
struct StreamEnd;

template <class T>
struct StreamEnd<std::optional<T>> {
  using value_type = T;
  static bool is_end(const std::optional<T>& item) { return !item.has_value(); }
  static T value(std::optional<T>&& item) { return std::move(*item); }
};

template <class T>
struct StreamEnd<expected<T, Closed>> {
  using value_type = std::conditional_t<std::is_void_v<T>, std::monostate, T>;
  static bool is_end(const expected<T, Closed>& item) { return !item.has_value(); }
  static value_type value(expected<T, Closed>&& item) {
    if constexpr (std::is_void_v<T>) {
      return std::monostate{};
    } else {
      return std::move(*item);
    }
  }
};

template <class Item>
concept HasStreamEnd = requires(const Item& item) {
  { StreamEnd<Item>::is_end(item) } -> std::convertible_to<bool>;
};

// Waits for the next item of one source. The source must outlive the wait.
template <Pollable S>
awaitable<poll_item_t<S>> next(S& source) {
  if (detail::consume_budget()) co_await detail::yield_for_budget();
  PollContext cx;
  for (;;) {
    if (auto item = source.poll(cx)) co_return std::move(*item);
    co_await cx.wait();
  }
}

}  // namespace tavrel::runtime
