/*
 * Keeps the permits in shared state under one mutex. An acquire queues through a hand-off place,
 * so a freed permit goes to the oldest queued acquire first, while poll and try_acquire take a
 * free permit only when no acquire is queued. Permits go back through release when a permit is
 * destroyed or reassigned, and close wakes every queued and polling waiter so that each one sees
 * the closed flag.
 */
#include "runtime/semaphore.hpp"

#include <utility>

namespace tavrel::runtime {

void detail::SemaphoreState::release(std::size_t n) {
  Wakeups wake;
  std::lock_guard lock(mutex);
  permits += n;
  hand_out(wake);
}

void detail::SemaphoreState::hand_out(Wakeups& wake) {
  while (permits > 0 && hand_off.grant_next(wake)) --permits;
  if (permits > 0) waiters.take_into(wake);
}

awaitable<expected<SemaphorePermit, Closed>> Semaphore::acquire() {
  if (detail::consume_budget()) co_await detail::yield_for_budget();
  PollContext cx;
  HandOffPlace<detail::SemaphoreState> place(state_);
  for (;;) {
    {
      auto& s = place.state();
      std::lock_guard lock(s.mutex);
      if (s.closed) co_return expected<SemaphorePermit, Closed>(unexpected(Closed{}));
      if (place.claim(s.permits > 0, cx)) {
        // hand_out already took a granted place's permit off the count, so only a permit claimed
        // directly is subtracted here.
        if (!place.was_granted()) --s.permits;
        co_return expected<SemaphorePermit, Closed>(SemaphorePermit(place.shared_state(), 1));
      }
    }
    co_await cx.wait();
  }
}

SemaphorePermit::SemaphorePermit(SemaphorePermit&& other) noexcept
    : state_(std::move(other.state_)), count_(std::exchange(other.count_, 0)) {}

SemaphorePermit& SemaphorePermit::operator=(SemaphorePermit&& other) noexcept {
  if (this != &other) {
    // The permit this object held is given back before it takes over the other's.
    if (state_ && count_ > 0) state_->release(count_);
    state_ = std::move(other.state_);
    count_ = std::exchange(other.count_, 0);
  }
  return *this;
}

SemaphorePermit::~SemaphorePermit() {
  if (state_ && count_ > 0) state_->release(count_);
}

void SemaphorePermit::forget() {
  state_.reset();
  count_ = 0;
}

Semaphore::Semaphore(std::size_t permits) : state_(std::make_shared<detail::SemaphoreState>()) {
  state_->permits = permits;
}

std::optional<expected<SemaphorePermit, Closed>> Semaphore::poll(PollContext& cx) {
  std::lock_guard lock(state_->mutex);
  if (state_->closed) return expected<SemaphorePermit, Closed>(unexpected(Closed{}));
  // A free permit is left for the acquires that are queued, which keeps them first come first
  // served.
  if (state_->permits > 0 && state_->hand_off.empty()) {
    --state_->permits;
    return expected<SemaphorePermit, Closed>(SemaphorePermit(state_, 1));
  }
  state_->waiters.add(cx);
  return std::nullopt;
}

expected<SemaphorePermit, TryAcquireError> Semaphore::try_acquire() {
  std::lock_guard lock(state_->mutex);
  if (state_->closed) return unexpected(TryAcquireError::kClosed);
  if (state_->permits == 0 || !state_->hand_off.empty()) {
    return unexpected(TryAcquireError::kNoPermits);
  }
  --state_->permits;
  return SemaphorePermit(state_, 1);
}

void Semaphore::add_permits(std::size_t n) { state_->release(n); }

std::size_t Semaphore::available_permits() const {
  std::lock_guard lock(state_->mutex);
  return state_->permits;
}

void Semaphore::close() {
  Wakeups wake;
  std::lock_guard lock(state_->mutex);
  state_->closed = true;
  state_->waiters.take_into(wake);
  state_->hand_off.wake_all(wake);
}

bool Semaphore::is_closed() const {
  std::lock_guard lock(state_->mutex);
  return state_->closed;
}

Notify::Notify() : state_(std::make_shared<State>()) {}

void Notify::notify_one() {
  Wakeups wake;
  std::lock_guard lock(state_->mutex);
  state_->pending = true;
  state_->waiters.take_into(wake);
}

std::optional<std::monostate> Notify::poll(PollContext& cx) {
  std::lock_guard lock(state_->mutex);
  if (state_->pending) {
    state_->pending = false;
    return std::monostate{};
  }
  state_->waiters.add(cx);
  return std::nullopt;
}

}  // namespace tavrel::runtime
