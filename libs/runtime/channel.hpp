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
// The receiver is a pollable source (poll.hpp), so `Select` can wait on it together with other
// sources without taking an item it does not deliver. `blocking_recv` serves a receiver that
// lives on an operating-system thread outside the runtime.
//
// Senders that wait for room are served in the order they started waiting: room that frees up
// while senders wait is held for the first of them, and `try_send` (or a new `send`) cannot
// take it. A waiting send that is cancelled drops its value and passes room held for it on.
//
// All operations are thread-safe.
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
  HandOffQueue send_queue;     // senders waiting for room, first come first served
  std::size_t held_slots = 0;  // free slots held for senders that have not used them yet
  std::condition_variable blocking_cv;
  std::size_t blocking_receivers = 0;

  // Room for a sender that holds no slot (only when nobody queues for one).
  bool has_room() const {
    return capacity == 0 || (send_queue.empty() && items.size() + held_slots < capacity);
  }
  // Under the lock: hands free slots to queued senders, oldest first.
  void hand_out_slots(Wakeups& wake) {
    while (capacity != 0 && items.size() + held_slots < capacity && send_queue.grant_next(wake)) {
      ++held_slots;
    }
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
    state_->send_queue.wake_all(wake);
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
    state->send_queue.wake_all(wake);
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
class Sender : public detail::SenderBase<T> {
  using Base = detail::SenderBase<T>;

 public:
  using Base::Base;

  // Waits for room, then queues the value. Fails, handing the value back, when the receiver is
  // gone or closed.
  awaitable<expected<void, SendError<T>>> send(T value) {
    using Stage = HandOffTicket::Stage;
    PollContext cx;
    QueuePlace place{this->state_, std::make_shared<HandOffTicket>()};
    auto& s = *place.state;
    auto& ticket = *place.ticket;
    for (;;) {
      {
        Wakeups wake;
        std::lock_guard lock(s.mutex);
        if (s.receiver_closed) co_return unexpected(SendError<T>{std::move(value)});
        const bool held = ticket.stage == Stage::kGranted;
        if (held || (ticket.stage == Stage::kNew && s.has_room())) {
          if (held) --s.held_slots;
          ticket.stage = Stage::kDone;
          s.items.push_back(std::move(value));
          s.notify_receiver(wake);
          co_return expected<void, SendError<T>>{};
        }
        if (ticket.stage == Stage::kNew) s.send_queue.enqueue(place.ticket, cx);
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

  // Free slots now (slots held for waiting senders are not free).
  std::size_t capacity() const {
    std::lock_guard lock(this->state_->mutex);
    const auto& s = *this->state_;
    return s.capacity - s.items.size() - s.held_slots;
  }
  std::size_t max_capacity() const { return this->state_->capacity; }

 private:
  // A waiting send's place in the queue. When the send ends without using it (cancelled,
  // receiver gone), the place leaves the queue, and a slot held for it goes to the next sender.
  struct QueuePlace {
    QueuePlace(std::shared_ptr<detail::ChannelState<T>> s, std::shared_ptr<HandOffTicket> t)
        : state(std::move(s)), ticket(std::move(t)) {}
    std::shared_ptr<detail::ChannelState<T>> state;
    std::shared_ptr<HandOffTicket> ticket;
    QueuePlace(const QueuePlace&) = delete;
    QueuePlace& operator=(const QueuePlace&) = delete;
    ~QueuePlace() {
      using Stage = HandOffTicket::Stage;
      Wakeups wake;
      std::lock_guard lock(state->mutex);
      if (ticket->stage == Stage::kQueued) state->send_queue.remove(ticket);
      if (ticket->stage == Stage::kGranted) {
        --state->held_slots;
        if (!state->receiver_closed) state->hand_out_slots(wake);
      }
      ticket->stage = Stage::kDone;
    }
  };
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
