// One-shot channel: one value, sent at most once, received at most once.
//
// The receiver sees `Closed` when the sender is dropped (or its `send` is never called) and
// when it has already taken the value; the sender's `send` fails, handing the value back, when
// the receiver is gone or closed. Both ends are move-only and thread-safe, and both are
// pollable sources (poll.hpp): the receiver yields the value, the sender yields `Closed` once
// the receiver has gone, closed or taken the value (`closed()`), so the side that computes a
// reply can notice in a Select that its caller gave up.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/expected.hpp"
#include "runtime/channel.hpp"
#include "runtime/poll.hpp"

namespace tavrel::runtime {

namespace detail {
template <class T>
struct OneshotState {
  std::mutex mutex;
  std::optional<T> value;
  bool sender_done = false;    // sent, or dropped without sending
  bool receiver_done = false;  // dropped, closed, or took the value
  WaitList waiters;            // the receiver
  WaitList sender_waiters;     // the sender, waiting for the receiver to be done
};
}  // namespace detail

template <class T>
class OneshotSender {
 public:
  explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> state)
      : state_(std::move(state)) {}
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~OneshotSender() { release(); }

  // Delivers the value; the sender is spent afterwards. Fails, handing the value back, when the
  // receiver is gone or closed, or when this sender was already used.
  expected<void, T> send(T value) {
    if (!state_) return unexpected(std::move(value));
    auto state = std::move(state_);
    Wakeups wake;
    std::lock_guard lock(state->mutex);
    state->sender_done = true;
    state->waiters.take_into(wake);
    if (state->receiver_done) return unexpected(std::move(value));
    state->value.emplace(std::move(value));
    return {};
  }

  // True when the receiver is gone or closed (or this sender was used).
  bool is_closed() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mutex);
    return state_->receiver_done;
  }

  // Waits until the receiver is gone, closed or has taken the value (at once once this sender
  // was used).
  awaitable<Closed> closed() { return next(*this); }
  std::optional<Closed> poll(PollContext& cx) {
    if (!state_) return Closed{};
    std::lock_guard lock(state_->mutex);
    if (state_->receiver_done) return Closed{};
    state_->sender_waiters.add(cx);
    return std::nullopt;
  }

 private:
  void release() {
    if (!state_) return;
    auto state = std::move(state_);
    Wakeups wake;
    std::lock_guard lock(state->mutex);
    state->sender_done = true;
    state->waiters.take_into(wake);
  }

  std::shared_ptr<detail::OneshotState<T>> state_;
};

template <class T>
class OneshotReceiver {
 public:
  explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> state)
      : state_(std::move(state)) {}
  OneshotReceiver(OneshotReceiver&&) noexcept = default;
  OneshotReceiver& operator=(OneshotReceiver&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~OneshotReceiver() { close(); }

  awaitable<expected<T, Closed>> recv() { return next(*this); }

  std::optional<expected<T, Closed>> poll(PollContext& cx) {
    if (!state_) return expected<T, Closed>(unexpected(Closed{}));
    Wakeups wake;
    std::lock_guard lock(state_->mutex);
    if (state_->value) {
      expected<T, Closed> item(std::move(*state_->value));
      state_->value.reset();
      state_->receiver_done = true;
      state_->sender_waiters.take_into(wake);
      return item;
    }
    if (state_->sender_done || state_->receiver_done) {
      return expected<T, Closed>(unexpected(Closed{}));
    }
    state_->waiters.add(cx);
    return std::nullopt;
  }

  expected<T, TryRecvError> try_recv() {
    if (!state_) return unexpected(TryRecvError::kDisconnected);
    Wakeups wake;
    std::lock_guard lock(state_->mutex);
    if (state_->value) {
      T item(std::move(*state_->value));
      state_->value.reset();
      state_->receiver_done = true;
      state_->sender_waiters.take_into(wake);
      return item;
    }
    if (state_->sender_done || state_->receiver_done) {
      return unexpected(TryRecvError::kDisconnected);
    }
    return unexpected(TryRecvError::kEmpty);
  }

  // Refuses the value from now on; a value already sent is dropped.
  void close() {
    if (!state_) return;
    auto state = std::move(state_);
    std::optional<T> dropped;  // destroyed outside the lock
    Wakeups wake;
    std::lock_guard lock(state->mutex);
    state->receiver_done = true;
    state->sender_waiters.take_into(wake);
    dropped.swap(state->value);
  }

 private:
  std::shared_ptr<detail::OneshotState<T>> state_;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot() {
  auto state = std::make_shared<detail::OneshotState<T>>();
  return {OneshotSender<T>(state), OneshotReceiver<T>(state)};
}

}  // namespace tavrel::runtime
