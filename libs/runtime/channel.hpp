// Multi-producer, single-consumer channels: bounded and unbounded.
//
// `channel<T>(capacity)` gives a bounded channel: `Sender::send` waits for room, `try_send`
// never waits (it fails with Full or Closed and hands the value back), `capacity()` tells the
// free slots. `unbounded_channel<T>()` gives a channel whose `send` never waits. Both deliver
// items in the order they were sent (per sender; the order between senders is the order in
// which their sends took effect).
//
// Senders are copyable; the channel closes for the receiver when the last sender is gone or the
// receiver calls `close`, and the receiver still gets every item sent before that: only after
// draining does it see the end (an empty optional). When the receiver is gone or closed, sends
// fail and hand the value back.
//
// The receiver belongs to one task (or one operating-system thread); it is a pollable source
// (poll.hpp), so `Select` can wait on it together with other sources without taking an item it
// does not deliver. `blocking_recv` serves a receiver that lives on an operating-system thread
// outside the runtime; nothing else here blocks a thread. Senders may be used from any task or
// thread; `try_send` and the unbounded `send` also from outside the runtime.
//
// Senders that wait for room are served in the order they started waiting: room that frees up
// while senders wait is held for the first of them, and `try_send` (or a new `send`) cannot
// take it. A waiting `send` that is cancelled (its task aborted, a time limit around it)
// DROPS its value and passes room held for it on. When the value must not be lost, either
// `reserve()` room first (a `SendPermit`, whose `send` cannot fail for want of room; a
// cancelled reserve holds no value) or use `send_timeout`, which hands the value back when its
// limit passes. A permit dropped unused gives its room back.
//
// All operations are thread-safe; `send`, `reserve` and `send_timeout` draw on the task's
// cooperative budget (poll.hpp) when they complete without waiting.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>

#include "base/expected.hpp"
#include "runtime/poll.hpp"

namespace tavrel::runtime {

template <class T>
struct SendError {
  T value;  // the value that could not be sent
};

template <class T>
struct SendTimeoutError {
  enum class Kind { kTimeout, kClosed };
  Kind kind;
  T value;  // handed back
  bool timed_out() const { return kind == Kind::kTimeout; }
  bool closed() const { return kind == Kind::kClosed; }
};

template <class T>
struct TrySendError {
  enum class Kind { kFull, kClosed };
  Kind kind;
  T value;
  bool full() const { return kind == Kind::kFull; }
  bool closed() const { return kind == Kind::kClosed; }
};

enum class TryRecvError { kEmpty, kDisconnected };

namespace detail {

template <class T>
struct ChannelState {
  explicit ChannelState(std::size_t cap) : capacity(cap) {}

  std::mutex mutex;
  std::deque<T> items;
  const std::size_t capacity;  // 0: unbounded
  std::size_t senders = 1;
  bool receiver_closed = false;  // receiver dropped or closed
  WaitList receiver_waiters;
  HandOffQueue hand_off;       // senders waiting for room, first come first served
  std::size_t held_slots = 0;  // free slots held for senders and permits not used yet
  std::condition_variable blocking_cv;
  std::size_t blocking_receivers = 0;

  // A slot nobody holds is free now (queued senders aside).
  bool slot_free() const { return capacity == 0 || items.size() + held_slots < capacity; }
  // Room for a sender that holds no slot (only when nobody queues for one).
  bool has_room() const { return capacity == 0 || (hand_off.empty() && slot_free()); }
  // Under the lock: hands free slots to queued senders, oldest first.
  void hand_out_slots(Wakeups& wake) {
    while (capacity != 0 && slot_free() && hand_off.grant_next(wake)) ++held_slots;
  }
  // Under the lock: a held slot that was not used goes to the next queued sender.
  void give_back(Wakeups& wake) {
    --held_slots;
    if (!receiver_closed) hand_out_slots(wake);
  }
  // Under the lock: wake whoever waits to receive.
  void notify_receiver(Wakeups& wake) {
    receiver_waiters.take_into(wake);
    if (blocking_receivers > 0) blocking_cv.notify_one();
  }
};

template <class T>
class SenderBase {
 public:
  explicit SenderBase(std::shared_ptr<ChannelState<T>> state) : state_(std::move(state)) {}
  SenderBase(const SenderBase& other) : state_(other.state_) {
    if (state_) {
      std::lock_guard lock(state_->mutex);
      ++state_->senders;
    }
  }
  SenderBase(SenderBase&& other) noexcept = default;
  SenderBase& operator=(const SenderBase& other) {
    if (this != &other) {
      SenderBase copy(other);
      *this = std::move(copy);
    }
    return *this;
  }
  SenderBase& operator=(SenderBase&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~SenderBase() { release(); }

  // True when the receiver is gone or has closed the channel.
  bool is_closed() const {
    std::lock_guard lock(state_->mutex);
    return state_->receiver_closed;
  }

 protected:
  void release() {
    if (!state_) return;
    auto state = std::move(state_);  // released last, after the lock and the wake-ups
    Wakeups wake;
    std::lock_guard lock(state->mutex);
    if (--state->senders == 0) {
      state->receiver_waiters.take_into(wake);
      state->blocking_cv.notify_all();
    }
  }

  std::shared_ptr<ChannelState<T>> state_;
};

}  // namespace detail

template <class T>
class Receiver {
 public:
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { release(); }

  // The next item; an empty optional once the channel is closed and drained.
  awaitable<std::optional<T>> recv() { return next(*this); }

  std::optional<std::optional<T>> poll(PollContext& cx) {
    Wakeups wake;
    std::lock_guard lock(state_->mutex);
    if (!state_->items.empty()) return take_front(wake);
    if (state_->senders == 0 || state_->receiver_closed) return std::optional<T>{};
    state_->receiver_waiters.add(cx);
    return std::nullopt;
  }

  expected<T, TryRecvError> try_recv() {
    Wakeups wake;
    std::lock_guard lock(state_->mutex);
    if (!state_->items.empty()) return std::move(*take_front(wake));
    if (state_->senders == 0 || state_->receiver_closed) {
      return unexpected(TryRecvError::kDisconnected);
    }
    return unexpected(TryRecvError::kEmpty);
  }

  // Blocks the calling operating-system thread (never a runtime thread) for the next item.
  std::optional<T> blocking_recv() {
    Wakeups wake;
    std::unique_lock lock(state_->mutex);
    ++state_->blocking_receivers;
    state_->blocking_cv.wait(lock, [this] {
      return !state_->items.empty() || state_->senders == 0 || state_->receiver_closed;
    });
    --state_->blocking_receivers;
    if (state_->items.empty()) return std::nullopt;
    return take_front(wake);
  }

  // Refuses further sends; items already queued can still be received.
  void close() {
    Wakeups wake;
    std::lock_guard lock(state_->mutex);
    state_->receiver_closed = true;
    state_->hand_off.wake_all(wake);
  }

  std::size_t len() const {
    std::lock_guard lock(state_->mutex);
    return state_->items.size();
  }
  bool is_empty() const { return len() == 0; }

 private:
  // Under the lock, with an item present.
  std::optional<T> take_front(Wakeups& wake) {
    std::optional<T> item(std::move(state_->items.front()));
    state_->items.pop_front();
    state_->hand_out_slots(wake);
    return item;
  }

  void release() {
    if (!state_) return;
    auto state = std::move(state_);  // released last
    std::deque<T> dropped;           // destroyed outside the lock
    Wakeups wake;
    std::lock_guard lock(state->mutex);
    state->receiver_closed = true;
    dropped.swap(state->items);
    state->hand_off.wake_all(wake);
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

// Room for one item in a bounded channel, held for the permit's owner. Move-only; `send` uses
// it, dropping the permit unused gives the room back. Thread-safe.
template <class T>
class SendPermit {
 public:
  explicit SendPermit(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
  SendPermit(SendPermit&&) noexcept = default;
  SendPermit& operator=(SendPermit&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  SendPermit(const SendPermit&) = delete;
  SendPermit& operator=(const SendPermit&) = delete;
  ~SendPermit() { release(); }

  // Queues the value in the room held; never waits, never fails for want of room. Spends the
  // permit. When the receiver has gone meanwhile there is nobody to read it and it is dropped.
  void send(T value) {
    if (!state_) throw std::logic_error("send on a spent send permit");
    auto state = std::move(state_);
    std::optional<T> dropped;  // destroyed outside the lock
    Wakeups wake;
    std::lock_guard lock(state->mutex);
    --state->held_slots;
    if (state->receiver_closed) {
      dropped.emplace(std::move(value));
      return;
    }
    state->items.push_back(std::move(value));
    state->notify_receiver(wake);
  }

 private:
  void release() {
    if (!state_) return;
    auto state = std::move(state_);
    Wakeups wake;
    std::lock_guard lock(state->mutex);
    state->give_back(wake);
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
class Sender : public detail::SenderBase<T> {
  using Base = detail::SenderBase<T>;
  using Place = HandOffPlace<detail::ChannelState<T>>;

 public:
  using Base::Base;

  // Waits for room, then queues the value. Fails, handing the value back, when the receiver is
  // gone or closed. Cancelled while waiting, it drops the value (see the header).
  awaitable<expected<void, SendError<T>>> send(T value) {
    if (detail::consume_budget()) co_await detail::yield_for_budget();
    PollContext cx;
    Place place(this->state_);
    for (;;) {
      {
        Wakeups wake;
        auto& s = place.state();
        std::lock_guard lock(s.mutex);
        if (s.receiver_closed) co_return unexpected(SendError<T>{std::move(value)});
        if (place.claim(s.slot_free(), cx)) {
          if (place.was_granted()) --s.held_slots;
          s.items.push_back(std::move(value));
          s.notify_receiver(wake);
          co_return expected<void, SendError<T>>{};
        }
      }
      co_await cx.wait();
    }
  }

  // Like `send`, but gives up when `limit` passes without room, handing the value back
  // (kTimeout); kClosed, also with the value, when the receiver is gone or closed.
  awaitable<expected<void, SendTimeoutError<T>>> send_timeout(T value, Clock::duration limit) {
    using Kind = typename SendTimeoutError<T>::Kind;
    if (detail::consume_budget()) co_await detail::yield_for_budget();
    const auto deadline = Clock::now() + limit;
    PollContext cx;
    Place place(this->state_);
    for (;;) {
      {
        Wakeups wake;
        auto& s = place.state();
        std::lock_guard lock(s.mutex);
        if (s.receiver_closed) {
          co_return unexpected(SendTimeoutError<T>{Kind::kClosed, std::move(value)});
        }
        if (place.claim(s.slot_free(), cx)) {
          if (place.was_granted()) --s.held_slots;
          s.items.push_back(std::move(value));
          s.notify_receiver(wake);
          co_return expected<void, SendTimeoutError<T>>{};
        }
        if (Clock::now() >= deadline) {
          co_return unexpected(SendTimeoutError<T>{Kind::kTimeout, std::move(value)});
        }
      }
      cx.wake_at(deadline);
      co_await cx.wait();
    }
  }

  // Waits for room and holds it as a permit; `Closed` when the receiver is gone or closed. A
  // reserve cancelled while waiting holds nothing and passes room held for it on.
  awaitable<expected<SendPermit<T>, Closed>> reserve() {
    if (detail::consume_budget()) co_await detail::yield_for_budget();
    PollContext cx;
    Place place(this->state_);
    for (;;) {
      {
        auto& s = place.state();
        std::lock_guard lock(s.mutex);
        if (s.receiver_closed) co_return unexpected(Closed{});
        if (place.claim(s.slot_free(), cx)) {
          if (!place.was_granted()) ++s.held_slots;
          co_return SendPermit<T>(place.shared_state());
        }
      }
      co_await cx.wait();
    }
  }

  // Queues the value only if there is room now; never waits.
  expected<void, TrySendError<T>> try_send(T value) {
    Wakeups wake;
    std::lock_guard lock(this->state_->mutex);
    auto& s = *this->state_;
    using Kind = typename TrySendError<T>::Kind;
    if (s.receiver_closed) return unexpected(TrySendError<T>{Kind::kClosed, std::move(value)});
    if (!s.has_room()) return unexpected(TrySendError<T>{Kind::kFull, std::move(value)});
    s.items.push_back(std::move(value));
    s.notify_receiver(wake);
    return {};
  }

  // Free slots now (slots held for waiting senders and permits are not free).
  std::size_t capacity() const {
    std::lock_guard lock(this->state_->mutex);
    const auto& s = *this->state_;
    return s.capacity - s.items.size() - s.held_slots;
  }
  std::size_t max_capacity() const { return this->state_->capacity; }
};

template <class T>
class UnboundedSender : public detail::SenderBase<T> {
  using Base = detail::SenderBase<T>;

 public:
  using Base::Base;

  // Queues the value; never waits. Fails, handing the value back, when the receiver is gone or
  // closed.
  expected<void, SendError<T>> send(T value) {
    Wakeups wake;
    std::lock_guard lock(this->state_->mutex);
    auto& s = *this->state_;
    if (s.receiver_closed) return unexpected(SendError<T>{std::move(value)});
    s.items.push_back(std::move(value));
    s.notify_receiver(wake);
    return {};
  }
};

template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
  if (capacity == 0) throw std::invalid_argument("bounded channel needs a capacity above zero");
  auto state = std::make_shared<detail::ChannelState<T>>(capacity);
  return {Sender<T>(state), Receiver<T>(state)};
}

template <class T>
std::pair<UnboundedSender<T>, Receiver<T>> unbounded_channel() {
  auto state = std::make_shared<detail::ChannelState<T>>(0);
  return {UnboundedSender<T>(state), Receiver<T>(state)};
}

}  // namespace tavrel::runtime
