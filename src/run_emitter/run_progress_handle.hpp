// The run-progress handle of one prompt turn: the owning reference through which the harness
// feeds a run (the agent client passes every ACP session update and the turn's usage to it) and
// finally ends it.
//
// This is the handle's contract only, as the agent client and the turn runner rely on it; the
// run itself (its tracker under a lock, the emitter task it wakes, the ended-runs list) is the
// run-progress service's `RunFeed`, to be completed there. The handle is moved from owner to
// owner (the agent client while the turn runs, a parked-run entry while the run waits on a
// person) and never duplicated. Discarding a handle ends its run as stopped by a crash,
// resumable, without detail: `finish_in` with `dropped_run_ending()`. Only a run's first
// `finish_in` has any effect, so a run already ended is left as it was.
//
// Every operation may be called from any task and never fails towards the caller; a `RunFeed`
// locks internally and never waits.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "nostr/event.hpp"

namespace tavrel::run_emitter {

enum class OutcomeStatus { kCompleted, kPartial, kStopped, kFailed, kCancelled };
enum class OutcomeReason {
  kBudget,
  kTurnLimit,
  kTimeout,
  kCrash,
  kModelError,
  kNeedsInput,
  kCancelled,
  kLost
};

// How a run ends.
struct FinishRequest {
  std::optional<std::string> detail;  // a sentence for the outcome summary
  bool resumable = false;             // a later run may continue this one
  OutcomeStatus status = OutcomeStatus::kStopped;
  std::optional<OutcomeReason> reason;

  friend bool operator==(const FinishRequest&, const FinishRequest&) = default;
};

// The ending of a run whose handle was discarded unfinished: stopped, crash, resumable.
FinishRequest dropped_run_ending();

// What a turn's closing post reads of its run, taken under the run's lock.
struct RunRecordView {
  std::size_t plan_done = 0;   // plan items done
  std::size_t plan_to_do = 0;  // plan items still to do (state "next" or "in_progress")
  // The run's details as a notice words them ("Done so far: ...", "Still to do: ...", "Last
  // step: ...", links); empty when nothing is known.
  std::string notice_details;
};

// What a run does with what its handle feeds it; implemented by the run-progress service.
class RunFeed {
 public:
  virtual ~RunFeed() = default;
  // One ACP session update (the "update" of a "session/update" notification; null when missing).
  virtual void session_update(const nlohmann::json& update) = 0;
  // The turn's token counts and cost in US dollars, each possibly unknown.
  virtual void record_usage(std::optional<std::uint64_t> input_tokens,
                            std::optional<std::uint64_t> output_tokens,
                            std::optional<double> cost) = 0;
  // Ends the run once; later calls do nothing. `session_id` is the agent session the run ended
  // under, when known.
  virtual void finish_in(const FinishRequest& request, std::optional<std::string> session_id) = 0;
  // A snapshot of the run's plan and details.
  virtual RunRecordView record() const = 0;
  // Records the outcome the run will end with (a post's outcome carries no detail) and wakes
  // the run's emitter; `recorded_outcome` gives it back.
  virtual void set_outcome(const FinishRequest& outcome) = 0;
  // The run's post tags followed by ["run_outcome", status(, reason)] and, when resumable,
  // ["run_resumable", "1"].
  virtual std::vector<nostr::Tag> final_tags(const FinishRequest& outcome) const = 0;
  // Stores the id of the run's final post; only the first call counts.
  virtual void note_final_post(const std::string& event_id) = 0;
  // The outcome recorded for the run in advance (a stop notice records one), if any.
  virtual std::optional<FinishRequest> recorded_outcome() const = 0;
  // Whether any of the run's plan items is still in its first state ("next").
  virtual bool has_unstarted_plan_items() const = 0;
  // Parks the run when the agent ended its turn with a question open to a person (waiting for
  // input or approval); whether it did.
  virtual bool park(std::chrono::steady_clock::time_point now) = 0;
};

class RunProgressHandle {
 public:
  explicit RunProgressHandle(std::shared_ptr<RunFeed> run) : run_(std::move(run)) {}
  RunProgressHandle(RunProgressHandle&&) noexcept = default;
  RunProgressHandle& operator=(RunProgressHandle&& other) noexcept;
  RunProgressHandle(const RunProgressHandle&) = delete;
  RunProgressHandle& operator=(const RunProgressHandle&) = delete;
  // Ends a still-open run with `dropped_run_ending()`.
  ~RunProgressHandle();

  void session_update(const nlohmann::json& update) const;
  void record_usage(std::optional<std::uint64_t> input_tokens,
                    std::optional<std::uint64_t> output_tokens, std::optional<double> cost) const;
  void finish_in(const FinishRequest& request, std::optional<std::string> session_id) const;
  // The run's record; an empty record once the handle was moved from.
  RunRecordView record() const;
  void set_outcome(const FinishRequest& outcome) const;
  // No tags once the handle was moved from.
  std::vector<nostr::Tag> final_tags(const FinishRequest& outcome) const;
  void note_final_post(const std::string& event_id) const;
  // Nothing recorded, no unstarted plan item and no parking for a handle moved from.
  std::optional<FinishRequest> recorded_outcome() const;
  bool has_unstarted_plan_items() const;
  bool park(std::chrono::steady_clock::time_point now) const;
  // The run behind the handle; empty once moved from.
  const std::shared_ptr<RunFeed>& feed() const { return run_; }

 private:
  void finish_dropped();

  std::shared_ptr<RunFeed> run_;  // empty once moved from
};

}  // namespace tavrel::run_emitter
