/*
 * Turns an agent session's updates into the run model from which the tracker builds its frames and
 * journal. session_update routes each update by its sessionUpdate kind. Tool calls open steps
 * named by the injected labeler; calls to the progress tool feed the plan instead. Message and
 * thought chunks count as activity and end a stall. Steps reach the frame queue through
 * queue_step, either as the single pending draft, which a later one replaces, or as urgent drafts.
 * set_state guards every state change and marks the journal changed, and a run still Queued opens
 * no steps, so start must run first.
 */
#include "run_progress/run_tracker.hpp"

#include <utility>

#include "base/ascii.hpp"
#include "base/json_member.hpp"
#include "base/log.hpp"
#include "base/uuid.hpp"
#include "base/utf8.hpp"
#include "run_progress/text_cleaning.hpp"

namespace tavrel::run_progress {
namespace {

using nlohmann::json;

constexpr std::string_view kLogTarget = "run_progress";

// These are the states between which set_state refuses any direct move.
bool waiting_or_stalled(RunState state) {
  return state == RunState::WaitingInput || state == RunState::WaitingApproval ||
         state == RunState::Stalled;
}

using base::json_text_member;

// The "path" of the first element of the update's "locations" list, when it is a text.
std::optional<std::string_view> first_location(const json& update) {
  const auto locations = update.find("locations");
  if (locations == update.end() || !locations->is_array() || locations->empty()) {
    return std::nullopt;
  }
  const json& first = locations->front();
  if (!first.is_object()) return std::nullopt;
  const std::string* path = json_text_member(first, "path");
  return path ? std::optional<std::string_view>(*path) : std::nullopt;
}

// The progress tool: "update_plan", alone or as the last part of a prefixed tool name.
bool is_progress_tool(std::string_view title) {
  const std::string name = base::ascii_lowercase(base::trim_unicode_whitespace(title));
  return name == "update_plan" || (name.size() >= 13 && name.ends_with("__update_plan"));
}

std::string step_label_text(const std::string& label, const std::optional<std::string>& detail) {
  return detail ? label + " (" + *detail + ")" : label;
}

}  // namespace

// A span that runs backwards, with to before from, gives 0 rather than wrapping around as an
// unsigned value.
std::uint64_t elapsed_ms(Time from, Time to) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
  return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

// Copies the active step's fields into a published Step with the given status and duration.
Step ActiveStep::step(StepStatus status, std::optional<std::uint64_t> duration_ms) const {
  return Step{id, label, detail, kind, status, plan_item_id, duration_ms};
}

// Event ids default to fresh version-4 UUIDs. The title is cleaned to kTitleMaxChars, and a
// resumed run id passes through plain_id. The start, last-activity and last-event times all begin
// at construction; start resets the first two.
RunTracker::RunTracker(TrackerSeed seed, Time now, ToolLabeler labeler)
    : labeler_(std::move(labeler)), next_event_id_([] { return base::Uuid::v4().to_string(); }) {
  model_.run_id = std::move(seed.run_id);
  model_.title = clean_text(seed.title, kTitleMaxChars);
  model_.agent = std::move(seed.agent);
  model_.actor = Actor{ActorKind::Runtime, std::move(seed.actor_id)};
  model_.scope = std::move(seed.scope);
  if (seed.resumes) model_.resumes = plain_id(*seed.resumes);
  model_.quiet = seed.quiet;
  model_.started_at = now;
  model_.last_activity_at = now;
  model_.last_event_at = now;
}

// Returns true when the run is in next afterwards, including when it already was. Three moves are
// refused: any move out of a terminal state, Queued straight into waiting or stalled, and any move
// between two of WaitingInput, WaitingApproval and Stalled. For example, Stalled to WaitingInput
// is refused, while Stalled to Working is allowed.
bool RunTracker::set_state(RunState next) {
  const RunState current = model_.state;
  if (next == current) return true;
  const bool refused =
      is_terminal(current) ||
      (current == RunState::Queued && waiting_or_stalled(next)) ||
      (waiting_or_stalled(current) && waiting_or_stalled(next));
  if (refused) {
    LOG_DEBUG(kLogTarget, "refused an illegal run state transition",
              log::Field("run_id", model_.run_id), log::Field("from", wire_name(current)),
              log::Field("to", wire_name(next)));
    return false;
  }
  model_.state = next;
  model_.dirty = true;
  return true;
}

// This only acts on a Queued run. The Started draft goes out urgently. Setting last_frame_at here
// makes the first spaced frame wait kFrameSpacing. Thinking opens at once, so the snapshot shows a
// step from the start.
void RunTracker::start(Time now) {
  if (model_.state != RunState::Queued || !set_state(RunState::Working)) return;
  model_.started_at = now;
  model_.last_activity_at = now;
  model_.urgent.push_back(Draft{Draft::Kind::Started, now, std::nullopt, std::nullopt});
  model_.last_frame_at = now;
  start_thinking(now);
}

// Step ids run s1, s2 and so on; thinking steps and tool steps share one counter.
std::string RunTracker::next_step_id() { return "s" + std::to_string(++model_.step_counter); }

// Returns the first InProgress item in plan order; new steps attach to it.
std::optional<std::string> RunTracker::in_progress_plan_item() const {
  for (const PlanItem& item : model_.plan) {
    if (item.state == PlanItemState::InProgress) return item.id;
  }
  return std::nullopt;
}

// Searches the open steps by tool-call id and returns null when no open step has that id.
ActiveStep* RunTracker::open_step(std::string_view tool_call_id) {
  for (ActiveStep& step : model_.open_steps) {
    if (step.tool_call_id == tool_call_id) return &step;
  }
  return nullptr;
}

// A thinking step counts as a step now but only counts as a round when close_thinking runs. Its
// draft replaces any pending step draft.
void RunTracker::start_thinking(Time at) {
  ActiveStep step;
  step.id = next_step_id();
  step.label = "Thinking";
  step.kind = StepKind::Think;
  step.plan_item_id = in_progress_plan_item();
  step.started_at = at;
  ++model_.counts.steps;
  model_.pending_step = Draft{Draft::Kind::Step, at, step.step(StepStatus::Started, std::nullopt),
                              std::nullopt};
  model_.thinking = std::move(step);
  model_.idle_since.reset();
  model_.dirty = true;
}

// An urgent step goes out on the next poll and discards the pending draft. A non-urgent step
// replaces the pending draft, so only the latest such step waits for a budget token.
void RunTracker::queue_step(Step step, Time at, bool urgent) {
  Draft draft{Draft::Kind::Step, at, std::move(step), std::nullopt};
  if (urgent) {
    model_.pending_step.reset();
    model_.urgent.push_back(std::move(draft));
  } else {
    model_.pending_step = std::move(draft);
  }
  model_.dirty = true;
}

void RunTracker::session_update(const json& update, Time now) {
  if (!update.is_object()) return;
  const std::string* kind = json_text_member(update, "sessionUpdate");
  if (!kind) return;
  if (*kind == "tool_call") {
    tool_call(update, now);
  } else if (*kind == "tool_call_update") {
    tool_call_update(update, now);
  } else if (*kind == "agent_message_chunk") {
    const auto content = update.find("content");
    if (content == update.end() || !content->is_object()) return;
    if (const std::string* text = json_text_member(*content, "text")) text_chunk(*text, now);
  } else if (*kind == "agent_thought_chunk") {
    activity(now);
  } else if (*kind == "plan") {
    acp_plan(update, now);
  }
  // Every other kind is ignored.
}

// Closing thinking adds one round and keeps the thinking step as the last step, marked Done with
// its duration.
void RunTracker::close_thinking(Time now) {
  if (!model_.thinking) return;
  ++model_.counts.rounds;
  const ActiveStep& thinking = *model_.thinking;
  model_.last_step = SnapshotStep{
      thinking.step(StepStatus::Done, elapsed_ms(thinking.started_at, now)), thinking.started_at};
  model_.thinking.reset();
}

// A missing or empty toolCallId becomes anonymous-N, with N unique within this tracker. A call
// whose id matches an open step opens nothing new and only passes on to acp_status.
void RunTracker::tool_call(const json& update, Time now) {
  std::string id;
  if (const std::string* given = json_text_member(update, "toolCallId"); given && !given->empty()) {
    id = *given;
  } else {
    id = "anonymous-" + std::to_string(++model_.anonymous_counter);
  }
  const std::string* title_member = json_text_member(update, "title");
  const std::string title = title_member ? *title_member : std::string();
  const std::string* kind_hint = json_text_member(update, "kind");
  const auto raw = update.find("rawInput");
  const json raw_input = raw != update.end() ? *raw : json();

  // The id is remembered so that later updates for this call go to the plan.
  if (is_progress_tool(title)) {
    // The progress tool's calls feed the plan; they never make a step.
    model_.progress_tool_calls.insert(id);
    if (auto plan = PlanUpdate::from_tool_input(raw_input)) plan_update(*plan, now);
    return;
  }
  const std::optional<std::string_view> hint =
      kind_hint ? std::optional<std::string_view>(*kind_hint) : std::nullopt;
  ToolLabel label = labeler_(title, hint, raw_input, first_location(update));

  const RunState state = model_.state;
  // A call arriving on a stalled or waiting run is sent urgently. Leaving a wait also clears
  // waiting and queues Resumed ahead of the step. Leaving a stall queues only the step.
  if (state != RunState::Queued && !is_terminal(state) && !open_step(id)) {
    bool urgent = false;
    if (model_.state == RunState::Stalled) {
      model_.stall.reset();
      set_state(RunState::Working);
      urgent = true;
    }
    if (model_.state == RunState::WaitingInput || model_.state == RunState::WaitingApproval) {
      urgent = true;
      if (set_state(RunState::Working)) {
        model_.waiting.reset();
        model_.last_activity_at = now;
        model_.urgent.push_back(Draft{Draft::Kind::Resumed, now, std::nullopt, std::nullopt});
      }
    }
    // A tool call ends thinking and clears the message text, so a finish summary reads only the
    // text written after the last tool call.
    close_thinking(now);
    model_.idle_since.reset();
    model_.message_text.clear();

    ActiveStep step;
    step.id = next_step_id();
    step.tool_call_id = id;
    step.title = title;
    step.label = std::move(label.label);
    step.detail = std::move(label.detail);
    step.kind = label.kind;
    if (kind_hint) step.acp_kind = *kind_hint;
    step.plan_item_id = in_progress_plan_item();
    step.raw_input = raw_input;
    step.started_at = now;

    ++model_.counts.steps;
    ++model_.counts.tool_calls;
    if (!model_.first_activity_at) model_.first_activity_at = now;
    model_.last_activity_at = now;
    model_.last_step_label = step_label_text(step.label, step.detail);
    queue_step(step.step(StepStatus::Started, std::nullopt), now, urgent);
    model_.open_steps.push_back(std::move(step));
  }
  // Status is handled for every call, including progress-tool calls that return earlier and calls
  // whose step already exists.
  acp_status(id, update, now);
}

// Updates for progress-tool calls touch only the plan, and only when rawInput is an object with
// "steps". Updates with unknown ids are dropped.
void RunTracker::tool_call_update(const json& update, Time now) {
  const std::string* id = json_text_member(update, "toolCallId");
  if (!id) return;
  if (model_.progress_tool_calls.contains(*id)) {
    const auto raw = update.find("rawInput");
    if (raw != update.end() && raw->is_object() && raw->contains("steps")) {
      if (auto plan = PlanUpdate::from_tool_input(*raw)) plan_update(*plan, now);
    }
    return;
  }
  ActiveStep* step = open_step(*id);
  if (!step) return;

  const std::string* title = json_text_member(update, "title");
  const std::string* kind = json_text_member(update, "kind");
  const auto raw = update.find("rawInput");
  // The step is relabelled only when the update brings a title, a kind or rawInput. A label that
  // actually changed queues a non-urgent Started step. last_step_label follows it only when this
  // is the newest open step.
  if (title || kind || raw != update.end()) {
    if (title) step->title = *title;
    if (kind) step->acp_kind = *kind;
    if (raw != update.end()) step->raw_input = *raw;
    const std::optional<std::string_view> hint =
        step->acp_kind ? std::optional<std::string_view>(*step->acp_kind) : std::nullopt;
    ToolLabel label = labeler_(step->title, hint, step->raw_input, first_location(update));
    if (label.kind != step->kind || label.label != step->label || label.detail != step->detail) {
      step->kind = label.kind;
      step->label = std::move(label.label);
      step->detail = std::move(label.detail);
      if (step == &model_.open_steps.back()) {
        model_.last_step_label = step_label_text(step->label, step->detail);
      }
      queue_step(step->step(StepStatus::Started, std::nullopt), now, false);
    }
  }
  acp_status(*id, update, now);
}

// The Heartbeat draft makes the return to Working visible at once.
void RunTracker::leave_stall(Time now) {
  model_.stall.reset();
  set_state(RunState::Working);
  model_.urgent.push_back(Draft{Draft::Kind::Heartbeat, now, std::nullopt, std::nullopt});
}

// The held message text is capped at kMessageTextMaxChars characters. For example, with a cap of
// 100 and 95 held, only the first 5 characters of the chunk are kept. The chunk still counts as
// activity when none of it is kept.
void RunTracker::text_chunk(std::string_view text, Time now) {
  if (is_terminal(model_.state)) return;
  const std::size_t held = base::utf8_char_count(model_.message_text);
  if (held < kMessageTextMaxChars) {
    model_.message_text += base::truncate_utf8_chars(text, kMessageTextMaxChars - held);
  }
  model_.last_activity_at = now;
  if (model_.state == RunState::Stalled) leave_stall(now);
}

// Thought chunks only count as activity; their text is not kept.
void RunTracker::activity(Time now) {
  if (is_terminal(model_.state)) return;
  model_.last_activity_at = now;
  if (model_.state == RunState::Stalled) leave_stall(now);
}

}  // namespace tavrel::run_progress
