/*
 * Keeps a bounded, mutex-guarded list of ended runs and searches it newest first. A search by
 * trigger id rebuilds a failure notice's final tags, and a search by channel, thread, authors and
 * session finds the run a new run continues.
 */
#include "run_emitter/ended_runs.hpp"

#include <algorithm>
#include <utility>

#include "run_emitter/run_tags.hpp"

namespace tavrel::run_emitter {
namespace {

bool contains(const std::vector<std::string>& list, const std::string& value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

}  // namespace

bool EndedRun::has_in_its_thread(const std::optional<std::string>& given) const {
  // A threaded run matches only the same root; a run outside a thread matches a top-level message
  // only in a direct-message channel.
  if (root) return given && *given == *root;
  if (!given) return is_dm;
  return contains(trigger_ids, *given) || (final_post && *final_post == *given);
}

EndedRuns& EndedRuns::process_wide() {
  static EndedRuns runs;
  return runs;
}

void EndedRuns::record(EndedRun run) {
  std::lock_guard lock(mutex_);
  while (runs_.size() >= kMaxEndedRuns) runs_.pop_front();
  runs_.push_back(std::move(run));
}

std::optional<EndedRun> EndedRuns::ended_run_for(const std::vector<std::string>& ids) const {
  if (ids.empty()) return std::nullopt;
  std::lock_guard lock(mutex_);
  for (auto it = runs_.rbegin(); it != runs_.rend(); ++it) {
    for (const auto& id : ids) {
      // Runs go newest first, so the newest run holding any of the ids wins.
      if (contains(it->trigger_ids, id)) return *it;
    }
  }
  return std::nullopt;
}

std::optional<std::string> EndedRuns::resumable_for(const ResumeQuery& query) const {
  std::lock_guard lock(mutex_);
  const auto found = std::find_if(runs_.rbegin(), runs_.rend(), [&](const EndedRun& run) {
    return run.channel == query.channel && run.has_in_its_thread(query.root) &&
           std::all_of(query.authors.begin(), query.authors.end(),
                       [&](const std::string& a) { return contains(run.authors, a); });
  });
  if (found == runs_.rend()) return std::nullopt;
  const EndedRun& run = *found;
  // Only the newest match is judged; when it fails these checks, no older match is tried.
  if (run.status != OutcomeStatus::kStopped || !run.resumable || run.session != query.session) {
    return std::nullopt;
  }
  // A continuation already pushed out of the list no longer counts, so the run becomes resumable
  // again.
  const bool taken = std::any_of(runs_.begin(), runs_.end(), [&](const EndedRun& other) {
    return other.resumes == run.run_id;
  });
  if (taken) return std::nullopt;
  return run.run_id;
}

std::size_t EndedRuns::size() const {
  std::lock_guard lock(mutex_);
  return runs_.size();
}

void EndedRuns::clear() {
  std::lock_guard lock(mutex_);
  runs_.clear();
}

std::vector<std::string> batch_event_ids(const queue::FlushBatch& batch) {
  std::vector<std::string> ids;
  for (const auto& e : batch.events) ids.push_back(e.event.id.to_hex());
  for (const auto& e : batch.interrupted) ids.push_back(e.event.id.to_hex());
  return ids;
}

std::vector<nostr::Tag> failure_notice_run_tags(const queue::FlushBatch& batch) {
  const auto run = EndedRuns::process_wide().ended_run_for(batch_event_ids(batch));
  if (!run) return {};
  // Only the first trigger id is passed on, and nothing when the run had no triggers.
  const RunIds ids{run->run_id,
                   run->trigger_ids.empty() ? std::nullopt
                                            : std::optional<std::string>(run->trigger_ids.front()),
                   run->resumes};
  return final_tags(ids, FinishRequest{std::nullopt, run->resumable, run->status, run->reason});
}

}  // namespace tavrel::run_emitter
