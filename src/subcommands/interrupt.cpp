#include "subcommands/interrupt.hpp"

#include <signal.h>

#include <boost/asio/this_coro.hpp>
#include <exception>

#include "runtime/select.hpp"
#include "runtime/signal.hpp"
#include "runtime/task.hpp"
#include "runtime/time.hpp"

namespace tavrel {

runtime::awaitable<int> run_interruptible(AgentSlot* slot, runtime::awaitable<int> body,
                                          std::chrono::nanoseconds exit_wait) {
  auto ex = co_await boost::asio::this_coro::executor;
  // Watching starts before the body starts the adapter, so no signal falls between the two.
  runtime::SignalWatcher signals(ex, {SIGINT, SIGTERM, SIGHUP});
  auto task = runtime::spawn(ex, std::move(body));

  runtime::Select select(runtime::SelectOrder::kPriority);
  auto ended = select.add(task);
  auto signal = select.add(signals);
  const std::size_t fired = co_await select.wait();
  if (fired == ended) {
    auto outcome = select.take(ended);
    if (outcome.failed()) std::rethrow_exception(outcome.exception);
    co_return outcome.value.value_or(1);
  }

  const int number = select.take(signal);
  task.abort();
  // The body stops at the wait it is in; what it leaves in the slot is ended here.
  auto stopped = task.join();
  (void)co_await runtime::with_timeout(exit_wait, std::move(stopped));
  if (*slot) co_await (*slot)->shutdown();
  co_return 128 + number;
}

}  // namespace tavrel
