// The turn's own records: how a turn names its source in logs, its clock (the timing of the
// turn metric) and the guard that reports the end of the turn to observers however the turn
// ends (a normal end, an early return, an abort at shutdown).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "acp/prompt.hpp"
#include "base/uuid.hpp"
#include "core/agent_turn_metric.hpp"
#include "observer.hpp"
#include "pool/context/context_fetch.hpp"  // kPromptLogTarget
#include "pool/agents/records.hpp"

namespace tavrel::pool {

// "heartbeat", or "channel " and the channel id (hyphenated lower case).
std::string prompt_label(const PromptSource& source);
// The diagnostic form: "Heartbeat", or "Channel(" the channel id ")".
std::string source_debug_text(const PromptSource& source);

// The stop reason of the turn metric for a completed prompt: `Refusal` has none of its own.
core::agent_turn_metric::StopReason metric_stop_reason(acp::StopReason reason);

// The timing of one turn, owned by the turn task.
class TurnClock {
 public:
  // Starts now: the monotonic instant and the wall-clock text (RFC 3339, UTC).
  TurnClock();
  explicit TurnClock(std::chrono::steady_clock::time_point started, std::string started_at)
      : started_(started), started_at_(std::move(started_at)) {}

  std::chrono::steady_clock::time_point started() const { return started_; }
  const std::string& started_at() const { return started_at_; }
  // Milliseconds since the start, saturating.
  std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point now) const;

  // The snapshot the turn metric carries; the total is measured at `now`.
  core::agent_turn_metric::TurnTiming timing(
      std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now()) const;

  std::optional<std::string> semantic_route;
  std::optional<std::uint64_t> semantic_route_ms;
  std::optional<std::string> brief;  // the grounding's label
  std::optional<std::uint64_t> brief_ms;
  std::optional<std::uint64_t> brief_bytes;
  std::optional<std::uint64_t> agent_start_ms;

 private:
  std::chrono::steady_clock::time_point started_;
  std::string started_at_;
};

// Emits "turn_completed" (empty payload; context: the channel, no session, the turn id) once,
// when released, if it holds an observer.
class TurnCompletionGuard {
 public:
  TurnCompletionGuard(std::optional<observer::ObserverHandle> observer,
                      std::optional<std::size_t> agent_index, std::string turn_id,
                      std::optional<base::Uuid> channel)
      : observer_(std::move(observer)),
        agent_index_(agent_index),
        turn_id_(std::move(turn_id)),
        channel_(channel) {}
  TurnCompletionGuard(TurnCompletionGuard&& other) noexcept
      : observer_(std::exchange(other.observer_, std::nullopt)),
        agent_index_(other.agent_index_),
        turn_id_(std::move(other.turn_id_)),
        channel_(other.channel_) {}
  TurnCompletionGuard& operator=(TurnCompletionGuard&&) = delete;
  TurnCompletionGuard(const TurnCompletionGuard&) = delete;
  TurnCompletionGuard& operator=(const TurnCompletionGuard&) = delete;
  ~TurnCompletionGuard();

 private:
  std::optional<observer::ObserverHandle> observer_;
  std::optional<std::size_t> agent_index_;
  std::string turn_id_;
  std::optional<base::Uuid> channel_;
};

}  // namespace tavrel::pool
