// One run's shared record: the run's ids and place, its clock, its tracker behind a plain lock,
// the notifier that wakes its emitter, and the set-once cells of the run it continues and of its
// final post. The run's handle (through `RunFeed`), its emitter task and, while the run waits on
// a person, the parked-runs list share it; it is freed when the last of them lets go.
//
// Every operation locks the tracker only for in-memory work and wakes the emitter after letting
// go. `finish_in` ends the run once and records it in the ended-runs list after releasing the
// tracker, so the ended-runs lock is never taken under a tracker lock.
//
// Run clock: every time of the run is its wall-clock start plus the monotonic time elapsed since
// its monotonic start (`at`), so the times of one run are consistent.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/uuid.hpp"
#include "run_emitter/run_progress_handle.hpp"
#include "run_emitter/run_tags.hpp"
#include "run_progress/frame_budget.hpp"
#include "run_progress/run_tracker.hpp"
#include "runtime/semaphore.hpp"

namespace tavrel::acp {
class AcpClient;
}
namespace tavrel::keelbrook {
struct ContextScope;
}

namespace tavrel::run_emitter {

using SteadyNow = std::function<std::chrono::steady_clock::time_point()>;

// What a run is made of, besides its tracker.
struct RunPlace {
  std::string run_id;
  std::vector<std::string> trigger_ids;
  std::vector<std::string> authors;
  std::optional<std::string> root;
  base::Uuid channel;
  bool is_dm = false;
  bool journal_enabled = false;
};

class RunShared final : public RunFeed {
 public:
  RunShared(RunPlace place, std::chrono::steady_clock::time_point start,
            run_progress::Time started_at, run_progress::RunTracker tracker,
            std::optional<std::string> resumes, SteadyNow steady_now);

  const RunPlace& place() const { return place_; }
  std::chrono::steady_clock::time_point start() const { return start_; }
  run_progress::Time started_at() const { return started_at_; }
  // The run clock at the monotonic time `now`.
  run_progress::Time at(std::chrono::steady_clock::time_point now) const;
  run_progress::Time now() const { return at(steady_now_()); }
  std::chrono::steady_clock::time_point steady_now() const { return steady_now_(); }
  runtime::Notify& notifier() { return notify_; }
  std::optional<std::string> resumes() const;
  std::optional<std::string> final_post() const;
  // The run's id, first trigger and resumed run, as its tags name them.
  RunIds ids() const;

  // Runs `f` on the tracker under its lock (the emitter's passes and tests).
  template <class F>
  auto with_tracker(F&& f) {
    std::lock_guard lock(mutex_);
    return f(tracker_);
  }

  // The run continues the newest stopped, resumable run of the same conversation, authors and
  // agent session that no other run continues yet; nothing once `resumes` is set.
  void note_session(const std::string& session_id);
  // The project-context scope ids (each kept only when it is a plain identifier).
  void note_scope(const std::string& workspace_id, const std::string& project_id);

  // RunFeed.
  void session_update(const nlohmann::json& update) override;
  void record_usage(std::optional<std::uint64_t> input_tokens,
                    std::optional<std::uint64_t> output_tokens,
                    std::optional<double> cost) override;
  void finish_in(const FinishRequest& request, std::optional<std::string> session_id) override;
  RunRecordView record() const override;
  void set_outcome(const FinishRequest& outcome) override;
  std::vector<nostr::Tag> final_tags(const FinishRequest& outcome) const override;
  void note_final_post(const std::string& event_id) override;
  std::optional<FinishRequest> recorded_outcome() const override;
  bool has_unstarted_plan_items() const override;
  bool park(std::chrono::steady_clock::time_point now) override;

 private:
  const RunPlace place_;
  const std::chrono::steady_clock::time_point start_;
  const run_progress::Time started_at_;
  SteadyNow steady_now_;
  mutable std::mutex mutex_;  // the tracker lock
  run_progress::RunTracker tracker_;
  std::optional<FinishRequest> pending_outcome_;
  runtime::Notify notify_;
  mutable std::mutex cells_mutex_;  // the set-once cells
  std::optional<std::string> resumes_;
  std::optional<std::string> final_post_;
};

// The run behind a handle; null for a handle moved from or a run of another kind.
std::shared_ptr<RunShared> shared_run(const RunProgressHandle& handle);

// The handle attached to the agent client, if any, as its run.
std::shared_ptr<RunShared> attached_run(const acp::AcpClient& client);

// `RunShared::note_session` for the run attached to the client; nothing without one.
void note_session(const acp::AcpClient& client, const std::string& session_id);

// The run attached to the client takes the scope's workspace and project ids; nothing without a
// run or a scope. The turn runner passes the preflight's scope, else the one the agent's session
// state remembers for the channel.
void note_keelbrook_scope(const acp::AcpClient& client,
                          const std::optional<keelbrook::ContextScope>& scope);

}  // namespace tavrel::run_emitter
