// The records of the agent pool: an agent with its in-memory sessions (`OwnedAgent`,
// `SessionState`), the record of a running turn (`TaskMeta`) and what a turn hands back
// (`PromptResult` with its `PromptOutcome` and `PromptSource`).
//
// An agent is owned by exactly one place at a time: an occupied pool slot, a running turn task
// or a respawn task. All records here are plain movable values without locks; the main loop
// owns the pool and the `TaskMeta`s, a turn task owns its agent until it hands it back.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "acp/client.hpp"
#include "acp/error.hpp"
#include "acp/prompt.hpp"
#include "base/uuid.hpp"
#include "keelbrook_protocol/scope.hpp"
#include "pool/context/context_fetch.hpp"  // kPoolLogTarget
#include "pool/agents/steer.hpp"
#include "queue/batch.hpp"
#include "reasoning/session_reasoning.hpp"
#include "runtime/oneshot.hpp"

namespace tavrel::pool {

// Where a turn's batch came from: a channel, or the heartbeat (no batch).
struct PromptSource {
  struct Channel {
    base::Uuid channel;
    friend bool operator==(const Channel&, const Channel&) = default;
  };
  struct Heartbeat {
    friend bool operator==(const Heartbeat&, const Heartbeat&) = default;
  };
  using Value = std::variant<Channel, Heartbeat>;
  Value value;

  static PromptSource channel(base::Uuid id) { return {Channel{id}}; }
  static PromptSource heartbeat() { return {Heartbeat{}}; }
  // The channel of a channel turn; none for the heartbeat.
  std::optional<base::Uuid> channel_id() const {
    if (const auto* c = std::get_if<Channel>(&value)) return c->channel;
    return std::nullopt;
  }
  friend bool operator==(const PromptSource&, const PromptSource&) = default;
};

// Which time limit ended a turn.
enum class TimeoutKind {
  kHardInactive,  // the wall-clock limit, the agent silent in its last 60 seconds
  kHardActive,    // the wall-clock limit while the agent was recently active
  kIdle,          // the idle limit
};

// How a turn ended.
struct PromptOutcome {
  // The prompt request completed with the agent's stop reason.
  struct Ok {
    acp::StopReason stop_reason = acp::StopReason::EndTurn;
  };
  // The turn failed with an agent-client error.
  struct Error {
    acp::AcpError error;
  };
  // The agent process went away.
  struct Exited {};
  struct Timeout {
    TimeoutKind kind = TimeoutKind::kIdle;
  };
  // Cancelled or interrupted by a control signal, and drained in time.
  struct Cancelled {};
  // The agent did not finish draining after a cancellation within `limit`.
  struct CancelDrainTimeout {
    std::chrono::nanoseconds limit{};
  };

  using Value = std::variant<Ok, Error, Exited, Timeout, Cancelled, CancelDrainTimeout>;
  Value value;

  template <class V>
  const V* get_if() const {
    return std::get_if<V>(&value);
  }
};

// The model choice the agent's first created session reported.
struct AgentModelCapabilities {
  std::vector<nlohmann::json> config_options;  // the stable "configOptions" entries
  std::optional<nlohmann::json> model_state;   // the unstable "currentModelId"/"availableModels"
};

// The agent's in-memory session registry. Maps are keyed by channel unless said otherwise.
struct SessionState {
  // The agent session in use per channel.
  std::unordered_map<base::Uuid, std::string> sessions;
  std::optional<std::string> heartbeat_session;
  // Turns run in the channel's current session.
  std::unordered_map<base::Uuid, std::uint32_t> turn_counts;
  // The agent-memory section fetched for a channel that had no session yet; only the
  // invalidations remove it.
  std::unordered_map<base::Uuid, std::string> pending_core;
  // The canvas section recorded when the channel's session was created.
  std::unordered_map<base::Uuid, std::string> session_canvas;
  // The project-context scope of the channel's session.
  std::unordered_map<base::Uuid, keelbrook::ContextScope> scopes;
  // When the grant of the channel's managed session expires.
  std::unordered_map<base::Uuid, std::chrono::system_clock::time_point> grant_expiry;
  // Reasoning-effort state per agent session id.
  std::unordered_map<std::string, reasoning::SessionReasoning> reasoning;
  std::uint32_t heartbeat_turns = 0;

  // Forgets the channel's session and everything kept for the channel; true when the channel had
  // a session.
  bool invalidate_channel(const base::Uuid& channel);
  // A channel source: `invalidate_channel`; the heartbeat: forgets the heartbeat session.
  void invalidate(const PromptSource& source);
  // Forgets every session.
  void invalidate_all();
};

// One started agent with what the pool keeps about it.
struct OwnedAgent {
  // A record for a freshly started agent of `slot`: no sessions, no capabilities, not switched,
  // the Goose system-prompt extension not yet tried.
  OwnedAgent(acp::AcpClient client, std::size_t slot, std::string name,
             std::uint32_t protocol_version, std::optional<std::string> configured_model);
  OwnedAgent(OwnedAgent&&) noexcept = default;
  OwnedAgent& operator=(OwnedAgent&&) noexcept = default;

  acp::AcpClient client;
  SessionState sessions;
  // Set once, from the first session the agent created.
  std::optional<AgentModelCapabilities> capabilities;
  // The model new sessions ask for.
  std::optional<std::string> configured_model;
  // From the initialize answer: trimmed, ASCII lower-case, "unknown" when absent.
  std::string name;
  std::size_t slot = 0;
  std::uint32_t protocol_version = 1;
  // `configured_model` was replaced by an explicit switch.
  bool model_switched = false;
  // Whether the agent took the Goose system-prompt request; unknown until tried.
  std::optional<bool> goose_system_prompt;

  // Whether the agent takes a system prompt of its own at session creation.
  bool has_system_prompt_support() const;
};

// A running turn, as the main loop keeps it from dispatch until its result (or its task's
// failure) has been handled.
struct TaskMeta {
  // The turn's version-4 UUID text, also in its `PromptResult`.
  std::string turn_id;
  // A copy of the dispatched batch, to requeue it when the task fails; absent for the heartbeat.
  std::optional<queue::FlushBatch> batch;
  // Emptied when a signal is sent; absent for the heartbeat.
  std::optional<runtime::OneshotSender<ControlSignal>> control_tx;
  // Absent for the heartbeat.
  std::optional<SteerSender> steer_tx;
  std::size_t slot = 0;
  // Absent for the heartbeat.
  std::optional<base::Uuid> channel;
  // The dispatch of the turn's batch, which settles the channel's in-flight state; 0 for the
  // heartbeat.
  queue::DispatchGeneration generation = 0;
};

// What every turn task sends on the pool's result channel, exactly once.
struct PromptResult {
  OwnedAgent agent;
  std::string turn_id;
  PromptOutcome outcome;
  // The batch at the end of the turn, accepted steer events merged in.
  std::optional<queue::FlushBatch> batch;
  PromptSource source;
};

}  // namespace tavrel::pool
