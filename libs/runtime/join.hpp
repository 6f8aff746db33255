// Waiting for several operations that run side by side inside the calling task.
//
// `join(a, b, ...)` starts every awaitable on the calling task's own executor (no new task and
// no other thread: the operations interleave at their awaits) and gives all their values, in
// argument order, once every one of them has ended; `join_all(ops)` does the same for a list of
// operations of one type and gives the values in list order. The join has no time limit of its
// own, and no operation is cancelled because another one ended or failed: callers put their own
// `with_timeout` around each operation that needs one.
//
// An exception escaping an operation is rethrown once all of them have ended (the first one to
// end with an exception wins). Aborting the calling task cancels every operation; the join then
// ends with operation_aborted. A `void` operation gives `std::monostate`.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstddef>
#include <exception>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "runtime/poll.hpp"
#include "runtime/time.hpp"

namespace tavrel::runtime {

template <class T>
using join_value_t = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

namespace detail {

template <class Result, std::size_t... I>
auto take_joined(Result& result, std::index_sequence<I...>) {
  const auto& order = std::get<0>(result);
  // Element 1 + 2i is operation i's exception, element 2 + 2i its value.
  const std::exception_ptr errors[] = {std::get<1 + 2 * I>(result)...};
  for (std::size_t index : order) {
    if (errors[index]) std::rethrow_exception(errors[index]);
  }
  return std::make_tuple(std::move(*std::get<2 + 2 * I>(result))...);
}

}  // namespace detail

template <class... T>
awaitable<std::tuple<join_value_t<T>...>> join(awaitable<T>... ops) {
  namespace asio = boost::asio;
  auto ex = co_await asio::this_coro::executor;
  // Built in named steps: g++ 12 mishandles temporaries that share a full expression with a
  // co_await.
  auto group = asio::experimental::make_parallel_group(
      asio::co_spawn(ex, detail::wrap_optional<T>(std::move(ops)), asio::deferred)...);
  auto result =
      co_await std::move(group).async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  co_return detail::take_joined(result, std::index_sequence_for<T...>{});
}

template <class T>
awaitable<std::vector<join_value_t<T>>> join_all(std::vector<awaitable<T>> ops) {
  namespace asio = boost::asio;
  std::vector<join_value_t<T>> values;
  if (ops.empty()) co_return values;
  auto ex = co_await asio::this_coro::executor;
  using Started = decltype(asio::co_spawn(
      ex, detail::wrap_optional<T>(std::declval<awaitable<T>>()), asio::deferred));
  std::vector<Started> started;
  started.reserve(ops.size());
  for (auto& op : ops) {
    started.push_back(asio::co_spawn(ex, detail::wrap_optional<T>(std::move(op)), asio::deferred));
  }
  auto group = asio::experimental::make_parallel_group(std::move(started));
  auto result =
      co_await std::move(group).async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  auto& order = std::get<0>(result);
  auto& errors = std::get<1>(result);
  auto& results = std::get<2>(result);
  for (std::size_t index : order) {
    if (errors[index]) std::rethrow_exception(errors[index]);
  }
  values.reserve(results.size());
  for (auto& value : results) values.push_back(std::move(*value));
  co_return values;
}

}  // namespace tavrel::runtime
