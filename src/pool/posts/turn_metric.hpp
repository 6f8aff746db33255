// The per-turn metric: at the end of every turn whose prompt reached the agent, the turn's
// timing is logged, and when the turn has usage figures and the owner is known, an event of kind
// 44200 carrying the metric sealed with NIP-44 v2 for the owner is published through the relay's
// HTTP interface within 3 seconds. Tags: ["p", owner], ["agent", agent key].
//
// Best effort: each failure ends the call with one warning (target "pool::metrics", fields
// session_id and turn_id); nothing is retried or reported. Runs inside the turn task.
#pragma once

#include <optional>
#include <string>

#include "base/uuid.hpp"
#include "core/agent_turn_metric.hpp"
#include "nostr/keys.hpp"
#include "pool/context/prompt_context.hpp"
#include "pool/posts/post_common.hpp"
#include "relay/rest_client.hpp"
#include "usage.hpp"

namespace tavrel::pool {

inline constexpr std::uint16_t kTurnMetricKind = 44200;

struct TurnMetricInputs {
  std::optional<usage::TurnUsage> usage;     // none without usage reports from the agent
  std::string agent_identity;                // the normalised agent command, e.g. "tavrel-agent"
  std::optional<nostr::PublicKey> owner_key;
  std::string turn_id;
  std::optional<base::Uuid> channel;         // none for a heartbeat turn
  core::agent_turn_metric::TurnTiming timing;  // the turn clock's snapshot
  core::agent_turn_metric::StopReason stop_reason = core::agent_turn_metric::StopReason::kUnknown;
};

// The payload of the metric (its "timestamp" the current time, in milliseconds with "Z").
core::agent_turn_metric::AgentTurnMetricPayload turn_metric_payload(
    const TurnMetricInputs& inputs, const usage::TurnUsage& usage);

// The inputs the shared per-turn context supplies (identity and owner); the caller adds the
// turn's own.
TurnMetricInputs turn_metric_inputs(const PromptContext& context);

// Logs the timing and publishes the sealed metric with the client's keys.
runtime::awaitable<void> publish_agent_turn_metric(relay::RestClient rest, TurnMetricInputs inputs,
                                                   PostLimits limits = {});

}  // namespace tavrel::pool
