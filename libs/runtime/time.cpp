/*
 * Implements the runtime timers: the sleeps wait on a steady timer on the caller's executor, and
 * Deadline and Interval, when polled too early, register their due time with the poll context.
 */
#include "runtime/time.hpp"

#include <stdexcept>

namespace tavrel::runtime {

namespace asio = boost::asio;

awaitable<void> sleep(Clock::duration d) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, d);
  co_await timer.async_wait(asio::use_awaitable);
}

awaitable<void> sleep_until(Clock::time_point t) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, t);
  co_await timer.async_wait(asio::use_awaitable);
}

std::optional<std::monostate> Deadline::poll(PollContext& cx) {
  if (Clock::now() >= at_) return std::monostate{};
  cx.wake_at(at_);
  return std::nullopt;
}

Interval::Interval(Clock::time_point start, Clock::duration period, MissedTick missed)
    : next_(start), period_(period), missed_(missed) {
  if (period <= Clock::duration::zero())
    throw std::invalid_argument("interval period must be positive");
}

Interval Interval::immediate(Clock::duration period, MissedTick missed) {
  return Interval(Clock::now(), period, missed);
}

Interval Interval::after_period(Clock::duration period, MissedTick missed) {
  return Interval(Clock::now() + period, period, missed);
}

std::optional<Clock::time_point> Interval::poll(PollContext& cx) {
  auto now = Clock::now();
  if (now < next_) {
    cx.wake_at(next_);
    return std::nullopt;
  }
  auto scheduled = next_;
  // kBurst advances from the scheduled time, kDelay from now; with a 10 ms period, next_ at 100
  // and a poll at 135, kBurst returns 100 and then 110, 120 and 130 at once, while kDelay returns
  // 100 and sets the next tick to 145.
  next_ = missed_ == MissedTick::kDelay ? now + period_ : next_ + period_;
  return scheduled;
}

void Interval::reset() { next_ = Clock::now() + period_; }

}  // namespace tavrel::runtime
