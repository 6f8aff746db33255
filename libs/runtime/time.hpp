// Time: sleeping, time limits around any awaitable, deadlines and intervals.
//
// `with_timeout(limit, op)` runs `op` and gives its value, or `Elapsed` when the limit passes
// first; the operation is then cancelled and has ended before `with_timeout` returns (a receive
// cut off this way takes no item; one that completed in the same instant still hands its item
// over). An exception escaping `op` escapes `with_timeout`; aborting the calling task cancels
// `op` and ends the wait with operation_aborted, not with `Elapsed`.
//
// `with_timeout` starts `op` as a coroutine of its own on the caller's strand and costs a few
// microseconds; to bound a wait on the kit's own sources, a `Select` with a `Deadline` is
// cheaper. Called from a task only; never blocks a thread.
//
// `Deadline` and `Interval` are pollable sources (poll.hpp) driven by the monotonic clock, for
// use in `Select`; they belong to the task that polls them (no locking). An interval's first tick
// comes at the start time it was given (at once, or one period after creation); a late tick is
// either caught up (`kBurst`: the missed ticks follow at once, keeping the schedule) or not
// (`kDelay`: the next tick comes one full period after the late one).
#pragma once

#include <boost/asio/deferred.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <optional>
#include <type_traits>
#include <variant>

#include "base/expected.hpp"
#include "runtime/poll.hpp"
#include "runtime/runtime.hpp"

namespace tavrel::runtime {

// The time limit passed before the operation ended.
struct Elapsed {
  friend bool operator==(Elapsed, Elapsed) = default;
};

awaitable<void> sleep(Clock::duration d);
awaitable<void> sleep_until(Clock::time_point t);

namespace detail {
template <class T>
awaitable<std::optional<std::conditional_t<std::is_void_v<T>, std::monostate, T>>> wrap_optional(
    awaitable<T> op) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(op);
    co_return std::monostate{};
  } else {
    co_return co_await std::move(op);
  }
}
}  // namespace detail

template <class T>
awaitable<expected<T, Elapsed>> with_timeout(Clock::duration limit, awaitable<T> op) {
  namespace asio = boost::asio;
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, limit);
  // Built in named steps: g++ 12 mishandles temporaries that share a full expression with a
  // co_await.
  auto group = asio::experimental::make_parallel_group(
      asio::co_spawn(ex, detail::wrap_optional<T>(std::move(op)), asio::deferred),
      timer.async_wait(asio::deferred));
  auto result =
      co_await std::move(group).async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  const auto& order = std::get<0>(result);
  const auto& op_error = std::get<1>(result);
  auto& value = std::get<2>(result);
  // A value the operation produced is never dropped, even when the timer fired in the same
  // instant (a receive may already have taken its item).
  if (!op_error && value) {
    if constexpr (std::is_void_v<T>) {
      co_return expected<void, Elapsed>{};
    } else {
      co_return std::move(*value);
    }
  }
  if (order[0] == 0 && op_error) std::rethrow_exception(op_error);
  // Cancelled from outside (the task was aborted): no time limit passed; stop here.
  auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) {
    throw boost::system::system_error(asio::error::operation_aborted, "with_timeout");
  }
  co_return unexpected(Elapsed{});
}

// Ready from a fixed time on (and stays ready).
class Deadline {
 public:
  explicit Deadline(Clock::time_point at) : at_(at) {}
  static Deadline after(Clock::duration d) { return Deadline(Clock::now() + d); }
  Clock::time_point at() const { return at_; }
  std::optional<std::monostate> poll(PollContext& cx);

 private:
  Clock::time_point at_;
};

enum class MissedTick { kBurst, kDelay };

class Interval {
 public:
  // First tick at `start`, then every `period` (which must be positive).
  Interval(Clock::time_point start, Clock::duration period, MissedTick missed = MissedTick::kBurst);
  static Interval immediate(Clock::duration period, MissedTick missed = MissedTick::kBurst);
  static Interval after_period(Clock::duration period, MissedTick missed = MissedTick::kBurst);

  // The scheduled time of the tick that came.
  awaitable<Clock::time_point> tick() { return next(*this); }
  std::optional<Clock::time_point> poll(PollContext& cx);

  Clock::duration period() const { return period_; }
  Clock::time_point next_tick() const { return next_; }
  // The next tick one full period from now.
  void reset();

 private:
  Clock::time_point next_;
  Clock::duration period_;
  MissedTick missed_;
};

}  // namespace tavrel::runtime
