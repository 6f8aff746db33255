/*
 * Forwards each handle call to its RunFeed, and answers nothing, false or none once the handle was
 * moved from. Giving up a handle, by destruction or by move-assignment over it, ends its run with
 * dropped_run_ending.
 */
#include "run_emitter/run_progress_handle.hpp"

#include <utility>

namespace tavrel::run_emitter {

FinishRequest dropped_run_ending() {
  return FinishRequest{std::nullopt, true, OutcomeStatus::kStopped, OutcomeReason::kCrash};
}

RunProgressHandle& RunProgressHandle::operator=(RunProgressHandle&& other) noexcept {
  // Self-assignment is skipped; otherwise this handle's own run is ended before the other's run is
  // taken over.
  if (this != &other) {
    finish_dropped();
    run_ = std::move(other.run_);
  }
  return *this;
}

RunProgressHandle::~RunProgressHandle() { finish_dropped(); }

void RunProgressHandle::finish_dropped() {
  // This has no effect on a run already finished, because only a run's first finish_in counts; the
  // reset then leaves this handle empty.
  if (run_) run_->finish_in(dropped_run_ending(), std::nullopt);
  run_.reset();
}

void RunProgressHandle::session_update(const nlohmann::json& update) const {
  if (run_) run_->session_update(update);
}

void RunProgressHandle::record_usage(std::optional<std::uint64_t> input_tokens,
                                     std::optional<std::uint64_t> output_tokens,
                                     std::optional<double> cost) const {
  if (run_) run_->record_usage(input_tokens, output_tokens, cost);
}

void RunProgressHandle::finish_in(const FinishRequest& request,
                                  std::optional<std::string> session_id) const {
  if (run_) run_->finish_in(request, std::move(session_id));
}

std::optional<FinishRequest> RunProgressHandle::recorded_outcome() const {
  return run_ ? run_->recorded_outcome() : std::nullopt;
}

bool RunProgressHandle::has_unstarted_plan_items() const {
  return run_ && run_->has_unstarted_plan_items();
}

bool RunProgressHandle::park(std::chrono::steady_clock::time_point now) const {
  return run_ && run_->park(now);
}

}  // namespace tavrel::run_emitter
