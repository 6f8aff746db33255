// Blocking work: a thread pool for functions that block (expression evaluation, name
// resolution), awaited from tasks, and named operating-system threads.
//
// `spawn_blocking(fn)` runs `fn` on the pool of the io_context behind the calling task and
// waits for its result (an exception escaping `fn` escapes the await). When the waiting task is
// cancelled (or a time limit around the await passes), the wait ends at once while `fn` runs on
// to its end on the pool; whatever it holds (a semaphore permit, say) is released only then.
//
// The pool is an io_context service: `Runtime` creates it with its configured size; it joins
// its threads when the io_context shuts down, so blocking work must end on its own: work that
// may wait for ever (reading standard input, say: stdin.hpp) does not belong here.
#pragma once

#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <exception>
#include <functional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>

#include "runtime/oneshot.hpp"
#include "runtime/runtime.hpp"

namespace tavrel::runtime {

class BlockingPool : public boost::asio::execution_context::service {
 public:
  using key_type = BlockingPool;
  static boost::asio::execution_context::id id;

  explicit BlockingPool(boost::asio::execution_context& context);
  BlockingPool(boost::asio::execution_context& context, std::size_t threads);

  boost::asio::thread_pool& pool() { return pool_; }

 private:
  void shutdown() override;
  boost::asio::thread_pool pool_;
};

BlockingPool& blocking_pool_of(const Executor& ex);

template <class F>
auto spawn_blocking(F fn) -> awaitable<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  using Value = std::conditional_t<std::is_void_v<R>, std::monostate, R>;
  using Result = std::variant<Value, std::exception_ptr>;
  auto ex = co_await boost::asio::this_coro::executor;
  auto channel = oneshot<Result>();
  auto rx = std::move(channel.second);
  boost::asio::post(blocking_pool_of(ex).pool(),
                    [fn = std::move(fn), tx = std::move(channel.first)]() mutable {
                      Result result{std::in_place_index<1>};
                      try {
                        if constexpr (std::is_void_v<R>) {
                          fn();
                          result.template emplace<0>();
                        } else {
                          result.template emplace<0>(fn());
                        }
                      } catch (...) {
                        result.template emplace<1>(std::current_exception());
                      }
                      (void)tx.send(std::move(result));
                    });
  auto received = co_await rx.recv();
  if (!received) throw std::logic_error("blocking work ended without a result");
  if (received->index() == 1) std::rethrow_exception(std::get<1>(*received));
  if constexpr (!std::is_void_v<R>) co_return std::move(std::get<0>(*received));
}

// Starts an operating-system thread with a name (at most 15 bytes are kept by the system).
std::thread start_named_thread(std::string name, std::function<void()> body);

}  // namespace tavrel::runtime
