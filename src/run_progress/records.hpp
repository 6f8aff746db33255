// The records of run progress: the frame published for every run event, the run journal's
// records and their parts, with the wire text of every enumeration. The JSON writers are in
// frame_json.hpp, frame fitting and the coarse form in frame_fitting.hpp. Plain values: times are
// wall-clock time points, texts have been cleaned (text_cleaning.hpp) before they are stored.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/time_text.hpp"
#include "run_progress/agent_runtime.hpp"

namespace tavrel::run_progress {

// Each enumeration has a last member for a value outside the listed ones ("unknown", or
// "Unknown" for EventType); StepKind and LinkKind use Other instead.
enum class EventType {
  Started, Plan, Step, Milestone, Progress, Heartbeat, Waiting, Stalled, Resumed, Finished, Unknown
};
enum class RunState {
  Queued, Working, WaitingInput, WaitingApproval, Stalled, Finished, Stopped, Failed, Unknown
};
enum class ActorKind { Runtime, Host, Agent, Person, Server, Unknown };
enum class StepKind { Read, Edit, Run, Search, Browse, Git, Test, Think, Post, Other };
enum class StepStatus { Started, Done, Failed, Unknown };
enum class PlanItemState { Next, InProgress, Done, Skipped, Unknown };
enum class LinkKind { Pr, Preview, Deploy, Doc, Other };
enum class WaitingOn { Person, Approval, Budget, RateLimit, SignIn, Dependency, Error, Unknown };
enum class StallAction { Checking, Retrying, Resuming, GaveUp, Unknown };
enum class OutcomeStatus { Completed, Partial, Stopped, Failed, Cancelled, Unknown };
enum class OutcomeReason {
  Budget, TurnLimit, Timeout, Crash, ModelError, NeedsInput, Cancelled, Lost, Unknown
};
enum class DetailLevel { Full, Coarse, Unknown };

std::string_view wire_name(EventType value);
std::string_view wire_name(RunState value);
std::string_view wire_name(ActorKind value);
std::string_view wire_name(StepKind value);
std::string_view wire_name(StepStatus value);
std::string_view wire_name(PlanItemState value);
std::string_view wire_name(LinkKind value);
std::string_view wire_name(WaitingOn value);
std::string_view wire_name(StallAction value);
std::string_view wire_name(OutcomeStatus value);
std::string_view wire_name(OutcomeReason value);
std::string_view wire_name(DetailLevel value);

// The format name every frame and envelope carries.
inline constexpr std::string_view kSchema = "run_progress.v1";

using Time = base::SystemTime;

struct Actor {
  ActorKind kind = ActorKind::Runtime;
  std::string id;
  bool operator==(const Actor&) const = default;
};

struct AgentRef {
  std::string id;    // public key, hexadecimal
  std::string name;  // display name
  AgentRuntime runtime = AgentRuntime::Unknown;
  std::optional<std::string> client;
  bool operator==(const AgentRef&) const = default;
};

struct TavrelScope {
  std::string relay;
  std::string channel_id;
  std::optional<std::string> thread_root_id;
  std::string trigger_event_id;
  bool operator==(const TavrelScope&) const = default;
};

struct Scope {
  std::optional<std::string> workspace_id, project_id, plan_id, loop_id, step_id, ticket_id,
      group_id;
  std::optional<TavrelScope> tavrel;
  bool operator==(const Scope&) const = default;
};

struct PlanItem {
  std::string id;
  std::string title;
  PlanItemState state = PlanItemState::Next;
  bool operator==(const PlanItem&) const = default;
};

struct Step {
  std::string id;
  std::string label;
  std::optional<std::string> detail;
  StepKind kind = StepKind::Other;
  StepStatus status = StepStatus::Started;
  std::optional<std::string> plan_item_id;
  std::optional<std::uint64_t> duration_ms;
  bool operator==(const Step&) const = default;
};

// The step open now: a Step and when it started.
struct SnapshotStep {
  Step step;
  Time started_at{};
  bool operator==(const SnapshotStep&) const = default;
};

struct RecentStep {
  std::string label;
  std::optional<std::string> detail;
  StepKind kind = StepKind::Other;
  StepStatus status = StepStatus::Done;
  Time at{};
  std::optional<std::uint64_t> duration_ms;
  bool operator==(const RecentStep&) const = default;
};

struct Link {
  LinkKind kind = LinkKind::Other;
  std::string url;
  std::optional<std::string> label;
  bool operator==(const Link&) const = default;
};

struct Milestone {
  std::string text;
  std::optional<std::vector<Link>> links;
  bool operator==(const Milestone&) const = default;
};

struct Progress {
  std::optional<std::uint8_t> percent;
  std::optional<std::string> remaining;
  bool operator==(const Progress&) const = default;
};

struct Waiting {
  WaitingOn on = WaitingOn::Unknown;
  std::optional<std::string> question;
  bool operator==(const Waiting&) const = default;
};

struct Stall {
  Time since{};
  std::string last_step_label;
  StallAction action = StallAction::Checking;
  bool operator==(const Stall&) const = default;
};

struct Outcome {
  OutcomeStatus status = OutcomeStatus::Unknown;
  std::optional<OutcomeReason> reason;
  std::string summary;
  std::optional<std::vector<Link>> links;
  std::optional<std::vector<std::string>> checks;
  std::optional<std::vector<std::string>> remaining;
  bool resumable = false;
  bool operator==(const Outcome&) const = default;
};

struct Usage {
  std::uint32_t rounds = 0;
  std::uint32_t tool_calls = 0;
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  std::optional<double> cost_usd;
  std::uint64_t elapsed_ms = 0;
  bool operator==(const Usage&) const = default;
};

struct Counts {
  std::uint32_t steps = 0;
  std::uint32_t tool_calls = 0;
  std::uint32_t rounds = 0;
  bool operator==(const Counts&) const = default;
};

// One run event. "schema" is always kSchema and is not stored.
struct Envelope {
  std::string event_id;  // version-4 UUID, hyphenated lower case
  std::string run_id;
  std::uint64_t seq = 0;
  Time at{};
  EventType type = EventType::Unknown;
  RunState state = RunState::Unknown;
  Actor actor;
  AgentRef agent;
  Scope scope;
  std::optional<std::string> resumes;
  std::optional<std::string> title;
  std::optional<std::uint32_t> heartbeat_s;
  std::optional<std::vector<PlanItem>> plan;
  std::optional<std::string> ack;
  std::optional<Step> step;
  std::optional<Milestone> milestone;
  std::optional<Progress> progress;
  std::optional<Waiting> waiting;
  std::optional<Stall> stall;
  std::optional<Outcome> outcome;
  std::optional<Usage> usage;
  bool operator==(const Envelope&) const = default;
};

// The whole run after an event.
struct Snapshot {
  std::string run_id;
  RunState state = RunState::Unknown;
  std::string title;
  std::optional<std::string> ack;
  Time started_at{};
  Time updated_at{};
  std::uint32_t heartbeat_interval_s = 10;
  std::vector<PlanItem> plan;
  std::optional<SnapshotStep> step;  // written as null when absent
  std::vector<RecentStep> recent;    // oldest first
  std::optional<Waiting> waiting;
  std::optional<Stall> stall;
  std::optional<Outcome> outcome;
  std::optional<Progress> progress;
  Counts counts;
  DetailLevel detail_level = DetailLevel::Full;
  std::optional<std::string> resumes;
  bool operator==(const Snapshot&) const = default;
};

struct JournalThread {
  std::optional<std::string> root;    // written as null when absent
  std::optional<std::string> parent;  // written as null when absent
  bool operator==(const JournalThread&) const = default;
};

// The run journal's snapshot file: the snapshot's members followed by these.
struct Journal {
  Snapshot snapshot;
  std::string agent;       // public key, 64 lower-case hexadecimal characters
  std::string channel_id;  // UUID, hyphenated lower case
  std::vector<std::string> trigger_event_ids;
  JournalThread thread;
  std::optional<std::string> quote;
  std::uint32_t pid = 0;
  bool operator==(const Journal&) const = default;
};

// One frame per run event: the event and the whole run after it.
struct Frame {
  Envelope event;
  Snapshot snapshot;
  std::string schema{kSchema};

  // The content document, fitted to kFrameContentMaxBytes by shedding detail
  // (frame_fitting.cpp); empty when it cannot be written.
  std::string to_content() const;
  bool operator==(const Frame&) const = default;
};

}  // namespace tavrel::run_progress
