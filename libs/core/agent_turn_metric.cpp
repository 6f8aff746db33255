/*
 * Turns one turn's usage metric into ordered JSON and seals it for one recipient.
 * encrypt_agent_turn_metric runs validate first, which checks only the two costs, then hands the
 * to_json form to the observer sealing code. or_null and put_if_present carry the wire rule:
 * or_null writes null for an absent value, and put_if_present leaves the key out. ordered_json
 * keeps keys in insertion order, so the order of assignments below is the field order on the wire.
 */
#include "core/agent_turn_metric.hpp"

#include <charconv>
#include <cmath>

namespace tavrel::core::agent_turn_metric {
namespace {

template <class T>
nlohmann::ordered_json or_null(const std::optional<T>& value) {
  return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

template <class T>
void put_if_present(nlohmann::ordered_json& out, const char* key, const std::optional<T>& value) {
  if (value) out[key] = *value;
}

expected<void, observer::ObserverPayloadError> check_cost(const std::optional<TokenCounts>& counts,
                                                          const char* field) {
  // Absent counts or an absent cost pass. NaN, either infinity and any negative cost fail, and the
  // message shows the value through decimal_text, e.g. -1.5 gives "(got -1.5)".
  if (!counts || !counts->cost_usd) return {};
  const double cost = *counts->cost_usd;
  if (std::isfinite(cost) && cost >= 0.0) return {};  // -0.0 >= 0.0 holds
  return unexpected(observer::ObserverPayloadError{observer::ObserverPayloadError::InvalidField{
      std::string(field) + " must be finite and non-negative (got " + decimal_text(cost) + ")"}});
}

}  // namespace

std::string decimal_text(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // to_chars in fixed format without a precision writes the shortest round-trip digits. 400 bytes
  // hold any finite double; the longest form is the smallest subnormal, at about 330 characters.
  char buf[400];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof(buf), value, std::chars_format::fixed);
  if (ec != std::errc()) return std::to_string(value);
  return std::string(buf, end);
}

const char* stop_reason_text(StopReason reason) {
  switch (reason) {
    case StopReason::kEndTurn:
      return "end_turn";
    case StopReason::kMaxTokens:
      return "max_tokens";
    case StopReason::kMaxTurnRequests:
      return "max_turn_requests";
    case StopReason::kCancelled:
      return "cancelled";
    case StopReason::kError:
      return "error";
    case StopReason::kUnknown:
      return "unknown";
  }
  // Reached only for a value outside the enumerators.
  return "unknown";
}

nlohmann::ordered_json to_json(const TokenCounts& counts) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["inputTokens"] = or_null(counts.input_tokens);
  out["outputTokens"] = or_null(counts.output_tokens);
  out["totalTokens"] = or_null(counts.total_tokens);
  out["costUsd"] = or_null(counts.cost_usd);
  put_if_present(out, "cacheReadTokens", counts.cache_read_tokens);
  put_if_present(out, "cacheWriteTokens", counts.cache_write_tokens);
  return out;
}

nlohmann::ordered_json to_json(const TurnTiming& timing) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  put_if_present(out, "semanticRoute", timing.semantic_route);
  put_if_present(out, "semanticRouteMs", timing.semantic_route_ms);
  put_if_present(out, "brief", timing.brief);
  put_if_present(out, "briefMs", timing.brief_ms);
  put_if_present(out, "briefBytes", timing.brief_bytes);
  put_if_present(out, "agentStartMs", timing.agent_start_ms);
  put_if_present(out, "totalMs", timing.total_ms);
  return out;
}

nlohmann::ordered_json to_json(const AgentTurnMetricPayload& m) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["harness"] = m.harness;
  out["model"] = or_null(m.model);
  out["channelId"] = or_null(m.channel_id);
  out["sessionId"] = or_null(m.session_id);
  out["turnId"] = or_null(m.turn_id);
  out["turnSeq"] = or_null(m.turn_seq);
  out["timestamp"] = m.timestamp;
  // An absent turn or cumulative block is written as null, while an absent timing block is omitted
  // below. A timing that is present but has no members becomes {}.
  out["turn"] = m.turn ? to_json(*m.turn) : nlohmann::ordered_json(nullptr);
  out["cumulative"] = m.cumulative ? to_json(*m.cumulative) : nlohmann::ordered_json(nullptr);
  out["deltaReliable"] = m.delta_reliable;
  out["stopReason"] = m.stop_reason ? nlohmann::ordered_json(stop_reason_text(*m.stop_reason))
                                    : nlohmann::ordered_json(nullptr);
  if (m.timing) out["timing"] = to_json(*m.timing);
  return out;
}

expected<void, observer::ObserverPayloadError> AgentTurnMetricPayload::validate() const {
  // The turn cost is checked first, so when both are bad only turn.costUsd is reported.
  if (auto ok = check_cost(turn, "turn.costUsd"); !ok) return ok;
  return check_cost(cumulative, "cumulative.costUsd");
}

expected<std::string, observer::ObserverPayloadError> encrypt_agent_turn_metric(
    const nostr::Keys& agent_keys, const nostr::PublicKey& recipient,
    const AgentTurnMetricPayload& metric) {
  // Validation runs before serializing, so nothing is sealed for a metric with a bad cost.
  if (auto ok = metric.validate(); !ok) return unexpected(std::move(ok).error());
  return observer::encrypt_observer_payload(agent_keys, recipient, to_json(metric));
}

}  // namespace tavrel::core::agent_turn_metric
