/*
 * Keeps a turn visible to observers while it runs. `LivenessGuard::start` spawns
 * `run_turn_liveness` and keeps both the task's abort handle and the `LivenessState` it shares
 * with the task. Each tick, the task reads `ended` and the session id under that state's lock. The
 * guard's destructor sets `ended` under the same lock before aborting the task, so a tick already
 * waiting for the lock returns instead of emitting once more.
 */
#include "pool/agents/liveness.hpp"

#include <utility>

#include "runtime/time.hpp"

namespace tavrel::pool {

runtime::awaitable<void> run_turn_liveness(std::optional<observer::ObserverHandle> observer,
                                           std::optional<std::size_t> agent_index,
                                           observer::ObserverContext context,
                                           std::chrono::nanoseconds period,
                                           std::shared_ptr<LivenessState> state) {
  // A negative period takes this idle path as well as zero.
  if (!observer || period <= std::chrono::nanoseconds::zero()) {
    for (;;) co_await runtime::sleep(std::chrono::hours(24));  // until the guard aborts it
  }
  auto interval = runtime::Interval::immediate(period, runtime::MissedTick::kDelay);
  co_await interval.tick();  // the first tick completes at once and emits nothing
  for (;;) {
    co_await interval.tick();
    {
      auto data = state->lock();
      // Checked under the same lock the guard's destructor uses, so no record is emitted after
      // `ended` is set.
      if (data->ended) co_return;
      // Copied on every tick, so a session set through `set_session_id` after the turn started
      // reaches the records that follow.
      context.session_id = data->session_id;
      observer->emit("turn_liveness", agent_index, context, nlohmann::json::object());
    }
  }
}

LivenessGuard LivenessGuard::start(runtime::Executor ex,
                                   std::optional<observer::ObserverHandle> observer,
                                   std::optional<std::size_t> agent_index,
                                   observer::ObserverContext context,
                                   std::chrono::nanoseconds period) {
  auto state = std::make_shared<LivenessState>();
  auto task = runtime::spawn(std::move(ex), run_turn_liveness(std::move(observer), agent_index,
                                                              std::move(context), period, state));
  return LivenessGuard(task.abort_handle(), std::move(state));
}

LivenessGuard::LivenessGuard(LivenessGuard&& other) noexcept
    : task_(std::move(other.task_)), state_(std::move(other.state_)) {
  // Emptying the source's state makes its destructor return early, so it cannot abort the task the
  // new guard now owns.
  other.state_.reset();
}

LivenessGuard::~LivenessGuard() {
  if (!state_) return;
  state_->lock()->ended = true;
  task_.abort();
}

void LivenessGuard::set_session_id(std::string session_id) {
  if (state_) state_->lock()->session_id = std::move(session_id);
}

}  // namespace tavrel::pool
