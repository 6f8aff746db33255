// Project-context grounding of a channel turn: with a Keelbrook process grant, the turn asks the
// local broker (through the preflight) whether the conversation's project scope still holds,
// for a brief of fresh project evidence, or whether project context must be withheld here. The
// answer becomes the first section of the prompt, an observer record, a log line and the
// turn clock's brief label; a session grounded in a scope that no longer holds is dropped so
// that the turn opens a new one.
//
// Runs inside the turn task that owns the agent. Nothing here ends the turn: a failed close of
// a managed session is handed back as the pending close failure, for the caller to end the turn
// once the grounding has been recorded.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include "acp/error.hpp"
#include "base/uuid.hpp"
#include "keelbrook_protocol/broker.hpp"
#include "keelbrook_protocol/scope.hpp"
#include "pool/agents/records.hpp"
#include "pool/context/prompt_context.hpp"
#include "pool/turn/turn_state.hpp"
#include "queue/batch.hpp"
#include "runtime/task.hpp"

namespace tavrel::pool {

// How long the whole preflight may take before the turn goes on without it.
inline constexpr auto kGroundingLimit = std::chrono::seconds(5);

struct GroundingLimits {
  std::chrono::steady_clock::duration preflight = kGroundingLimit;
  // Each broker exchange inside the preflight.
  std::chrono::steady_clock::duration exchange = keelbrook::kSessionBrokerRequestLimit;
};

struct TurnGrounding {
  // Put first among the prompt's blocks.
  std::optional<std::string> section;
  // Stored in the agent's `scopes` once the prompt has run.
  std::optional<std::pair<base::Uuid, keelbrook::ContextScope>> scope_to_record;
  // The failed close of the channel's managed session; ends the turn.
  std::optional<acp::AcpError> pending_close_failure;
};

// Whether the turn is grounded: a channel turn with a batch while the context holds a grant.
bool grounding_applies(const PromptContext& context, const std::optional<queue::FlushBatch>& batch);

// Grounds the turn (see the header comment); sets the clock's brief label and timing. The
// caller checks `grounding_applies` first.
runtime::awaitable<TurnGrounding> ground_turn(OwnedAgent& agent, SharedPromptContext context,
                                              queue::FlushBatch batch, TurnClock& clock,
                                              GroundingLimits limits = {});

}  // namespace tavrel::pool
