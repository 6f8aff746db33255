// The main loop's timers and the decisions their ticks make. Every decision takes the moment
// it is made, so it can be checked on any clock.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "runtime/poll.hpp"

namespace tavrel {

inline constexpr auto kInactivityTickCap = std::chrono::seconds(30);
inline constexpr auto kPresencePeriod = std::chrono::seconds(60);
inline constexpr auto kTypingPeriod = std::chrono::seconds(3);
inline constexpr auto kMaintenancePeriod = std::chrono::seconds(30);

// The inactivity timer's period: the bound, but at most 30 s; none when the bound is 0.
std::optional<std::chrono::seconds> inactivity_period(std::uint64_t bound_secs);

// Whether an inactivity tick ends the harness: not while busy (a channel in flight, queued
// work, a heartbeat turn), and only once the bound has passed since the last activity.
bool inactivity_exit_due(bool busy, runtime::Clock::time_point last_activity,
                         runtime::Clock::time_point now, std::uint64_t bound_secs);

// What a heartbeat tick does; the first condition that holds decides.
enum class HeartbeatAction { kSkipPoolNotReady, kSkipEvents, kSkipPaused, kSkipBusy, kFire };

HeartbeatAction heartbeat_action(bool pool_ready, bool flushable_work, bool paused,
                                 bool idle_agent);

// The debug line of a skipped heartbeat; empty for kFire.
std::string_view heartbeat_skip_text(HeartbeatAction action);

}  // namespace tavrel
