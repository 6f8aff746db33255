// Watch channel: one sender publishes the latest value; any number of receivers see it and wait
// for changes.
//
// Each receiver remembers the version it has seen. `changed()` returns at once when a version it
// has not seen exists (and marks it seen), otherwise waits for the next one; it reports `Closed`
// when the sender is gone and nothing unseen is left. Firing the same value several times is
// harmless. `send` stores the value only while receivers exist (like a message nobody reads);
// `send_replace` always stores it.
//
// Values are copied out (`borrow`), never referenced, so no lock is held by a caller; the copy
// is made under the channel's lock, so keep values small or share them as
// `std::shared_ptr<const T>`. The receiver is a pollable source (poll.hpp). Thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/expected.hpp"
#include "runtime/poll.hpp"

namespace tavrel::runtime {

namespace detail {
template <class T>
struct WatchState {
  explicit WatchState(T initial) : value(std::move(initial)) {}
  std::mutex mutex;
  T value;
  std::uint64_t version = 0;
  bool sender_gone = false;
  std::size_t receivers = 0;
  WaitList waiters;
};
}  // namespace detail

template <class T>
class WatchReceiver {
 public:
  WatchReceiver(std::shared_ptr<detail::WatchState<T>> state, std::uint64_t seen)
      : state_(std::move(state)), seen_(seen) {
    std::lock_guard lock(state_->mutex);
    ++state_->receivers;
  }
  WatchReceiver(const WatchReceiver& other) : WatchReceiver(other.state_, other.seen_) {}
  WatchReceiver(WatchReceiver&& other) noexcept
      : state_(std::move(other.state_)), seen_(other.seen_) {}
  WatchReceiver& operator=(WatchReceiver other) noexcept {
    std::swap(state_, other.state_);
    std::swap(seen_, other.seen_);
    return *this;
  }
  ~WatchReceiver() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    --state_->receivers;
  }

  // A copy of the current value (does not mark it seen).
  T borrow() const {
    std::lock_guard lock(state_->mutex);
    return state_->value;
  }
  // A copy of the current value, marked seen.
  T borrow_and_update() {
    std::lock_guard lock(state_->mutex);
    seen_ = state_->version;
    return state_->value;
  }
  bool has_changed() const {
    std::lock_guard lock(state_->mutex);
    return state_->version != seen_;
  }

  awaitable<expected<void, Closed>> changed() { return next(*this); }

  std::optional<expected<void, Closed>> poll(PollContext& cx) {
    std::lock_guard lock(state_->mutex);
    if (state_->version != seen_) {
      seen_ = state_->version;
      return expected<void, Closed>{};
    }
    if (state_->sender_gone) return expected<void, Closed>(unexpected(Closed{}));
    state_->waiters.add(cx);
    return std::nullopt;
  }

 private:
  std::shared_ptr<detail::WatchState<T>> state_;
  std::uint64_t seen_;
};

template <class T>
class WatchSender {
 public:
  explicit WatchSender(std::shared_ptr<detail::WatchState<T>> state) : state_(std::move(state)) {}
  WatchSender(WatchSender&&) noexcept = default;
  WatchSender& operator=(WatchSender&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~WatchSender() { release(); }

  // Publishes the value when at least one receiver exists; otherwise hands it back.
  expected<void, T> send(T value) {
    Wakeups wake;
    std::lock_guard lock(state_->mutex);
    if (state_->receivers == 0) return unexpected(std::move(value));
    publish(std::move(value), wake);
    return {};
  }
  // Publishes the value whether or not anyone watches; returns the previous one.
  T send_replace(T value) {
    Wakeups wake;
    std::lock_guard lock(state_->mutex);
    T old = std::move(state_->value);
    publish(std::move(value), wake);
    return old;
  }
  T borrow() const {
    std::lock_guard lock(state_->mutex);
    return state_->value;
  }
  // A new receiver that has seen the current value.
  WatchReceiver<T> subscribe() const {
    std::uint64_t version;
    {
      std::lock_guard lock(state_->mutex);
      version = state_->version;
    }
    return WatchReceiver<T>(state_, version);
  }
  std::size_t receiver_count() const {
    std::lock_guard lock(state_->mutex);
    return state_->receivers;
  }

 private:
  void publish(T value, Wakeups& wake) {
    state_->value = std::move(value);
    ++state_->version;
    state_->waiters.take_into(wake);
  }
  void release() {
    if (!state_) return;
    auto state = std::move(state_);
    Wakeups wake;
    std::lock_guard lock(state->mutex);
    state->sender_gone = true;
    state->waiters.take_into(wake);
  }

  std::shared_ptr<detail::WatchState<T>> state_;
};

template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> watch(T initial) {
  auto state = std::make_shared<detail::WatchState<T>>(std::move(initial));
  return {WatchSender<T>(state), WatchReceiver<T>(state, 0)};
}

}  // namespace tavrel::runtime
