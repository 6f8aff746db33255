/*
 * Turns run-progress records into nlohmann::ordered_json trees, which keep members in insertion
 * order, so the order of assignments in each function is the order written out. Per-record
 * builders are shared by the envelope and snapshot writers. frame_json nests one envelope and one
 * snapshot, journal_json extends a snapshot object with journal members, and the write_ functions
 * dump the trees compactly through base::dump_compact. Optional members go through put, which
 * writes nothing for an absent value.
 */
#include "run_progress/frame_json.hpp"

#include "base/json.hpp"

namespace tavrel::run_progress {
namespace {

using nlohmann::ordered_json;

template <typename T>
void put(ordered_json& out, const char* name, const std::optional<T>& value) {
  // An absent value leaves the member out instead of writing null. Members that must appear as
  // null are set explicitly by the callers.
  if (value) out[name] = *value;
}

ordered_json link_json(const Link& link) {
  ordered_json out = ordered_json::object();
  out["kind"] = wire_name(link.kind);
  out["url"] = link.url;
  put(out, "label", link.label);
  return out;
}

void put_links(ordered_json& out, const char* name, const std::optional<std::vector<Link>>& links) {
  if (!links) return;
  ordered_json list = ordered_json::array();
  for (const Link& link : *links) list.push_back(link_json(link));
  // A present but empty list is written as []. keep_first in the fitting code removes the lists it
  // empties, so those lists vanish instead of being written as [].
  out[name] = std::move(list);
}

ordered_json plan_json(const std::vector<PlanItem>& plan) {
  ordered_json list = ordered_json::array();
  for (const PlanItem& item : plan) {
    ordered_json out = ordered_json::object();
    // Every plan item is written with id, title and state, in that order.
    out["id"] = item.id;
    out["title"] = item.title;
    out["state"] = wire_name(item.state);
    list.push_back(std::move(out));
  }
  return list;
}

ordered_json step_json(const Step& step) {
  ordered_json out = ordered_json::object();
  out["id"] = step.id;
  out["label"] = step.label;
  // Shared by the envelope's step and the snapshot's current step. The snapshot appends started_at
  // after these members.
  put(out, "detail", step.detail);
  out["kind"] = wire_name(step.kind);
  out["status"] = wire_name(step.status);
  put(out, "plan_item_id", step.plan_item_id);
  put(out, "duration_ms", step.duration_ms);
  return out;
}

ordered_json recent_json(const RecentStep& step) {
  ordered_json out = ordered_json::object();
  out["label"] = step.label;
  put(out, "detail", step.detail);
  out["kind"] = wire_name(step.kind);
  out["status"] = wire_name(step.status);
  // Recent steps carry no id, and their time goes through time_text like every other time.
  out["at"] = time_text(step.at);
  put(out, "duration_ms", step.duration_ms);
  return out;
}

ordered_json milestone_json(const Milestone& milestone) {
  ordered_json out = ordered_json::object();
  out["text"] = milestone.text;
  put_links(out, "links", milestone.links);
  return out;
}

ordered_json progress_json(const Progress& progress) {
  ordered_json out = ordered_json::object();
  // The percent is written as an unsigned number. A progress record with neither member becomes
  // {}.
  if (progress.percent) out["percent"] = static_cast<unsigned>(*progress.percent);
  put(out, "remaining", progress.remaining);
  return out;
}

ordered_json waiting_json(const Waiting& waiting) {
  ordered_json out = ordered_json::object();
  out["on"] = wire_name(waiting.on);
  put(out, "question", waiting.question);
  return out;
}

ordered_json stall_json(const Stall& stall) {
  ordered_json out = ordered_json::object();
  out["since"] = time_text(stall.since);
  out["last_step_label"] = stall.last_step_label;
  out["action"] = wire_name(stall.action);
  return out;
}

ordered_json outcome_json(const Outcome& outcome) {
  ordered_json out = ordered_json::object();
  out["status"] = wire_name(outcome.status);
  if (outcome.reason) out["reason"] = wire_name(*outcome.reason);
  out["summary"] = outcome.summary;
  put_links(out, "links", outcome.links);
  put(out, "checks", outcome.checks);
  put(out, "remaining", outcome.remaining);
  // resumable is always written, even when false.
  out["resumable"] = outcome.resumable;
  return out;
}

ordered_json usage_json(const Usage& usage) {
  ordered_json out = ordered_json::object();
  // Counts, tokens and elapsed time are always written; only cost_usd may be left out.
  out["rounds"] = usage.rounds;
  out["tool_calls"] = usage.tool_calls;
  out["input_tokens"] = usage.input_tokens;
  out["output_tokens"] = usage.output_tokens;
  put(out, "cost_usd", usage.cost_usd);
  out["elapsed_ms"] = usage.elapsed_ms;
  return out;
}

ordered_json scope_json(const Scope& scope) {
  ordered_json out = ordered_json::object();
  put(out, "workspace_id", scope.workspace_id);
  put(out, "project_id", scope.project_id);
  put(out, "plan_id", scope.plan_id);
  put(out, "loop_id", scope.loop_id);
  put(out, "step_id", scope.step_id);
  put(out, "ticket_id", scope.ticket_id);
  put(out, "group_id", scope.group_id);
  // The tavrel block appears only when present, and thread_root_id is its one optional member.
  if (scope.tavrel) {
    ordered_json tavrel = ordered_json::object();
    tavrel["relay"] = scope.tavrel->relay;
    tavrel["channel_id"] = scope.tavrel->channel_id;
    put(tavrel, "thread_root_id", scope.tavrel->thread_root_id);
    tavrel["trigger_event_id"] = scope.tavrel->trigger_event_id;
    out["tavrel"] = std::move(tavrel);
  }
  return out;
}

ordered_json agent_json(const AgentRef& agent) {
  ordered_json out = ordered_json::object();
  out["id"] = agent.id;
  out["name"] = agent.name;
  out["runtime"] = wire_name(agent.runtime);
  put(out, "client", agent.client);
  return out;
}

}  // namespace

// Always three fractional digits and a "Z" offset, so a time of 09:05:07.1 UTC ends in
// "09:05:07.100Z" and every time has the same length.
std::string time_text(Time t) { return base::rfc3339_utc_fixed(t, 3, base::Rfc3339Offset::kZ); }

ordered_json envelope_json(const Envelope& e) {
  ordered_json out = ordered_json::object();
  // The envelope writes the kSchema constant, while frame_json writes the frame record's own
  // schema value.
  out["schema"] = kSchema;
  out["event_id"] = e.event_id;
  out["run_id"] = e.run_id;
  out["seq"] = e.seq;
  out["at"] = time_text(e.at);
  out["type"] = wire_name(e.type);
  out["state"] = wire_name(e.state);
  ordered_json actor = ordered_json::object();
  actor["kind"] = wire_name(e.actor.kind);
  actor["id"] = e.actor.id;
  out["actor"] = std::move(actor);
  out["agent"] = agent_json(e.agent);
  out["scope"] = scope_json(e.scope);
  // From here on every member is conditional and appears only when the envelope carries it.
  put(out, "resumes", e.resumes);
  put(out, "title", e.title);
  put(out, "heartbeat_s", e.heartbeat_s);
  if (e.plan) out["plan"] = plan_json(*e.plan);
  put(out, "ack", e.ack);
  if (e.step) out["step"] = step_json(*e.step);
  if (e.milestone) out["milestone"] = milestone_json(*e.milestone);
  if (e.progress) out["progress"] = progress_json(*e.progress);
  if (e.waiting) out["waiting"] = waiting_json(*e.waiting);
  if (e.stall) out["stall"] = stall_json(*e.stall);
  if (e.outcome) out["outcome"] = outcome_json(*e.outcome);
  if (e.usage) out["usage"] = usage_json(*e.usage);
  return out;
}

ordered_json snapshot_json(const Snapshot& s) {
  ordered_json out = ordered_json::object();
  out["run_id"] = s.run_id;
  out["state"] = wire_name(s.state);
  out["title"] = s.title;
  put(out, "ack", s.ack);
  out["started_at"] = time_text(s.started_at);
  out["updated_at"] = time_text(s.updated_at);
  out["heartbeat_interval_s"] = s.heartbeat_interval_s;
  // The snapshot's plan is always written, as [] when empty, unlike the envelope's optional plan.
  out["plan"] = plan_json(s.plan);
  if (s.step) {
    ordered_json step = step_json(s.step->step);
    step["started_at"] = time_text(s.step->started_at);
    out["step"] = std::move(step);
  } else {
    // With no current step the member is written as null rather than left out.
    out["step"] = nullptr;
  }
  // recent is always an array, possibly empty.
  ordered_json recent = ordered_json::array();
  for (const RecentStep& step : s.recent) recent.push_back(recent_json(step));
  out["recent"] = std::move(recent);
  if (s.waiting) out["waiting"] = waiting_json(*s.waiting);
  if (s.stall) out["stall"] = stall_json(*s.stall);
  if (s.outcome) out["outcome"] = outcome_json(*s.outcome);
  if (s.progress) out["progress"] = progress_json(*s.progress);
  ordered_json counts = ordered_json::object();
  counts["steps"] = s.counts.steps;
  counts["tool_calls"] = s.counts.tool_calls;
  counts["rounds"] = s.counts.rounds;
  out["counts"] = std::move(counts);
  out["detail_level"] = wire_name(s.detail_level);
  put(out, "resumes", s.resumes);
  return out;
}

ordered_json journal_json(const Journal& j) {
  // Built on the full snapshot object, so the journal's own members come after every snapshot
  // member.
  ordered_json out = snapshot_json(j.snapshot);
  out["agent"] = j.agent;
  out["channel_id"] = j.channel_id;
  out["trigger_event_ids"] = j.trigger_event_ids;
  ordered_json thread = ordered_json::object();
  // An absent thread root or parent is written as null, not omitted.
  thread["root"] = j.thread.root ? ordered_json(*j.thread.root) : ordered_json(nullptr);
  thread["parent"] = j.thread.parent ? ordered_json(*j.thread.parent) : ordered_json(nullptr);
  out["thread"] = std::move(thread);
  put(out, "quote", j.quote);
  out["pid"] = j.pid;
  return out;
}

ordered_json frame_json(const Frame& frame) {
  ordered_json out = ordered_json::object();
  // The frame's schema value is written first, then the event and the snapshot.
  out["schema"] = frame.schema;
  out["event"] = envelope_json(frame.event);
  out["snapshot"] = snapshot_json(frame.snapshot);
  return out;
}

std::string write_envelope(const Envelope& envelope) {
  return base::dump_compact(envelope_json(envelope));
}
std::string write_snapshot(const Snapshot& snapshot) {
  return base::dump_compact(snapshot_json(snapshot));
}
std::string write_journal(const Journal& journal) {
  return base::dump_compact(journal_json(journal));
}

}  // namespace tavrel::run_progress
