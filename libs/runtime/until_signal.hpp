// A piece of work that a signal may cut short: `run_until_signal` runs the body as a task of its
// own and waits for whichever comes first, the task's end or a signal from the caller's watcher
// (`SignalWatcher` or `HeldSignalWatcher`, signal.hpp; made by the caller before the body starts,
// so that no signal falls between the two). The task's end wins when both are ready at once.
//
// On a signal the task is aborted (it stops at the wait it is in, and what its frame holds goes
// with it) and its end is awaited for at most `stop_wait`; a task still running then is left to
// end on its own. An exception escaping the body is rethrown to the caller.
#pragma once

#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <exception>
#include <optional>
#include <utility>

#include "runtime/join_handle.hpp"
#include "runtime/select.hpp"
#include "runtime/time.hpp"

namespace tavrel::runtime {

template <class T>
struct UntilSignal {
  // The body's value when it ended first (none if it was aborted from elsewhere).
  std::optional<T> value;
  // The signal that came first; the body was then stopped.
  std::optional<int> signal;
};

template <class T, class Watcher>
awaitable<UntilSignal<T>> run_until_signal(awaitable<T> body, Watcher& signals,
                                           Clock::duration stop_wait) {
  auto ex = co_await boost::asio::this_coro::executor;
  auto task = spawn(ex, std::move(body));
  Select select(SelectOrder::kPriority);
  auto ended = select.add(task);
  auto signalled = select.add(signals);
  if (co_await select.wait() == ended) {
    auto outcome = select.take(ended);
    if (outcome.failed()) std::rethrow_exception(outcome.exception);
    co_return UntilSignal<T>{std::move(outcome.value), std::nullopt};
  }
  const int number = select.take(signalled);
  task.abort();
  auto stopped = task.join();
  (void)co_await with_timeout(stop_wait, std::move(stopped));
  co_return UntilSignal<T>{std::nullopt, number};
}

}  // namespace tavrel::runtime
