// Run tracker: ordinary tool-call session updates (a call, an in-progress update, a completed
// update, cycling through calls) fed to one tracker, in updates per second: with the step labels
// the tracker uses, and with a fixed labeller for the tracker's own cost.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "run_progress/run_tracker.hpp"

namespace {

using namespace tavrel::run_progress;
using nlohmann::json;

// This labeller ignores all four arguments and returns the same label, so labelling costs almost
// nothing and the benchmark shows the tracker's own work.
ToolLabel fixed_label(std::string_view, std::optional<std::string_view>, const json&,
                      std::optional<std::string_view>) {
  return {"Reading a file", std::string("main.cpp"), StepKind::Read};
}

// Each call gives three updates in order: a pending tool_call, an in_progress update and a
// completed update with text content. For 1000 calls that makes 3000 updates, with ids from
// "toolu_0" to "toolu_999".
std::vector<json> tool_call_updates(int calls) {
  std::vector<json> updates;
  for (int i = 0; i < calls; ++i) {
    const std::string id = "toolu_" + std::to_string(i);
    updates.push_back({{"sessionUpdate", "tool_call"},
                       {"toolCallId", id},
                       {"title", "Read src/main.cpp"},
                       {"kind", "read"},
                       {"status", "pending"},
                       {"locations", json::array({{{"path", "/repo/src/main.cpp"}}})},
                       {"rawInput", {{"file_path", "/repo/src/main.cpp"}}}});
    updates.push_back({{"sessionUpdate", "tool_call_update"}, {"toolCallId", id}, {"status", "in_progress"}});
    updates.push_back({{"sessionUpdate", "tool_call_update"},
                       {"toolCallId", id},
                       {"status", "completed"},
                       {"content", json::array({{{"type", "content"},
                                                 {"content", {{"type", "text"}, {"text", "int main() {}"}}}}})}});
  }
  return updates;
}

void feed_updates(benchmark::State& state, ToolLabeler labeler) {
  const std::vector<json> updates = tool_call_updates(1000);
  const Time t0 = Time(std::chrono::seconds(1'700'000'000));
  // One tracker is built and started before the timed loop and is never reset, so later iterations
  // feed the same call ids to a tracker that has already seen them.
  RunTracker tracker(TrackerSeed{"run-1", "bench"}, t0, std::move(labeler));
  tracker.start(t0);
  std::int64_t fed = 0;
  for (auto _ : state) {
    for (const json& update : updates) {
      // Each update's time is t0 plus one millisecond per update fed so far, so times keep rising
      // across iterations; the second iteration's first update, for example, gets t0 + 3000 ms.
      tracker.session_update(update, t0 + std::chrono::milliseconds(fed++));
    }
  }
  // Items are the updates fed, 3000 per iteration.
  state.SetItemsProcessed(fed);
}

void BM_TrackerToolCallUpdates(benchmark::State& state) {
  // label_tool_call is the real step labeller, so this figure includes the cost of labelling.
  feed_updates(state, tavrel::run_labels::label_tool_call);
}
BENCHMARK(BM_TrackerToolCallUpdates);

void BM_TrackerToolCallUpdatesFixedLabel(benchmark::State& state) { feed_updates(state, fixed_label); }
BENCHMARK(BM_TrackerToolCallUpdatesFixedLabel);

}  // namespace
