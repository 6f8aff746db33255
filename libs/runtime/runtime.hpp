// The asynchronous runtime: one multi-threaded Boost.Asio io_context with its worker threads and
// the blocking-work pool, and the executor helpers the rest of the kit builds on.
//
// Every task of the program runs as a C++20 coroutine (`boost::asio::awaitable`) on a strand of
// the one io_context, so a task never runs on two threads at once while different tasks may run
// on different workers at the same time. Work made ready on a worker stays with the workers that
// are awake (one message's path stays on one thread); a sleeping worker is woken for work handed
// in from other threads (runtime.cpp says why). Tasks are started with `runtime::spawn` or a
// `TaskSet` (task.hpp), never with a bare co_spawn on the io_context: the kit's primitives rely on
// each task having a strand of its own, and the runtime's shutdown knows only the tasks started
// that way.
//
// `Runtime` owns the io_context and its threads; destroying it aborts the tasks still alive (and
// any task they spawn on their way out), gives them a grace to end, then stops the threads.
// Destroy it (or call `shutdown`) from a thread outside the runtime, since it joins the
// runtime's threads. The blocking pool is joined last: work left running there (a blocking read
// of standard input, say) would hold the shutdown up, which is why nothing that can block for
// ever belongs there. Handles to tasks and timers must not be used after their runtime is gone.
// `block_on` is for the process entry and tests only: it blocks the calling thread, which must
// not be one of the runtime's own threads.
//
// Coroutine pitfalls of g++ 12 met here: take coroutine parameters by value; and never write a
// lambda with captures inside an expression that also contains a co_await (as in
// `co_await with_timeout(d, spawn_blocking([x] { ... }))`): the closure is destroyed wrongly.
// Name the lambda (or any temporary with a destructor) in its own statement first. A lambda
// coroutine refers to its closure, which `spawn(ex, lambda)` and `owned(lambda)` (join_handle.hpp)
// keep alive; the build refuses `spawn(ex, lambda())` (cmake/check_spawned_lambdas.py).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <type_traits>
#include <vector>

#include "runtime/poll.hpp"

namespace tavrel::runtime {

using Executor = boost::asio::any_io_executor;

namespace detail {

// Starts the main task of `block_on` like any other task (so that a shutdown aborts it too).
// `on_end` is called once with what ended it: nothing when it finished, the exception that
// escaped it, or operation_aborted when it was aborted. Dropped without a call when the task
// never ends (its runtime was destroyed first).
void start_main_task(const Executor& ex, awaitable<void> body,
                     std::function<void(std::exception_ptr)> on_end);

template <class T>
awaitable<void> run_main_task(awaitable<T> main, std::shared_ptr<std::promise<T>> done) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(main);
    done->set_value();
  } else {
    done->set_value(co_await std::move(main));
  }
}

}  // namespace detail

// Threads of the blocking-work pool when nothing else is configured.
inline constexpr std::size_t kDefaultBlockingThreads = 16;
// How long a runtime being shut down waits for its aborted tasks to end.
inline constexpr auto kDefaultShutdownGrace = std::chrono::milliseconds(1000);

// The executor a new task should be placed on: a fresh strand over the io_context behind `ex`
// (`ex` may itself be a task's strand; the new task gets its own).
Executor new_task_strand(const Executor& ex);

class Runtime {
 public:
  struct Options {
    std::size_t worker_threads = 0;  // 0: one per hardware thread (at least 2)
    std::size_t blocking_threads = kDefaultBlockingThreads;
    std::chrono::milliseconds shutdown_grace = kDefaultShutdownGrace;
  };

  Runtime();
  explicit Runtime(Options options);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // The io_context's own executor; pass it to `spawn`.
  Executor executor();
  boost::asio::io_context& context() { return context_; }
  std::size_t worker_threads() const { return threads_.size(); }

  // Runs `main` as a task and blocks the calling thread until it ends; returns its value or
  // rethrows what escaped it. Never call from a thread of this runtime. The task is one of the
  // runtime's tasks: a `shutdown` from another thread aborts it, and `block_on` then throws
  // boost::system::system_error(operation_aborted) (std::future_error when the task could not
  // end before the runtime was destroyed).
  template <class T>
  T block_on(awaitable<T> main) {
    auto done = std::make_shared<std::promise<T>>();
    auto result = done->get_future();
    detail::start_main_task(executor(), detail::run_main_task<T>(std::move(main), done),
                            [done](std::exception_ptr e) {
                              if (e) done->set_exception(std::move(e));
                            });
    done.reset();  // the task and its end hold the promise; if both go unfinished it breaks
    return result.get();
  }

  // Aborts every task still alive, waits up to the shutdown grace for them to end, then stops
  // the worker threads. Tasks that did not end in time are destroyed with the runtime. Returns
  // true when every task ended within the grace (also on a second call, which does nothing).
  bool shutdown();

 private:
  std::chrono::milliseconds shutdown_grace_;
  boost::asio::io_context context_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
};

}  // namespace tavrel::runtime
