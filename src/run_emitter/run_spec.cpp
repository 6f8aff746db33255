/*
 * Derives a run's spec from a dispatched batch. The last event supplies the request text and the
 * thread position, and every event supplies one trigger id and one author. The resumed run is
 * looked up first in the restart-resume table, whose first matching entry settles the answer. Only
 * when that yields no run is the process-wide ended-runs list asked, and an ended run found there
 * is continued only when it neither completed nor finished partially. Whether the run is direct or
 * scheduled is decided over all events.
 */
#include "run_emitter/run_spec.hpp"

#include <algorithm>

#include "core/hosted_agent.hpp"
#include "queue/prompt_records.hpp"
#include "run_emitter/ended_runs.hpp"

namespace tavrel::run_emitter {
namespace {

// The first restart-resume entry of the batch's events, then of its interrupted events, decides.
std::optional<std::string> resumes_from_table(const queue::FlushBatch& batch,
                                              const resume::ResumeTable& table) {
  // Normal events are searched before interrupted ones, each list in order. The first event id
  // found in the table ends the search, and that entry's `resumes` is returned as it is.
  for (const auto* list : {&batch.events, &batch.interrupted}) {
    for (const auto& e : *list) {
      const auto found = table.find(e.event.id.to_hex());
      if (found != table.end()) return found->second.resumes;
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<RunSpec> run_spec(const queue::FlushBatch* batch, const std::string& run_id,
                                const std::string& agent_key, bool is_dm, bool coarse,
                                const resume::ResumeTable* resume_table) {
  // A batch with no normal events gets no spec, even when it has interrupted events.
  if (batch == nullptr || batch->events.empty()) return std::nullopt;
  // Only the last event supplies the request text, the thread tags and the id used for threading
  // and quoting.
  const nostr::Event& last = batch->events.back().event;
  const queue::ThreadTags thread = queue::parse_thread_tags(last);
  const std::string last_id = last.id.to_hex();

  RunSpec spec;
  spec.run_id = run_id;
  spec.request_text = last.content;
  // Trigger ids and authors stay index-aligned, with one entry per event and repeated authors
  // included.
  for (const auto& e : batch->events) {
    spec.trigger_ids.push_back(e.event.id.to_hex());
    spec.authors.push_back(e.event.pubkey.to_hex());
  }
  spec.root = thread.root;
  spec.parent = thread.parent;
  if (thread.root) {
    // Inside a thread, the second member is the last event's id for a direct message and the
    // thread root otherwise.
    spec.thread = {thread.root, is_dm ? last_id : *thread.root};
  } else if (!is_dm) {
    // A top-level message outside a DM quotes the last event; a top-level DM gets neither a thread
    // nor a quote.
    spec.quote = last_id;
  }
  if (resume_table != nullptr) spec.resumes = resumes_from_table(*batch, *resume_table);
  if (!spec.resumes) {
    const auto ended = EndedRuns::process_wide().ended_run_for(batch_event_ids(*batch));
    // A run that ended completed or partial is not continued; one with any other ended status is
    // continued by its run id.
    if (ended && ended->status != OutcomeStatus::kCompleted &&
        ended->status != OutcomeStatus::kPartial) {
      spec.resumes = ended->run_id;
    }
  }
  spec.channel = batch->channel;
  // A DM always counts; otherwise every event must be one of the agent's own scheduled tasks, as
  // judged with agent_key.
  spec.direct_or_scheduled =
      is_dm || std::all_of(batch->events.begin(), batch->events.end(), [&](const auto& e) {
        return core::hosted_agent::is_schedule_task(e.event, agent_key);
      });
  spec.coarse = coarse;
  spec.is_dm = is_dm;
  return spec;
}

}  // namespace tavrel::run_emitter
