// The decisions of turn completion and of the recovery of a turn task that failed, as plain
// functions over the turn's result and the main loop's facts: how the batch is settled, what
// becomes of the agent, what the observer learns, and whether any agent is left at all.
//
// Pure: nothing here touches the queue, the pool, the relay or the log; the main loop carries
// the plans out. Nothing here throws.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "acp/error.hpp"
#include "base/log.hpp"
#include "harness/slots/slot_circuit.hpp"
#include "pool/agents/records.hpp"
#include "queue/batch.hpp"

namespace tavrel {

// The notice for an agent that needs its command-line tool signed in again.
inline constexpr std::string_view kAuthFailedNotice =
    "\u26a0\ufe0f I couldn't process the last request: authentication failed. Please "
    "re-authenticate the CLI (e.g. run `claude /login` or `codex login`) and then re-send.";

// The outcome's label in logs and observer records: "ok", "error", "exited", "idle_timeout",
// "hard_timeout", "cancelled", "cancel_drain_timeout".
std::string_view outcome_label(const pool::PromptOutcome& outcome);

// Whether the error comes from the harness's own grants or protocol handling rather than from
// the agent's work: every broker error, and any other error whose display text names one of
// the harness's grant or protocol failures.
bool is_internal_harness_error(const acp::AcpError& error);

// How a returned batch is settled; the first that applies wins.
enum class SettleAction {
  kDropRemovedChannel,   // the agent was removed from the channel: drop silently
  kKeepInterrupted,      // cancelled: keep as the channel's interrupted batch
  kTimeLimitStopNotice,  // hard time limit: the time-limit stop notice, no requeue, drop
  kAuthNotice,           // the agent's sign-in expired: `kAuthFailedNotice`, drop
  kDeadLetterNotice,     // the person has to act first: the dead-letter notice, drop
  kRequeue,              // retry; when the queue refuses, the retries-spent stop notice
};

struct SettlePlan {
  SettleAction action = SettleAction::kRequeue;
  // The steer flag of the interrupted batch (`kKeepInterrupted`).
  bool interrupted_steer = false;
  // The notice text of `kTimeLimitStopNotice`, `kAuthNotice` and `kDeadLetterNotice`.
  std::optional<std::string> notice;
  // Appended to the hard-time-limit "turn_error" text; empty when the action has none.
  std::string_view log_suffix;
};

SettlePlan settle_plan(const pool::PromptOutcome& outcome, const queue::FlushBatch& batch,
                       bool channel_removed);

// The stop notice posted for a batch the queue refuses because its channel's retries are spent,
// after failed turns and after failed turn tasks alike.
std::string retries_spent_notice();

// The `reason` and `internal` fields of the log when the queue refuses a batch whose retries
// are spent.
struct GiveUpFacts {
  std::string reason;
  bool internal = false;
};
GiveUpFacts give_up_facts(const pool::PromptOutcome& outcome);

// What becomes of the agent that ran the turn.
enum class AgentFate { kReturn, kReplace };

struct FatePlan {
  AgentFate fate = AgentFate::kReturn;
  // Debug for the returns that are no trouble, warn otherwise.
  bool warn = false;
  std::string_view log;
  // The extra log fields of some rows: the error's text, the drain time.
  std::optional<std::string> error;
  std::optional<std::chrono::nanoseconds> grace;
  // The payload of the "turn_error" observer record; none for ok and cancelled.
  std::optional<nlohmann::json> turn_error;
};

// `batch_log_suffix` is the settled batch's `SettlePlan::log_suffix`, none when the turn handed
// back no batch.
FatePlan agent_fate(const pool::PromptOutcome& outcome, std::uint64_t max_turn_duration_secs,
                    std::optional<std::string_view> batch_log_suffix);

// What the main loop knows about its agents when it asks whether any is left.
struct AgentCensus {
  std::size_t occupied_slots = 0;
  std::size_t running_turns = 0;
  bool respawn_pending = false;
};
// True when no slot holds an agent, no turn runs and no replacement is on its way.
bool no_agent_left(const AgentCensus& census);

// What the recovery of a failed turn task does with the turn's batch.
enum class PanicBatchAction {
  kNone,                // the record holds no batch
  kDrop,                // a batch without a channel
  kDropRemovedChannel,  // the agent was removed from the channel
  kRequeue,             // back to the queue; when refused, the retries-spent stop notice
};

struct PanicPlan {
  PanicBatchAction batch = PanicBatchAction::kNone;
  // The channel to mark complete and take off the typing map; none for a heartbeat turn, whose
  // in-flight flag is cleared instead.
  std::optional<base::Uuid> channel;
};

PanicPlan panic_plan(const pool::TaskMeta& record, bool channel_removed);

// Whether a replacement starts for the slot of a failed turn task, after what delay, and the log
// that says so.
struct PanicRespawnPlan {
  bool respawn = false;
  std::chrono::nanoseconds delay{};
  log::Level level = log::Level::kInfo;
  std::string_view log;
  // The `delay_ms` field of the back-off log (whole milliseconds); none for the other logs.
  std::optional<std::int64_t> delay_ms;
};
PanicRespawnPlan panic_respawn_plan(const CrashDecision& decision);

// The payload of the "agent_panic" observer record, `description` being the runtime's report.
nlohmann::json agent_panic_payload(std::string_view description);

}  // namespace tavrel
