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
  while (permits > 0 && queue.grant_next(wake)) --permits;
  if (permits > 0) waiters.take_into(wake);
}

namespace {

// A waiting acquire's place in the queue. When the acquire ends without taking the permit held
// for it (cancelled, semaphore closed), the permit goes back to the semaphore.
struct QueuePlace {
  QueuePlace(std::shared_ptr<detail::SemaphoreState> s, std::shared_ptr<HandOffTicket> t)
      : state(std::move(s)), ticket(std::move(t)) {}
  QueuePlace(const QueuePlace&) = delete;
  QueuePlace& operator=(const QueuePlace&) = delete;
  ~QueuePlace() {
    using Stage = HandOffTicket::Stage;
    Wakeups wake;
    std::lock_guard lock(state->mutex);
    if (ticket->stage == Stage::kQueued) state->queue.remove(ticket);
    if (ticket->stage == Stage::kGranted) {
      ++state->permits;
      state->hand_out(wake);
    }
    ticket->stage = Stage::kDone;
  }
  std::shared_ptr<detail::SemaphoreState> state;
  std::shared_ptr<HandOffTicket> ticket;
};

}  // namespace

awaitable<expected<SemaphorePermit, Closed>> Semaphore::acquire() {
  using Stage = HandOffTicket::Stage;
  PollContext cx;
  QueuePlace place(state_, std::make_shared<HandOffTicket>());
  auto& s = *place.state;
  auto& ticket = *place.ticket;
  for (;;) {
    {
      std::lock_guard lock(s.mutex);
      if (s.closed) co_return expected<SemaphorePermit, Closed>(unexpected(Closed{}));
      const bool held = ticket.stage == Stage::kGranted;
      if (held || (ticket.stage == Stage::kNew && s.queue.empty() && s.permits > 0)) {
        if (!held) --s.permits;
        ticket.stage = Stage::kDone;
        co_return expected<SemaphorePermit, Closed>(SemaphorePermit(place.state, 1));
      }
      if (ticket.stage == Stage::kNew) s.queue.enqueue(place.ticket, cx);
    }
    co_await cx.wait();
  }
}

SemaphorePermit::SemaphorePermit(SemaphorePermit&& other) noexcept
    : state_(std::move(other.state_)), count_(std::exchange(other.count_, 0)) {}

SemaphorePermit& SemaphorePermit::operator=(SemaphorePermit&& other) noexcept {
  if (this != &other) {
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
  if (state_->permits > 0 && state_->queue.empty()) {
    --state_->permits;
    return expected<SemaphorePermit, Closed>(SemaphorePermit(state_, 1));
  }
  state_->waiters.add(cx);
  return std::nullopt;
}

expected<SemaphorePermit, TryAcquireError> Semaphore::try_acquire() {
  std::lock_guard lock(state_->mutex);
  if (state_->closed) return unexpected(TryAcquireError::kClosed);
  if (state_->permits == 0 || !state_->queue.empty()) {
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
  state_->queue.wake_all(wake);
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
