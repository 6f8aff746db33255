// Rule filter expressions: evaluating a typical rule against one event, including the fresh
// variables context each evaluation builds, and compiling that rule once.
#include <benchmark/benchmark.h>

#include <string>

#include "filter/evaluator.hpp"
#include "filter/expression.hpp"
#include "filter/filter_context.hpp"

namespace {

// The sample event from typical_event meets every clause of this rule: kind 9, content containing
// "deploy" and not ending in "[skip]", well under 4000 characters, and timestamp 1765700000 after
// 1700000000.
constexpr const char* kTypicalRule =
    "kind == 9 && (str_contains(content, \"deploy\") || str_starts_with(content, \"!ops\")) && "
    "!str_ends_with(content, \"[skip]\") && str_len(content) < 4000 && timestamp > 1700000000";

tavrel::filter::FilterContext typical_event() {
  tavrel::filter::FilterContext event;
  event.content =
      "Could you deploy the staging build once the migration has finished? The release notes "
      "are in the channel canvas; ping me when it is done.";
  event.author = std::string(64, 'a');
  event.channel_id = "0f8e1c2a-3b4d-4e5f-8a9b-0c1d2e3f4a5b";
  event.timestamp = 1765700000;
  event.kind = 9;
  return event;
}

void BM_FilterEvaluateTypicalRule(benchmark::State& state) {
  // The rule is compiled once, outside the timed loop, so that only evaluation is measured; a rule
  // that fails to compile skips the benchmark.
  auto compiled = tavrel::filter::compile(kTypicalRule);
  if (!compiled) {
    state.SkipWithError("the rule does not parse");
    return;
  }
  const auto event = typical_event();
  for (auto _ : state) {
    // The variables context is rebuilt from the event on every pass, so its cost is counted in
    // each evaluation.
    auto context = tavrel::filter::build_eval_context(event);
    auto verdict = tavrel::filter::evaluate_bool(**compiled, context);
    benchmark::DoNotOptimize(verdict);
  }
}
BENCHMARK(BM_FilterEvaluateTypicalRule);

void BM_FilterCompileTypicalRule(benchmark::State& state) {
  for (auto _ : state) {
    // Each pass compiles the rule again from text.
    auto compiled = tavrel::filter::compile(kTypicalRule);
    benchmark::DoNotOptimize(compiled);
  }
}
BENCHMARK(BM_FilterCompileTypicalRule);

}  // namespace
