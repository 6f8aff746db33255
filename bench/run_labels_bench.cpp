// Step labels of shell command lines: labels per second over a corpus of a few thousand command
// lines of the kind coding agents run (bench/corpus/command_lines.jsonl, written by
// make_command_lines.py beside it), and one shell tool call labelled from its raw input.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "run_labels/shell_line.hpp"
#include "run_labels/step_label.hpp"

namespace {

std::vector<std::string> load_corpus() {
  std::vector<std::string> lines;
  std::ifstream in(std::filesystem::path(TAVREL_SOURCE_DIR) / "bench" / "corpus" / "command_lines.jsonl");
  for (std::string row; std::getline(in, row);) {
    auto value = tavrel::base::parse_json_strict(row);
    if (value && value->is_string()) lines.push_back(value->get<std::string>());
  }
  return lines;
}

void BM_LabelCommandCorpus(benchmark::State& state) {
  static const std::vector<std::string> corpus = load_corpus();
  if (corpus.empty()) {
    state.SkipWithError("the command-line corpus is missing");
    return;
  }
  std::size_t bytes = 0;
  for (const auto& line : corpus) bytes += line.size();
  for (auto _ : state) {
    for (const auto& line : corpus) {
      auto label = tavrel::run_labels::label_command(line);
      benchmark::DoNotOptimize(label);
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * corpus.size()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.counters["lines"] = static_cast<double>(corpus.size());
}
BENCHMARK(BM_LabelCommandCorpus)->Unit(benchmark::kMillisecond);

void BM_LabelShellToolCall(benchmark::State& state) {
  const nlohmann::json raw_input = {
      {"command", nlohmann::json::array({"bash", "-lc", "cd web && npm run test:unit 2>&1 | tail -40"})}};
  for (auto _ : state) {
    auto label = tavrel::run_labels::label_tool_call("Bash", "execute", raw_input, std::nullopt);
    benchmark::DoNotOptimize(label);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LabelShellToolCall);

}  // namespace
