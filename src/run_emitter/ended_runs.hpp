// The runs that ended most recently: what a later turn needs to recognise a run whose trigger
// it serves again, or that it continues in the same conversation and agent session, and the
// final tags a failure notice for a batch carries.
//
// One list per process (`EndedRuns::process_wide`), oldest first, at most `kMaxEndedRuns`
// entries, behind its own lock; searches go newest first. Never taken while a run's tracker is
// locked. In memory only.
#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/uuid.hpp"
#include "nostr/event.hpp"
#include "queue/batch.hpp"
#include "run_emitter/run_progress_handle.hpp"

namespace tavrel::run_emitter {

inline constexpr std::size_t kMaxEndedRuns = 64;

struct EndedRun {
  std::string run_id;
  std::vector<std::string> trigger_ids;
  std::vector<std::string> authors;
  std::optional<std::string> session;
  std::optional<std::string> resumes;
  std::optional<std::string> root;
  std::optional<std::string> final_post;
  base::Uuid channel;
  bool is_dm = false;
  bool resumable = false;
  OutcomeStatus status = OutcomeStatus::kStopped;
  std::optional<OutcomeReason> reason;

  // Whether a message with this thread root sits in the run's conversation: the run's own
  // thread, or for a run outside a thread a reply to its trigger or final post (or, with no
  // root, a top-level message of the same direct-message channel).
  bool has_in_its_thread(const std::optional<std::string>& root) const;
};

// What a run that asks for its session-resumption looks like.
struct ResumeQuery {
  base::Uuid channel;
  std::optional<std::string> root;
  std::vector<std::string> authors;
  std::string session;
};

class EndedRuns {
 public:
  static EndedRuns& process_wide();

  // Appends the run; the oldest entry goes when the list is full.
  void record(EndedRun run);
  // A copy of the newest run with one of the ids among its triggers; none for no ids.
  std::optional<EndedRun> ended_run_for(const std::vector<std::string>& trigger_ids) const;
  // The id of the run a new run of this conversation and session continues: the newest run of
  // the channel and thread whose authors include every author of the query, when it stopped,
  // resumable, under the same session and no other run continues it yet.
  std::optional<std::string> resumable_for(const ResumeQuery& query) const;
  std::size_t size() const;
  void clear();

 private:
  mutable std::mutex mutex_;
  std::deque<EndedRun> runs_;
};

// The ids of the batch's events followed by those of its interrupted events.
std::vector<std::string> batch_event_ids(const queue::FlushBatch& batch);

// The final tags of the run that ended for one of the batch's events (for a failure notice);
// empty when there is none.
std::vector<nostr::Tag> failure_notice_run_tags(const queue::FlushBatch& batch);

}  // namespace tavrel::run_emitter
