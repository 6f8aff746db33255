// The in-memory model of one run of run progress: one prompt turn of an agent, seen as steps.
// It is fed the agent's ACP "session/update" notifications and turns tool calls into steps,
// keeps the run's state machine, and queues the events the run's emitter will publish (`Draft`
// values). It performs no input or output and reads no clock: every operation that needs the
// time is given it. No lock of its own: its owner holds the run's tracker lock around every call.
//
// Built so far: the model, the state machine, start, tool calls and their updates, thinking
// steps, message and thought chunks, step completion with pull-request detection, the plan and
// the progress tool, milestones, and the run's end with its snapshot and record. Timing (what is
// due when, and making frames from drafts) is not part of it yet.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <variant>
#include <string>
#include <string_view>
#include <vector>

#include "run_emitter/run_progress_handle.hpp"
#include "run_labels/step_label.hpp"
#include "run_progress/frame_budget.hpp"
#include "run_progress/records.hpp"

namespace tavrel::run_progress {

// The label, detail and step kind of one tool call.
using ToolLabel = run_labels::StepLabel;

// Labels a tool call from its ACP title, kind hint, raw input and first location's path; the
// tracker uses the step labels' `label_tool_call` unless its owner gives another.
using ToolLabeler = std::function<ToolLabel(std::string_view title,
                                            std::optional<std::string_view> kind_hint,
                                            const nlohmann::json& raw_input,
                                            std::optional<std::string_view> path)>;

struct TrackerSeed {
  std::string run_id;
  std::string title;
  AgentRef agent;
  std::string actor_id;
  Scope scope;
  std::optional<std::string> resumes;
  bool quiet = false;  // no acknowledgement or milestone chat posts
};

// An open step: a tool step, or the "Thinking" step (empty tool call id).
struct ActiveStep {
  std::string id;
  std::string tool_call_id;
  std::string title;
  std::string label;
  std::optional<std::string> detail;
  StepKind kind = StepKind::Other;
  std::optional<std::string> acp_kind;
  std::optional<std::string> plan_item_id;
  nlohmann::json raw_input;
  Time started_at{};

  Step step(StepStatus status, std::optional<std::uint64_t> duration_ms) const;
};

// A pending event; variants without payload take their content from the tracker when the frame
// is made.
struct Draft {
  enum class Kind { Started, Plan, Step, Milestone, Progress, Heartbeat, Waiting, Stalled, Resumed, Finished };
  Kind kind = Kind::Heartbeat;
  Time at{};
  std::optional<Step> step;            // Step drafts
  std::optional<Milestone> milestone;  // Milestone drafts
};

// A chat post of the run: the acknowledgement or a milestone reply.
struct RunPost {
  enum class Kind { Ack, Milestone };
  std::string text;
  Kind kind = Kind::Ack;
  bool operator==(const RunPost&) const = default;
};

// One step of the plan as the agent gives it.
struct PlanStepInput {
  std::string title;
  std::optional<std::string> id;
  PlanItemState state = PlanItemState::Next;
};

// The plan state a progress-tool or ACP plan entry names (surrounding whitespace and letter case
// ignored); anything not listed is "next".
PlanItemState plan_item_state_from_input(std::string_view text);

// A question to a person that the run will wait on.
struct Ask {
  std::string question;
  WaitingOn on = WaitingOn::Person;
  bool operator==(const Ask&) const = default;
};

// One progress-tool call's input.
struct PlanUpdate {
  std::vector<PlanStepInput> steps;
  std::vector<Link> links;
  std::optional<std::string> ack;
  std::optional<std::string> milestone;
  std::optional<std::string> remaining;
  std::optional<Ask> ask;
  std::optional<std::uint8_t> percent;

  // None when the input is not a JSON object.
  static std::optional<PlanUpdate> from_tool_input(const nlohmann::json& input);
};

// Plan items kept.
inline constexpr std::size_t kMaxPlanItems = 20;
// Milestone events waiting for a frame slot.
inline constexpr std::size_t kMaxQueuedMilestones = 4;

// What `RunTracker::poll` hands the emitter: a frame to publish or a post to make.
using Effect = std::variant<Frame, RunPost>;

// Timing rules of the tracker.
inline constexpr auto kThinkingAfterIdle = std::chrono::milliseconds(300);
inline constexpr auto kStallAfter = std::chrono::milliseconds(240'000);
inline constexpr auto kFrameSpacing = std::chrono::milliseconds(500);
inline constexpr auto kAgentAckAfter = std::chrono::milliseconds(8000);
inline constexpr auto kDefaultAckAfter = std::chrono::milliseconds(20'000);
inline constexpr auto kDefaultAckAfterActivity = std::chrono::milliseconds(1000);
inline constexpr std::string_view kDefaultAck = "On it. I'm reading the request and what it points to.";

// What a run did, for the final reply and stop notices.
struct RunRecord {
  std::vector<std::string> done;        // plan items done, in plan order
  std::vector<std::string> open_items;  // plan items next or in progress, in plan order
  std::vector<std::string> recent;      // recent step labels, oldest first, no repeats in a row
  std::vector<Link> links;
  std::optional<std::string> last_step;

  // "Done so far: …. Still to do: …. Last step: …." and up to three links; empty when nothing
  // applies.
  static std::string notice_details(const RunRecord& record);
};

// Finished tool steps kept for the snapshot.
inline constexpr std::size_t kRecentSteps = 6;
// Links kept per run.
inline constexpr std::size_t kMaxLinks = 6;
// The agent's message text kept since the latest tool step started, in characters.
inline constexpr std::size_t kMessageTextMaxChars = 2000;
// Longest run title, in characters.
inline constexpr std::size_t kTitleMaxChars = 120;

// The tracker's data, readable by its owner.
struct RunModel {
  std::string run_id;
  std::string title;
  AgentRef agent;
  Actor actor;
  Scope scope;
  std::optional<std::string> resumes;
  std::vector<PlanItem> plan;
  std::vector<ActiveStep> open_steps;  // tool steps, in start order
  std::optional<ActiveStep> thinking;  // never open together with a tool step
  std::optional<SnapshotStep> last_step;
  std::optional<std::string> last_step_label;
  std::deque<RecentStep> recent;  // oldest first
  std::set<std::string> progress_tool_calls;
  std::optional<Waiting> waiting;
  std::optional<Ask> ask;
  std::optional<std::string> ack;
  std::optional<Stall> stall;
  std::optional<Outcome> outcome;
  std::optional<Progress> progress;
  std::optional<Usage> usage;
  std::vector<Link> links;
  std::optional<std::string> last_milestone;
  std::set<std::string> posted_links;
  std::string message_text;
  std::deque<Draft> urgent;
  std::deque<Draft> milestones;  // milestone events waiting for a frame slot
  std::optional<Draft> pending_step;
  std::deque<RunPost> posts;
  RunState state = RunState::Queued;
  std::uint64_t seq = 0;
  std::uint64_t step_counter = 0;
  std::uint64_t anonymous_counter = 0;
  std::uint32_t plan_counter = 0;
  Counts counts;
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  std::optional<double> cost_usd;
  Time started_at{};
  Time last_activity_at{};
  Time last_event_at{};
  std::optional<Time> first_activity_at;
  std::optional<Time> idle_since;
  std::optional<Time> last_frame_at;
  std::optional<Time> plan_due_at;
  std::optional<Time> milestone_posted_at;
  std::optional<Time> progress_due_at;
  bool quiet = false;
  bool ack_in_frame = false;
  bool ack_posted = false;
  bool tool_owns_plan = false;
  bool dirty = false;
};

class RunTracker {
 public:
  // A tracker in state queued, its times set to `now`.
  RunTracker(TrackerSeed seed, Time now, ToolLabeler labeler = run_labels::label_tool_call);

  const RunModel& model() const { return model_; }

  // Queued to working: the Started event, then a Thinking step, both dated `now`.
  void start(Time now);
  // One "session/update" notification's "update" member.
  void session_update(const nlohmann::json& update, Time now);
  // Applies the transition rule; a refused change is logged and leaves the state as it was.
  bool set_state(RunState next);

  void start_thinking(Time at);
  void text_chunk(std::string_view text, Time now);
  void activity(Time now);
  // An urgent step event goes to the urgent queue (dropping the pending one); otherwise it
  // replaces the pending step event.
  void queue_step(Step step, Time at, bool urgent);

  // Step completion: the "status" of a tool call or its update.
  void acp_status(const std::string& tool_call_id, const nlohmann::json& update, Time now);
  void tool_finished(const std::string& tool_call_id, bool ok, Time now);
  Step close_tool_step(const ActiveStep& step, StepStatus status, Time now);

  // The plan, links, milestones and progress the agent reports.
  void plan_update(const PlanUpdate& update, Time now);
  void replace_plan(const std::vector<PlanStepInput>& items, Time now);
  void milestone(const std::string& text, std::vector<Link> links, Time now);

  // Timing: the time-driven rules, the frames and posts due now, the next time something is due,
  // and the frame of one draft.
  void advance(Time now);
  std::vector<Effect> poll(Time now, FrameBudget& budget);
  std::optional<Time> next_deadline(Time now, const FrameBudget& budget) const;
  Frame emit(const Draft& draft, Time now);

  // The run's end. `park` moves a run whose agent left a question open to waiting for a person
  // and says whether it now waits; `finish` ends the run with an outcome (once: a terminal run
  // is left as it is).
  bool park(Time now);
  void finish(const run_emitter::FinishRequest& request, Time now);
  Snapshot snapshot(Time now) const;
  RunRecord record() const;

  // What the run's owner tells the tracker besides the agent's updates: the turn's usage (an
  // unknown token count is 0; a cost that is unknown or not finite leaves none), the run this one
  // continues, and the project-context scope ids.
  void record_usage(std::optional<std::uint64_t> input_tokens,
                    std::optional<std::uint64_t> output_tokens, std::optional<double> cost);
  void set_resumes(std::string run_id);
  void set_scope_ids(std::optional<std::string> workspace_id,
                     std::optional<std::string> project_id);
  // The emitter's ten-second tick: while the run is working, waiting or stalled, the time rules
  // are applied and a heartbeat event dated `now` is queued.
  void heartbeat(Time now);
  // Whether the journal changed since the last call.
  bool take_journal_changed();

 private:
  void tool_call(const nlohmann::json& update, Time now);
  void tool_call_update(const nlohmann::json& update, Time now);
  void acp_plan(const nlohmann::json& update, Time now);
  void add_links(const std::vector<Link>& links);
  void close_thinking(Time now);
  void leave_stall(Time now);
  std::string next_step_id();
  std::optional<std::string> in_progress_plan_item() const;
  ActiveStep* open_step(std::string_view tool_call_id);
  void close_open_steps(StepStatus status, Time now);
  void flush_due_events();

  RunModel model_;
  ToolLabeler labeler_;
  std::function<std::string()> next_event_id_;
};

// The run's outcome texts for an outcome of the run handle.
OutcomeStatus outcome_status_of(run_emitter::OutcomeStatus status);
OutcomeReason outcome_reason_of(run_emitter::OutcomeReason reason);

// finished, stopped and failed: the run has ended.
inline bool is_terminal(RunState state) {
  return state == RunState::Finished || state == RunState::Stopped || state == RunState::Failed;
}

// Whole milliseconds from `from` to `to`, 0 when negative.
std::uint64_t elapsed_ms(Time from, Time to);

}  // namespace tavrel::run_progress
