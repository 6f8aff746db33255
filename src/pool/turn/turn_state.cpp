/*
 * Turns a prompt source into log text, maps prompt stop reasons onto the metric's, keeps the turn
 * clock's saturating elapsed time and timing snapshot, and sends the completion guard's one event
 * when it is destroyed.
 */
#include "pool/turn/turn_state.hpp"

#include <limits>

#include "base/time_text.hpp"

namespace tavrel::pool {

std::string prompt_label(const PromptSource& source) {
  if (const auto channel = source.channel_id()) return "channel " + channel->to_string();
  return "heartbeat";
}

std::string source_debug_text(const PromptSource& source) {
  if (const auto channel = source.channel_id()) return "Channel(" + channel->to_string() + ")";
  return "Heartbeat";
}

// Each listed reason maps to its metric namesake except `Refusal`, which becomes `kUnknown`; the
// return after the switch covers a value outside the listed enumerators.
core::agent_turn_metric::StopReason metric_stop_reason(acp::StopReason reason) {
  using M = core::agent_turn_metric::StopReason;
  switch (reason) {
    case acp::StopReason::EndTurn:
      return M::kEndTurn;
    case acp::StopReason::Cancelled:
      return M::kCancelled;
    case acp::StopReason::MaxTokens:
      return M::kMaxTokens;
    case acp::StopReason::MaxTurnRequests:
      return M::kMaxTurnRequests;
    case acp::StopReason::Refusal:
      return M::kUnknown;
  }
  return M::kUnknown;
}

TurnClock::TurnClock() : started_(std::chrono::steady_clock::now()), started_at_(base::rfc3339_utc_now()) {}

std::uint64_t TurnClock::elapsed_ms(std::chrono::steady_clock::time_point now) const {
  // A `now` at or before the start gives 0 instead of a negative count cast to a huge unsigned
  // value.
  if (now <= started_) return 0;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - started_).count();
  if (ms < 0) return 0;
  return static_cast<std::uint64_t>(ms);  // a signed count always fits
}

core::agent_turn_metric::TurnTiming TurnClock::timing(
    std::chrono::steady_clock::time_point now) const {
  core::agent_turn_metric::TurnTiming t;
  // Each duration is copied only with its label, so a duration without its label stays out of the
  // snapshot; bytes and agent start are copied as they are.
  if (semantic_route) {
    t.semantic_route = semantic_route;
    t.semantic_route_ms = semantic_route_ms;
  }
  if (brief) {
    t.brief = brief;
    t.brief_ms = brief_ms;
  }
  t.brief_bytes = brief_bytes;
  t.agent_start_ms = agent_start_ms;
  t.total_ms = elapsed_ms(now);
  return t;
}

TurnCompletionGuard::~TurnCompletionGuard() {
  if (!observer_) return;
  // Taking the observer out before emitting leaves the guard empty, so the event goes out once; a
  // moved-from guard holds none and emits nothing.
  auto observer = std::exchange(observer_, std::nullopt);
  observer->emit("turn_completed", agent_index_,
                 observer::context_for(channel_, std::nullopt, turn_id_),
                 nlohmann::json::object());
}

}  // namespace tavrel::pool
