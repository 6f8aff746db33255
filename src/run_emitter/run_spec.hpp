// What a run starts from: who and what triggered it, where it sits in the channel, where its
// posts go and which earlier run it continues. Built from the dispatched batch when a turn
// begins; the run's emitter keeps it for the run's life. Pure apart from reading the
// process-wide restart-resume table and ended-runs list.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/uuid.hpp"
#include "queue/batch.hpp"
#include "resume.hpp"
#include "run_progress/records.hpp"

namespace tavrel::run_emitter {

struct RunSpec {
  std::string run_id;
  std::string request_text;                // the last event's content
  std::vector<std::string> trigger_ids;    // every batch event's id, in order
  std::vector<std::string> authors;        // their authors' keys, one per event
  std::optional<std::string> root;         // the last event's thread root
  std::optional<std::string> parent;       // the last event's thread parent
  run_progress::JournalThread thread;      // where the run's posts go
  std::optional<std::string> quote;        // the event a top-level post quotes
  std::optional<std::string> resumes;      // the earlier run this one continues
  base::Uuid channel;
  bool direct_or_scheduled = false;        // a direct message, or only the agent's own schedule
  bool coarse = false;                     // frames are published at the coarse detail level
  bool is_dm = false;
};

// The spec of a turn's run; none without a batch or for a batch without events. `resume_table`
// is the restart-resume table (none while it is not loaded).
std::optional<RunSpec> run_spec(const queue::FlushBatch* batch, const std::string& run_id,
                                const std::string& agent_key, bool is_dm, bool coarse,
                                const resume::ResumeTable* resume_table = resume::resume_table());

}  // namespace tavrel::run_emitter
