#include "subcommands/interrupt.hpp"

#include <signal.h>

#include <boost/asio/this_coro.hpp>

#include "runtime/signal.hpp"
#include "runtime/until_signal.hpp"

namespace tavrel {

runtime::awaitable<int> run_interruptible(AgentSlot* slot, runtime::awaitable<int> body,
                                          std::chrono::nanoseconds exit_wait) {
  auto ex = co_await boost::asio::this_coro::executor;
  // Watching starts before the body starts the adapter, so no signal falls between the two.
  runtime::SignalWatcher signals(ex, {SIGINT, SIGTERM, SIGHUP});
  auto ran = co_await runtime::run_until_signal(
      std::move(body), signals, std::chrono::duration_cast<runtime::Clock::duration>(exit_wait));
  if (!ran.signal) co_return ran.value.value_or(1);
  // The body stopped at the wait it was in; what it left in the slot is ended here.
  if (*slot) co_await (*slot)->shutdown();
  co_return 128 + *ran.signal;
}

}  // namespace tavrel
