#include "filter/evaluation_pool.hpp"

#include <atomic>
#include <boost/asio/this_coro.hpp>
#include <utility>
#include <variant>

#include "runtime/blocking.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/select.hpp"
#include "runtime/semaphore.hpp"
#include "runtime/task.hpp"
#include "runtime/time.hpp"

namespace tavrel::filter {

std::string FilterError::to_string() const {
  switch (kind) {
    case Kind::kTooLong:
      return "expression too long (" + std::to_string(length) + " bytes, max " +
             std::to_string(max) + ")";
    case Kind::kTimedOut:
      return "evaluation timed out";
    case Kind::kCouldNotStart:
      return "filter evaluation could not start in time";
    case Kind::kEvaluation:
      return "evaluation error: " + message;
  }
  return "evaluation error: " + message;
}

struct Evaluator::State {
  ContextBuilder builder;
  std::size_t slots = 0;
  runtime::Semaphore gate;
  std::atomic<std::size_t> overruns{0};
  std::chrono::nanoseconds run_limit{};
  std::chrono::nanoseconds start_limit{};

  State(ContextBuilder b, std::size_t n, std::chrono::nanoseconds run,
        std::chrono::nanoseconds start)
      : builder(std::move(b)), slots(n), gate(n), run_limit(run), start_limit(start) {}
};

namespace {

enum SlotState : std::uint8_t { kRunning = 0, kFinished = 1, kAbandoned = 2 };

// One running evaluation's hold on the pool, owned by its worker: when the worker is done (or
// is dropped without running) the slot is marked finished, an overrun it was counted as is
// taken back, and the permit returns to the gate, in that order.
class Slot {
 public:
  Slot(std::shared_ptr<std::atomic<std::uint8_t>> state, std::shared_ptr<Evaluator::State> pool,
       runtime::SemaphorePermit permit)
      : state_(std::move(state)), pool_(std::move(pool)), permit_(std::move(permit)) {}
  Slot(Slot&&) noexcept = default;
  Slot& operator=(Slot&&) = delete;
  ~Slot() {
    if (!state_) return;
    if (state_->exchange(kFinished) == kAbandoned) pool_->overruns.fetch_sub(1);
    permit_ = runtime::SemaphorePermit();
  }

 private:
  std::shared_ptr<std::atomic<std::uint8_t>> state_;
  std::shared_ptr<Evaluator::State> pool_;
  runtime::SemaphorePermit permit_;
};

// What a worker hands back: the verdict, or that nobody was waiting when it started.
struct WorkerResult {
  bool skipped = false;
  expected<bool, std::string> verdict{false};
};

struct Work {
  std::string text;  // only read when there is no compiled expression
  std::shared_ptr<const Expression> compiled;
  EvalContext context;
  Slot slot;
  runtime::OneshotSender<std::monostate> started;
};

// The worker's side, on a blocking thread.
WorkerResult run(Work work) {
  Slot slot = std::move(work.slot);  // released before the result travels back
  if (!work.started.send(std::monostate{})) return WorkerResult{true, false};
  if (work.compiled) return WorkerResult{false, evaluate_bool(*work.compiled, work.context)};
  return WorkerResult{false, evaluate_text(work.text, work.context)};
}

runtime::awaitable<WorkerResult> run_on_blocking_pool(Work work) {
  auto body = [work = std::move(work)]() mutable { return run(std::move(work)); };
  auto blocking = runtime::spawn_blocking(std::move(body));
  co_return co_await std::move(blocking);
}

// The source's next item, or nothing once `deadline` has passed first. An item that is ready
// is taken even when the deadline has passed too.
template <class S>
runtime::awaitable<std::optional<runtime::poll_item_t<S>>> next_before(
    S& source, runtime::Clock::time_point deadline) {
  runtime::Deadline timer(deadline);
  runtime::Select select(runtime::SelectOrder::kPriority);
  auto item = select.add(source);
  select.add(timer);
  if (co_await select.wait() == item) co_return select.take(item);
  co_return std::nullopt;
}

runtime::awaitable<expected<bool, FilterError>> evaluate_in_slot(
    std::shared_ptr<Evaluator::State> pool, std::string text,
    std::shared_ptr<const Expression> compiled, expected<EvalContext, std::string> context) {
  if (!context) co_return unexpected(FilterError::evaluation(context.error()));
  const auto start_deadline = runtime::Clock::now() + pool->start_limit;
  // Every slot is held by an evaluation that ran past its limit: waiting would only stall.
  if (pool->overruns.load() >= pool->slots) co_return unexpected(FilterError::could_not_start());

  auto permit = co_await next_before(pool->gate, start_deadline);
  if (!permit) co_return unexpected(FilterError::could_not_start());
  if (!*permit) {
    co_return unexpected(FilterError::evaluation("filter evaluation slots are closed"));
  }

  auto slot_state = std::make_shared<std::atomic<std::uint8_t>>(kRunning);
  auto signal = runtime::oneshot<std::monostate>();
  auto started = std::move(signal.second);
  Work work{std::move(text), std::move(compiled), std::move(*context),
            Slot(slot_state, pool, std::move(**permit)), std::move(signal.first)};
  auto ex = co_await boost::asio::this_coro::executor;
  auto worker = runtime::spawn(ex, run_on_blocking_pool(std::move(work)));

  auto start = co_await next_before(started, start_deadline);
  if (!start) {
    started.close();  // the worker, when it runs, finds nobody waiting and stops
    co_return unexpected(FilterError::could_not_start());
  }
  if (!*start) {
    co_return unexpected(
        FilterError::evaluation("filter evaluation was dropped before it started"));
  }

  auto outcome = co_await next_before(worker, runtime::Clock::now() + pool->run_limit);
  if (!outcome) {
    // Counted before the slot is marked abandoned, and taken back when the worker finished in
    // the meantime: the count always equals the abandoned evaluations still running.
    pool->overruns.fetch_add(1);
    std::uint8_t expected_state = kRunning;
    if (!slot_state->compare_exchange_strong(expected_state, kAbandoned)) {
      pool->overruns.fetch_sub(1);
    }
    co_return unexpected(FilterError::timed_out());
  }
  if (outcome->failed()) {
    co_return unexpected(FilterError::evaluation("eval task panicked: " + outcome->failure));
  }
  if (!outcome->finished()) {
    co_return unexpected(FilterError::evaluation("eval task panicked: the task was aborted"));
  }
  WorkerResult& result = *outcome->value;
  if (result.skipped)
    co_return unexpected(FilterError::evaluation("filter evaluation was skipped"));
  if (!result.verdict) co_return unexpected(FilterError::evaluation(result.verdict.error()));
  co_return *result.verdict;
}

expected<EvalContext, std::string> default_builder(const FilterContext& context) {
  return build_eval_context(context);
}

}  // namespace

Evaluator::Evaluator(std::size_t slots, std::chrono::nanoseconds run_limit,
                     std::chrono::nanoseconds start_limit, ContextBuilder builder)
    : state_(std::make_shared<State>(builder ? std::move(builder) : ContextBuilder(default_builder),
                                     slots, run_limit, start_limit)) {}

runtime::awaitable<expected<bool, FilterError>> Evaluator::evaluate(
    std::string_view text, std::shared_ptr<const Expression> compiled,
    const FilterContext& context) const {
  // Everything borrowed is read or copied here, before the coroutine starts.
  auto variables = state_->builder(context);
  std::string owned_text = compiled ? std::string() : std::string(text);
  return evaluate_in_slot(state_, std::move(owned_text), std::move(compiled), std::move(variables));
}

std::size_t Evaluator::overruns() const { return state_->overruns.load(); }

std::size_t Evaluator::free_slots() const { return state_->gate.available_permits(); }

void Evaluator::close() { state_->gate.close(); }

Evaluator& process_evaluator() {
  static Evaluator evaluator(kEvaluationSlots, kEvaluationRunLimit, kEvaluationStartLimit);
  return evaluator;
}

}  // namespace tavrel::filter
