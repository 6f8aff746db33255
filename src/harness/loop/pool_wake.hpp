// The lazy pool's wake-up as the main loop runs it: the check at the head of every iteration
// that starts a wake task once queued work could be dispatched, the wake task itself (every slot
// started as the eager start does), and the handling of its result and of its failure. The
// lifecycle (pool_lifecycle.hpp) decides which attempt may run and refuses stale results.
//
// Owned by the main loop's task: the lifecycle and `LazyWake` (the result channel and the wake
// task set, which the stop gives its own grace period) live in the harness, and only that task
// touches them. The wake task shares
// nothing with the loop but the sending end of the result channel (capacity 1: one wake runs
// at a time) and a receiver of the shutdown signal.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/expected.hpp"
#include "harness/slots/agent_start.hpp"
#include "harness/startup/shutdown_signal.hpp"
#include "pool/agents/agent_pool.hpp"
#include "runtime/channel.hpp"
#include "runtime/task_set.hpp"
#include "runtime/time.hpp"

namespace tavrel {

struct Harness;

inline constexpr std::size_t kWakeResultCapacity = 1;

// What a wake task hands back: its attempt and the started pool or the failure text.
struct WakeResult {
  std::uint32_t attempt = 1;
  expected<pool::AgentPool, std::string> pool;
};

// Starts the pool for a wake; `initialize_agent_pool` in the program, a stand-in in tests.
using PoolStarter = std::function<runtime::awaitable<expected<pool::AgentPool, std::string>>(
    PoolStartup, ShutdownReceiver)>;

struct LazyWake {
  LazyWake() : LazyWake(runtime::channel<WakeResult>(kWakeResultCapacity)) {}
  explicit LazyWake(std::pair<runtime::Sender<WakeResult>, runtime::Receiver<WakeResult>> channel)
      : result_tx(std::move(channel.first)), result_rx(std::move(channel.second)) {}

  runtime::Sender<WakeResult> result_tx;
  runtime::Receiver<WakeResult> result_rx;
  runtime::TaskSet<void> tasks;
  // Set at this iteration's check: the pool is not ready and queued work could be dispatched.
  bool work_waiting = false;
  // The wait until the failed lifecycle's retry time, armed while work is waiting.
  std::optional<runtime::Deadline> retry;
};

// The check at the head of an iteration (lazy pool not ready only): sets the work-waiting mark
// and, when work waits and the lifecycle allows it at `now`, moves the lifecycle to waking,
// emits "waking" and starts the wake task into `wake.tasks`.
void check_lazy_wake(runtime::Executor ex, Harness& harness, LazyWake& wake,
                     const PoolStarter& start, runtime::Clock::time_point now);

// A wake task's result. True when the pool is now the loop's (the dispatch step follows).
bool on_wake_result(Harness& harness, WakeResult result, runtime::Clock::time_point now);

// A wake task that ended: a failure (panic or abort) while waking fails the waking attempt with
// "pool wake task failed: {}"; a task that ended normally sent its result and needs nothing.
void on_wake_task_end(Harness& harness, const runtime::TaskEnd<void>& end,
                      runtime::Clock::time_point now);

}  // namespace tavrel
