#include "runtime/runtime.hpp"

#include <algorithm>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "runtime/blocking.hpp"
#include "runtime/task_control.hpp"
#include "runtime/task_registry.hpp"

namespace tavrel::runtime {

namespace asio = boost::asio;

Executor new_task_strand(const Executor& ex) {
  using IoExecutor = asio::io_context::executor_type;
  if (const auto* io = ex.target<IoExecutor>()) return asio::make_strand(*io);
  if (const auto* strand = ex.target<asio::strand<IoExecutor>>()) {
    return asio::make_strand(strand->get_inner_executor());
  }
  if (const auto* strand = ex.target<asio::strand<Executor>>()) {
    return new_task_strand(strand->get_inner_executor());
  }
  return asio::make_strand(ex);
}

namespace detail {

void start_main_task(const Executor& ex, awaitable<void> body,
                     std::function<void(std::exception_ptr)> on_end) {
  auto control = std::make_shared<TaskControl>(new_task_strand(ex));
  launch<void>(std::move(control), std::move(body),
               [on_end = std::move(on_end)](TaskOutcome<void> outcome, TaskControl& ended) {
                 ended.mark_ended();
                 if (outcome.failed()) {
                   on_end(outcome.exception);
                 } else if (outcome.aborted()) {
                   on_end(std::make_exception_ptr(boost::system::system_error(
                       boost::asio::error::operation_aborted)));
                 } else {
                   on_end(nullptr);
                 }
               });
}

}  // namespace detail

Runtime::Runtime() : Runtime(Options{}) {}

// The io_context is told that one thread runs it (concurrency hint 1), whatever the number of
// workers; it keeps its locks all the same. With a larger hint, Asio's scheduler wakes an idle
// worker whenever it starts a handler while anything else is queued, and the reactor's own turn
// counts: every input/output completion wakes a worker that mostly finds nothing to do and goes
// back to sleep, and those wake-ups, the lock they contend for and the thread the next read moves
// to cost more than the message itself (about five context switches per message passed between
// two tasks through a pipe). With hint 1, work made ready on a worker (a completion, the task it
// wakes) stays with the workers already awake, so one message's path stays on one thread; a
// sleeping worker is woken for work handed in from any other thread (the blocking pool, the
// standard-input reader, `spawn` or `abort` called from outside), and whichever worker is free
// next runs the reactor. A task that holds its worker for long therefore delays the others more
// than before: work that computes for long belongs on the blocking pool, as it always did.
Runtime::Runtime(Options options) : shutdown_grace_(options.shutdown_grace), context_(1) {
  asio::make_service<BlockingPool>(context_, options.blocking_threads);
  work_.emplace(context_.get_executor());
  std::size_t n = options.worker_threads;
  if (n == 0) n = std::max(2u, std::thread::hardware_concurrency());
  threads_.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    threads_.emplace_back([this] { context_.run(); });
  }
}

Runtime::~Runtime() { (void)shutdown(); }

Executor Runtime::executor() { return context_.get_executor(); }

bool Runtime::shutdown() {
  bool all_ended = true;
  if (!threads_.empty()) {
    all_ended =
        asio::use_service<detail::TaskRegistry>(context_).abort_all_and_wait(shutdown_grace_);
  }
  work_.reset();
  context_.stop();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  threads_.clear();
  return all_ended;
}

}  // namespace tavrel::runtime
