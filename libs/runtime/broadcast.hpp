// Broadcast channel: every receiver gets every item sent after it subscribed, copied.
//
// The channel holds at most `capacity` items, each until every receiver that existed when it
// was sent has read it. A receiver that falls further behind
// loses the oldest items it has not read; its next receive reports `Lagged` with the number it
// missed and the one after that continues with the oldest item still held. Sending with no
// receiver fails and the item is dropped, not stored. Receivers see `Closed` after the last
// sender is gone and they have read everything held for them.
//
// Each receive copies the item under the channel's lock, and an item leaves the channel under
// that lock: send large values as `std::shared_ptr<const T>` (relay events, observer records),
// so a copy is a reference count and the value itself is shared, never copied or freed there.
//
// Senders are copyable; receivers are move-only pollable sources (poll.hpp). Thread-safe.
#pragma once

#include <algorithm>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>

#include "base/expected.hpp"
#include "runtime/channel.hpp"
#include "runtime/poll.hpp"

namespace tavrel::runtime {

struct BroadcastRecvError {
  enum class Kind { kLagged, kClosed, kEmpty };
  Kind kind;
  std::uint64_t missed = 0;  // for kLagged
  bool lagged() const { return kind == Kind::kLagged; }
  bool closed() const { return kind == Kind::kClosed; }
  bool empty() const { return kind == Kind::kEmpty; }
};

namespace detail {
template <class T>
struct BroadcastState {
  struct Slot {
    T value;
    std::size_t unread;  // receivers that have yet to read it
  };
  explicit BroadcastState(std::size_t cap) : capacity(cap) {}
  std::mutex mutex;
  const std::size_t capacity;
  std::deque<Slot> items;
  std::uint64_t head_seq = 0;  // sequence number of items.front()
  std::size_t senders = 1;
  std::size_t receivers = 0;
  WaitList waiters;
  std::uint64_t tail_seq() const { return head_seq + items.size(); }
  // Items read by everyone form a prefix (receivers read in order); drop it.
  void drop_read_prefix() {
    while (!items.empty() && items.front().unread == 0) {
      items.pop_front();
      ++head_seq;
    }
  }
};
}  // namespace detail

template <class T>
class BroadcastReceiver {
 public:
  explicit BroadcastReceiver(std::shared_ptr<detail::BroadcastState<T>> state)
      : state_(std::move(state)) {
    std::lock_guard lock(state_->mutex);
    ++state_->receivers;
    next_ = state_->tail_seq();
  }
  BroadcastReceiver(BroadcastReceiver&& other) noexcept
      : state_(std::move(other.state_)), next_(other.next_) {}
  BroadcastReceiver& operator=(BroadcastReceiver&& other) noexcept {
    std::swap(state_, other.state_);
    std::swap(next_, other.next_);
    return *this;
  }
  BroadcastReceiver(const BroadcastReceiver&) = delete;
  BroadcastReceiver& operator=(const BroadcastReceiver&) = delete;
  ~BroadcastReceiver() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    --state_->receivers;
    for (auto seq = std::max(next_, state_->head_seq); seq < state_->tail_seq(); ++seq) {
      --state_->items[static_cast<std::size_t>(seq - state_->head_seq)].unread;
    }
    state_->drop_read_prefix();
  }

  awaitable<expected<T, BroadcastRecvError>> recv() { return next(*this); }

  std::optional<expected<T, BroadcastRecvError>> poll(PollContext& cx) {
    std::lock_guard lock(state_->mutex);
    auto result = take();
    if (result || !result.error().empty()) return result;
    state_->waiters.add(cx);
    return std::nullopt;
  }

  expected<T, BroadcastRecvError> try_recv() {
    std::lock_guard lock(state_->mutex);
    return take();
  }

 private:
  // Under the lock.
  expected<T, BroadcastRecvError> take() {
    auto& s = *state_;
    using Kind = BroadcastRecvError::Kind;
    if (next_ < s.head_seq) {
      std::uint64_t missed = s.head_seq - next_;
      next_ = s.head_seq;
      return unexpected(BroadcastRecvError{Kind::kLagged, missed});
    }
    if (next_ < s.tail_seq()) {
      auto& slot = s.items[static_cast<std::size_t>(next_ - s.head_seq)];
      ++next_;
      T item(slot.value);
      if (--slot.unread == 0) s.drop_read_prefix();  // the last reader releases it
      return item;
    }
    if (s.senders == 0) return unexpected(BroadcastRecvError{Kind::kClosed, 0});
    return unexpected(BroadcastRecvError{Kind::kEmpty, 0});
  }

  std::shared_ptr<detail::BroadcastState<T>> state_;
  std::uint64_t next_ = 0;
};

template <class T>
class BroadcastSender {
 public:
  explicit BroadcastSender(std::shared_ptr<detail::BroadcastState<T>> state)
      : state_(std::move(state)) {}
  BroadcastSender(const BroadcastSender& other) : state_(other.state_) {
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
  BroadcastSender(BroadcastSender&& other) noexcept = default;
  BroadcastSender& operator=(BroadcastSender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~BroadcastSender() {
    if (!state_) return;
    auto state = std::move(state_);
    Wakeups wake;
    std::lock_guard lock(state->mutex);
    if (--state->senders == 0) state->waiters.take_into(wake);
  }

  // Sends to every current receiver; returns how many there are. Fails, handing the item back,
  // when there is none.
  expected<std::size_t, SendError<T>> send(T item) {
    Wakeups wake;
    std::lock_guard lock(state_->mutex);
    auto& s = *state_;
    if (s.receivers == 0) return unexpected(SendError<T>{std::move(item)});
    if (s.items.size() == s.capacity) {  // the oldest goes; its laggards learn of it
      s.items.pop_front();
      ++s.head_seq;
    }
    s.items.push_back({std::move(item), s.receivers});
    s.waiters.take_into(wake);
    return s.receivers;
  }

  BroadcastReceiver<T> subscribe() const { return BroadcastReceiver<T>(state_); }
  std::size_t receiver_count() const {
    std::lock_guard lock(state_->mutex);
    return state_->receivers;
  }

 private:
  std::shared_ptr<detail::BroadcastState<T>> state_;
};

// In a Select's `add_values`, only `Closed` ends a broadcast stream; `Lagged` is reported.
template <class T>
struct StreamEnd<expected<T, BroadcastRecvError>> {
  using value_type = expected<T, BroadcastRecvError>;
  static bool is_end(const value_type& item) { return !item && item.error().closed(); }
  static value_type value(value_type&& item) { return std::move(item); }
};

template <class T>
std::pair<BroadcastSender<T>, BroadcastReceiver<T>> broadcast(std::size_t capacity) {
  if (capacity == 0) throw std::invalid_argument("broadcast channel needs a capacity above zero");
  auto state = std::make_shared<detail::BroadcastState<T>>(capacity);
  BroadcastSender<T> sender(state);
  BroadcastReceiver<T> receiver(state);
  return {std::move(sender), std::move(receiver)};
}

}  // namespace tavrel::runtime
