// A run-progress run that records what its handle feeds it and answers the turn-end questions
// (recorded outcome, unstarted plan items, parking) as the test sets them.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "run_emitter/run_progress_handle.hpp"

namespace tavrel::test {

// A run that records what its handle feeds it and answers the hand-back's questions as set.
class RecordingRun : public run_emitter::RunFeed {
 public:
  struct Usage {
    std::optional<std::uint64_t> input, output;
    std::optional<double> cost;
  };

  void session_update(const nlohmann::json& update) override {
    std::lock_guard lock(mutex);
    updates.push_back(update);
  }
  void record_usage(std::optional<std::uint64_t> input, std::optional<std::uint64_t> output,
                    std::optional<double> cost) override {
    std::lock_guard lock(mutex);
    usage.push_back({input, output, cost});
  }
  void finish_in(const run_emitter::FinishRequest& request,
                 std::optional<std::string> session_id) override {
    std::lock_guard lock(mutex);
    finishes.emplace_back(request, std::move(session_id));
  }
  std::optional<run_emitter::FinishRequest> recorded_outcome() const override {
    std::lock_guard lock(mutex);
    return recorded;
  }
  bool has_unstarted_plan_items() const override {
    std::lock_guard lock(mutex);
    return unstarted_plan_items;
  }
  bool park(std::chrono::steady_clock::time_point) override {
    std::lock_guard lock(mutex);
    if (parks) ++parked;
    return parks;
  }

  mutable std::mutex mutex;
  // What the run answers the hand-back with.
  std::optional<run_emitter::FinishRequest> recorded;
  bool unstarted_plan_items = false;
  bool parks = false;
  int parked = 0;
  std::vector<nlohmann::json> updates;
  std::vector<Usage> usage;
  std::vector<std::pair<run_emitter::FinishRequest, std::optional<std::string>>> finishes;
};

}  // namespace tavrel::test
