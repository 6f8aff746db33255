#include "runtime/poll.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace tavrel::runtime {

namespace asio = boost::asio;
using boost::system::error_code;

void Waker::wake() {
  std::lock_guard lock(mutex_);
  notified_ = true;
  if (waiting_) {
    waiting_ = false;
    timer_->cancel();
  }
}

asio::awaitable<void> Waker::wait(std::optional<Clock::time_point> deadline) {
  auto executor = co_await asio::this_coro::executor;
  {
    std::lock_guard lock(mutex_);
    if (!timer_) timer_.emplace(executor);
  }
  // The timer is both the deadline and the wake-up: `wake` cancels it. Arming it under the
  // mutex serialises it with `wake`, which may run on any thread.
  auto token = asio::as_tuple(asio::use_awaitable);
  co_await asio::async_initiate<decltype(token), void(error_code)>(
      [this, deadline](auto handler) {
        std::lock_guard lock(mutex_);
        if (notified_) {
          auto ex = asio::get_associated_executor(handler);
          asio::post(ex, [h = std::move(handler)]() mutable { std::move(h)(error_code{}); });
          return;
        }
        timer_->expires_at(deadline.value_or(Clock::time_point::max()));
        waiting_ = true;
        timer_->async_wait(std::move(handler));
      },
      token);
  {
    std::lock_guard lock(mutex_);
    notified_ = false;
    waiting_ = false;
  }
  // A cancelled timer wait means either a wake-up or the task's own cancellation; only the
  // task's cancellation state tells them apart.
  auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) {
    throw boost::system::system_error(asio::error::operation_aborted, "wait");
  }
}

const std::shared_ptr<Waker>& PollContext::waker() {
  if (!waker_) waker_ = std::make_shared<Waker>();
  return waker_;
}

void PollContext::wake_at(Clock::time_point t) {
  if (!deadline_ || t < *deadline_) deadline_ = t;
}

asio::awaitable<void> PollContext::wait() {
  auto deadline = std::exchange(deadline_, std::nullopt);
  co_await waker()->wait(deadline);
}

Wakeups& Wakeups::operator=(Wakeups&& other) noexcept {
  if (this != &other) {
    wake_all();
    wakers_ = std::move(other.wakers_);
    other.wakers_.clear();
  }
  return *this;
}

void Wakeups::append(std::vector<std::weak_ptr<Waker>> wakers) {
  if (wakers_.empty()) {
    wakers_ = std::move(wakers);
  } else {
    for (auto& w : wakers) wakers_.push_back(std::move(w));
  }
}

void Wakeups::wake_all() {
  auto wakers = std::move(wakers_);
  wakers_.clear();
  for (auto& weak : wakers) {
    if (auto waker = weak.lock()) waker->wake();
  }
}

void WaitList::add(PollContext& cx) {
  const auto& waker = cx.waker();
  bool present = false;
  // Entries of waiters that have gone away are dropped here, so a source that is polled often
  // but rarely changes does not accumulate them.
  std::erase_if(wakers_, [&](const std::weak_ptr<Waker>& w) {
    if (w.expired()) return true;
    if (!w.owner_before(waker) && !waker.owner_before(w)) present = true;
    return false;
  });
  if (!present) wakers_.push_back(waker);
}

void WaitList::take_into(Wakeups& out) {
  if (wakers_.empty()) return;
  out.append(std::move(wakers_));
  wakers_.clear();
}

void HandOffQueue::enqueue(const std::shared_ptr<HandOffTicket>& ticket, PollContext& cx) {
  ticket->stage = HandOffTicket::Stage::kQueued;
  ticket->waker = cx.waker();
  queue_.push_back(ticket);
}

bool HandOffQueue::grant_next(Wakeups& wake) {
  if (queue_.empty()) return false;
  auto ticket = std::move(queue_.front());
  queue_.pop_front();
  ticket->stage = HandOffTicket::Stage::kGranted;
  wake.add(ticket->waker);
  return true;
}

void HandOffQueue::remove(const std::shared_ptr<HandOffTicket>& ticket) {
  std::erase(queue_, ticket);
}

void HandOffQueue::wake_all(Wakeups& wake) {
  for (const auto& ticket : queue_) wake.add(ticket->waker);
}

}  // namespace tavrel::runtime
