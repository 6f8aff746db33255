// Shielded clean-up: bounded work that a task's abort does not cut.
//
// Once a task is aborted every wait it starts throws operation_aborted at once, so an aborted
// task could not send a close frame, kill and reap a child or wait for its own tasks. Two
// tools fix that:
//
// `shielded(limit, step)` runs `step` to its end or until `limit` passes, whichever comes first,
// and neither the calling task's abort (earlier or during the step) nor a runtime shutdown
// cuts it short; the limit does. It gives the step's value or `Elapsed`; an exception escaping
// the step escapes `shielded`. The step runs as a coroutine of its own on the caller's strand;
// the caller waits for it. After `shielded` returns, an abort that arrived before or during it
// still holds: the task's next wait throws operation_aborted.
//
// `with_cleanup(body, limit, cleanup)` runs `body`; then, however it ended (value, exception,
// abort), runs `cleanup()` shielded under `limit`; then returns the body's value or rethrows
// what ended it. This is how an aborted task reaches its clean-up: C++ cannot co_await inside a
// catch block, and in an already aborted task the co_await that would enter `shielded` throws
// before `shielded` starts. `with_cleanup` is entered while the task still runs, so it can hold
// the abort back around the clean-up. Only the body's exception leaves `with_cleanup` when both
// the body and the clean-up fail; a clean-up that exceeds its limit is cut off silently (it can
// log what it did not finish).
//
// Both are awaited by the task itself; `limit` bounds the wait for the clean-up, and so how
// long the task outlives its abort (a runtime shutdown still waits no longer than its grace).
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "base/expected.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/poll.hpp"
#include "runtime/time.hpp"

namespace tavrel::runtime {

namespace detail {
template <class T>
using ShieldResult = std::variant<expected<T, Elapsed>, std::exception_ptr>;

template <class T>
awaitable<void> run_shielded_step(Clock::duration limit, awaitable<T> step,
                                  OneshotSender<ShieldResult<T>> done) {
  std::optional<ShieldResult<T>> result;
  try {
    auto got = co_await with_timeout(limit, std::move(step));
    result.emplace(std::in_place_index<0>, std::move(got));
  } catch (...) {
    result.emplace(std::in_place_index<1>, std::current_exception());
  }
  (void)done.send(std::move(*result));
}
}  // namespace detail

template <class T>
awaitable<expected<T, Elapsed>> shielded(Clock::duration limit, awaitable<T> step) {
  namespace asio = boost::asio;
  auto ex = co_await asio::this_coro::executor;
  const bool throwing = co_await asio::this_coro::throw_if_cancelled();
  co_await asio::this_coro::throw_if_cancelled(false);
  auto channel = oneshot<detail::ShieldResult<T>>();
  auto done = std::move(channel.second);
  // Not bound to the task's cancellation slot: only the limit inside can cut it.
  auto child = detail::run_shielded_step<T>(limit, std::move(step), std::move(channel.first));
  asio::co_spawn(ex, std::move(child), asio::detached);
  PollContext cx;
  std::optional<expected<detail::ShieldResult<T>, Closed>> result;
  while (!(result = done.poll(cx))) co_await cx.wait_shielded();
  co_await asio::this_coro::throw_if_cancelled(throwing);
  if (!*result) throw std::logic_error("shielded step ended without a result");
  auto& outcome = **result;
  if (outcome.index() == 1) std::rethrow_exception(std::get<1>(outcome));
  co_return std::move(std::get<0>(outcome));
}

template <class T, class Cleanup>
requires std::same_as<std::invoke_result_t<Cleanup&>, awaitable<void>> awaitable<T> with_cleanup(
    awaitable<T> body, Clock::duration limit, Cleanup cleanup) {
  namespace asio = boost::asio;
  using Value = std::conditional_t<std::is_void_v<T>, std::monostate, T>;
  std::exception_ptr failure;
  std::optional<Value> value;
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(body);
      value.emplace();
    } else {
      value.emplace(co_await std::move(body));
    }
  } catch (...) {
    failure = std::current_exception();
  }
  const bool throwing = co_await asio::this_coro::throw_if_cancelled();
  co_await asio::this_coro::throw_if_cancelled(false);
  std::exception_ptr cleanup_failure;
  try {
    auto step = cleanup();
    (void)co_await shielded(limit, std::move(step));
  } catch (...) {
    cleanup_failure = std::current_exception();
  }
  co_await asio::this_coro::throw_if_cancelled(throwing);
  if (failure) std::rethrow_exception(failure);
  if (cleanup_failure) std::rethrow_exception(cleanup_failure);
  if constexpr (!std::is_void_v<T>) co_return std::move(*value);
}

}  // namespace tavrel::runtime
