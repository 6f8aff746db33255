// The per-turn usage metric the agent sends, sealed, to one recipient after each turn, and its
// JSON form. Field order and the null-versus-omitted rule of each member are part of the wire
// format: members marked "omitted" below are left out when absent, the rest are written as null.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "base/expected.hpp"
#include "core/observer.hpp"
#include "nostr/keys.hpp"

namespace tavrel::core::agent_turn_metric {

struct TokenCounts {
  std::optional<std::uint64_t> input_tokens;        // "inputTokens"
  std::optional<std::uint64_t> output_tokens;       // "outputTokens"
  std::optional<std::uint64_t> total_tokens;        // "totalTokens"
  std::optional<double> cost_usd;                   // "costUsd"
  std::optional<std::uint64_t> cache_read_tokens;   // "cacheReadTokens", omitted when absent
  std::optional<std::uint64_t> cache_write_tokens;  // "cacheWriteTokens", omitted when absent
};

enum class StopReason { kEndTurn, kMaxTokens, kMaxTurnRequests, kCancelled, kError, kUnknown };

// Every member is omitted when absent.
struct TurnTiming {
  std::optional<std::string> semantic_route;       // "semanticRoute"
  std::optional<std::uint64_t> semantic_route_ms;  // "semanticRouteMs"
  std::optional<std::string> brief;                // "brief"
  std::optional<std::uint64_t> brief_ms;           // "briefMs"
  std::optional<std::uint64_t> brief_bytes;        // "briefBytes"
  std::optional<std::uint64_t> agent_start_ms;     // "agentStartMs"
  std::optional<std::uint64_t> total_ms;           // "totalMs"
};

struct AgentTurnMetricPayload {
  std::string harness;
  std::optional<std::string> model;
  std::optional<std::string> channel_id;  // "channelId"
  std::optional<std::string> session_id;  // "sessionId"
  std::optional<std::string> turn_id;     // "turnId"
  std::optional<std::uint64_t> turn_seq;  // "turnSeq"
  std::string timestamp;
  std::optional<TokenCounts> turn;
  std::optional<TokenCounts> cumulative;
  bool delta_reliable = false;            // "deltaReliable"
  std::optional<StopReason> stop_reason;  // "stopReason"
  std::optional<TurnTiming> timing;       // omitted when absent

  // The turn cost, then the cumulative cost, must be finite and not negative when present;
  // otherwise `InvalidField` "{turn|cumulative}.costUsd must be finite and non-negative (got {})".
  expected<void, observer::ObserverPayloadError> validate() const;
};

// "end_turn", "max_tokens", "max_turn_requests", "cancelled", "error", "unknown".
const char* stop_reason_text(StopReason reason);

nlohmann::ordered_json to_json(const TokenCounts& counts);
nlohmann::ordered_json to_json(const TurnTiming& timing);
nlohmann::ordered_json to_json(const AgentTurnMetricPayload& metric);

// A number as the metric's messages write it: shortest round-trip decimal without exponent,
// "NaN", "inf" or "-inf".
std::string decimal_text(double value);

// Validates, then seals like `observer::encrypt_observer_payload`.
expected<std::string, observer::ObserverPayloadError> encrypt_agent_turn_metric(
    const nostr::Keys& agent_keys, const nostr::PublicKey& recipient,
    const AgentTurnMetricPayload& metric);

}  // namespace tavrel::core::agent_turn_metric
