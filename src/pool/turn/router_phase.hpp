// The turn router's phase of a turn: for a single channel message, a fast language-model router
// may answer without the agent. This phase asks it once and reports what it decided; the turn
// publishes a direct answer itself. Router trouble never costs the turn: any failure is logged,
// recorded as a fallback, and the agent answers.
#pragma once

#include <optional>
#include <string>

#include "acp/client.hpp"
#include "pool/context/prompt_context.hpp"
#include "pool/context/context_fetch.hpp"  // kMetricsLogTarget
#include "pool/turn/turn_state.hpp"
#include "queue/batch.hpp"
#include "runtime/task.hpp"

namespace tavrel::pool {

inline constexpr std::string_view kRouterLogTarget = "semantic_router";

// The message of a batch of exactly one kind-9 event and no interrupted events; none otherwise.
std::optional<std::string> semantic_router_message(const queue::FlushBatch& batch);

// Asks the router when the turn is eligible (no managed provider, a router, a batch whose
// `semantic_router_message` exists) and returns its direct answer, if it gave one. Emits the
// "semantic_route" record through the agent client and sets the clock's route label: selected
// harness ("selected_harness"), router error ("router_error", with a warning), or a direct answer
// (the "harness turn timing" line, no label). An ineligible turn does nothing at all.
runtime::awaitable<std::optional<std::string>> consult_semantic_router(
    acp::AcpClient& client, SharedPromptContext context, std::optional<queue::FlushBatch> batch,
    TurnClock& clock, std::string turn_id);

}  // namespace tavrel::pool
