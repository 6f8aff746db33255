/*
 * Decides whether a turn's lone channel message goes to the semantic router, and returns the
 * router's answer when it answers directly. `semantic_router_message` picks the message out of the
 * batch. `consult_semantic_router` checks that the turn qualifies, awaits the router, times the
 * call, and reports the route through the agent client's observe record and the turn clock.
 */
#include "pool/turn/router_phase.hpp"

#include <chrono>
#include <utility>

#include "base/log.hpp"
#include "semantic_router.hpp"

namespace tavrel::pool {

std::optional<std::string> semantic_router_message(const queue::FlushBatch& batch) {
  // Two events, or one event plus any interrupted ones, yield none, so only a batch holding a
  // single event is ever routed.
  if (batch.events.size() != 1 || !batch.interrupted.empty()) return std::nullopt;
  const auto& event = batch.events.front().event;
  if (event.kind != 9) return std::nullopt;
  return event.content;
}

runtime::awaitable<std::optional<std::string>> consult_semantic_router(
    acp::AcpClient& client, SharedPromptContext context, std::optional<queue::FlushBatch> batch,
    TurnClock& clock, std::string turn_id) {
  // The managed-provider check comes first, so a managed turn never reaches the router even when a
  // router is configured.
  if (context->managed_provider || !context->semantic_router || !batch) co_return std::nullopt;
  auto message = semantic_router_message(*batch);
  if (!message) co_return std::nullopt;

  const auto started = std::chrono::steady_clock::now();
  auto router = context->semantic_router;  // alive until the call has ended
  auto call = router->route(context->system_prompt, std::move(*message));
  auto outcome = co_await std::move(call);
  // The latency runs from just before the call to just after its await, so it covers the router's
  // whole round trip.
  const std::uint64_t ms = TurnClock(started, {}).elapsed_ms(std::chrono::steady_clock::now());

  // A direct answer leaves the clock's route label and latency unset and hands the response back;
  // the caller publishes it.
  if (outcome && outcome->is_direct()) {
    LOG_INFO(kMetricsLogTarget, "harness turn timing", {"turn_id", turn_id},
             {"semantic_route", "direct_response"}, {"semantic_route_ms", ms});
    client.observe("semantic_route", {{"latencyMs", ms}, {"route", "direct_response"}});
    co_return std::move(outcome->response);
  }
  nlohmann::json record = {{"latencyMs", ms}, {"route", "selected_harness"}};
  // A non-direct answer and a router error both return none so the agent answers; only the error
  // adds the fallback field to the record.
  if (outcome) {
    clock.semantic_route = "selected_harness";
  } else {
    LOG_WARN(kRouterLogTarget, "semantic router unavailable; using selected harness",
             {"error", outcome.error().to_string()});
    record["fallback"] = "router_error";
    clock.semantic_route = "router_error";
  }
  clock.semantic_route_ms = ms;
  client.observe("semantic_route", std::move(record));
  co_return std::nullopt;
}

}  // namespace tavrel::pool
