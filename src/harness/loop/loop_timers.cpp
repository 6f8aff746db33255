/*
 * Decisions for the main loop's timers: the inactivity period, whether inactivity ends the run,
 * and which heartbeat action a tick takes, with the debug text for skips. None of them reads the
 * clock; callers pass now.
 */
#include "harness/loop/loop_timers.hpp"

#include <algorithm>

namespace tavrel {

std::optional<std::chrono::seconds> inactivity_period(std::uint64_t bound_secs) {
  if (bound_secs == 0) return std::nullopt;
  // Example: a bound of 120 s gives a 30 s period, so the exit is checked at most about 30 s late;
  // a bound of 10 s gives 10 s.
  const auto cap = static_cast<std::uint64_t>(kInactivityTickCap.count());
  return std::chrono::seconds(static_cast<std::int64_t>(std::min(bound_secs, cap)));
}

bool inactivity_exit_due(bool busy, runtime::Clock::time_point last_activity,
                         runtime::Clock::time_point now, std::uint64_t bound_secs) {
  if (busy || bound_secs == 0) return false;
  // A clock reading earlier than the last activity never triggers an exit, which avoids a negative
  // idle time.
  if (now < last_activity) return false;
  const auto idle = std::chrono::duration_cast<std::chrono::seconds>(now - last_activity);
  // Idle time is truncated to whole seconds: 59.9 s idle against a 60 s bound is not yet due.
  return static_cast<std::uint64_t>(idle.count()) >= bound_secs;
}

HeartbeatAction heartbeat_action(bool pool_ready, bool flushable_work, bool paused,
                                 bool idle_agent) {
  if (!pool_ready) return HeartbeatAction::kSkipPoolNotReady;
  if (flushable_work) return HeartbeatAction::kSkipEvents;
  if (paused) return HeartbeatAction::kSkipPaused;
  if (!idle_agent) return HeartbeatAction::kSkipBusy;
  return HeartbeatAction::kFire;
}

std::string_view heartbeat_skip_text(HeartbeatAction action) {
  switch (action) {
    case HeartbeatAction::kSkipPoolNotReady: return "heartbeat_skipped_pool_not_ready";
    case HeartbeatAction::kSkipEvents: return "heartbeat_skipped_events";
    case HeartbeatAction::kSkipPaused: return "heartbeat_skipped_paused";
    case HeartbeatAction::kSkipBusy: return "heartbeat_skipped_busy";
    case HeartbeatAction::kFire: return "";
  }
  return "";
}

}  // namespace tavrel
