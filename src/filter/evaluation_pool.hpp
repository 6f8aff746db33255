// The evaluation pool of rule filter expressions: each evaluation runs on the runtime's
// blocking-thread pool, in one of a few process-wide slots, under a start limit and a run limit,
// so that a slow or runaway expression can neither stall its caller for long nor pile up
// threads.
//
// Contract:
// - `Evaluator::evaluate` runs on the caller's task and returns true, false or a `FilterError`;
//   it never throws on input. It waits at most the start limit for a slot and a thread, then at
//   most the run limit for the result.
// - An evaluation that outlives its run limit is reported as timed out but keeps running on its
//   thread and keeps its slot until it really ends; the evaluator counts such overruns. While
//   every slot is held by an overrun, evaluations fail at once ("could not start") instead of
//   waiting.
// - A worker that finds its caller gone when it finally starts evaluates nothing.
// - An `Evaluator` is a cheap handle: copies share the slots and the overrun count; any task on
//   any thread may evaluate through it. `process_evaluator()` is the one instance the harness
//   uses (4 slots, 100 ms to run, 5 s to start), created on first use.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/expected.hpp"
#include "filter/evaluator.hpp"
#include "filter/expression.hpp"
#include "filter/filter_context.hpp"
#include "runtime/runtime.hpp"

namespace tavrel::filter {

inline constexpr std::size_t kEvaluationSlots = 4;
inline constexpr auto kEvaluationRunLimit = std::chrono::milliseconds(100);
inline constexpr auto kEvaluationStartLimit = std::chrono::seconds(5);

// The failure of one evaluation.
struct FilterError {
  enum class Kind : std::uint8_t { kTooLong, kTimedOut, kCouldNotStart, kEvaluation };

  Kind kind = Kind::kEvaluation;
  std::size_t length = 0;  // kTooLong: the expression's bytes
  std::size_t max = 0;     // kTooLong: the limit
  std::string message;     // kEvaluation

  static FilterError too_long(std::size_t length, std::size_t max) {
    return {Kind::kTooLong, length, max, {}};
  }
  static FilterError timed_out() { return {Kind::kTimedOut, 0, 0, {}}; }
  static FilterError could_not_start() { return {Kind::kCouldNotStart, 0, 0, {}}; }
  static FilterError evaluation(std::string message) {
    return {Kind::kEvaluation, 0, 0, std::move(message)};
  }

  // "expression too long ({} bytes, max {})", "evaluation timed out", "filter evaluation could
  // not start in time", "evaluation error: {}"
  std::string to_string() const;
};

// Builds the variables context of one evaluation, or says why it cannot.
using ContextBuilder = std::function<expected<EvalContext, std::string>(const FilterContext&)>;

class Evaluator {
 public:
  // `builder` defaults to the rule filter's own context (`build_eval_context`).
  Evaluator(std::size_t slots, std::chrono::nanoseconds run_limit,
            std::chrono::nanoseconds start_limit, ContextBuilder builder = {});

  // Evaluates the compiled expression (or, when there is none, parses `text`) against the
  // context; the result must be a boolean. The returned awaitable owns everything it needs.
  runtime::awaitable<expected<bool, FilterError>> evaluate(
      std::string_view text, std::shared_ptr<const Expression> compiled,
      const FilterContext& context) const;

  // Evaluations that outlived their run limit and still hold their slot.
  std::size_t overruns() const;
  // Slots free at this moment.
  std::size_t free_slots() const;
  // Makes every later evaluation (and every one waiting for a slot) fail.
  void close();

  struct State;  // shared by the copies of an evaluator and its running workers

 private:
  std::shared_ptr<State> state_;
};

// The process-wide evaluator.
Evaluator& process_evaluator();

}  // namespace tavrel::filter
