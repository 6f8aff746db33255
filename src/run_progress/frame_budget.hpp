// The one token bucket of the process that limits the step and progress frames of all runs
// together: a token is earned every `interval_ms`, at most `burst` are held. Held by the run
// progress service behind a plain lock; a run's tracker takes a token when it publishes a step
// or progress frame. Pure value arithmetic on times given by the caller; never reads a clock.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "run_progress/records.hpp"

namespace tavrel::run_progress {

inline constexpr std::uint64_t kDefaultFrameIntervalMs = 4000;
inline constexpr std::uint32_t kDefaultFrameBurst = 6;

struct FrameBudget {
  std::uint64_t interval_ms = kDefaultFrameIntervalMs;
  std::uint32_t burst = kDefaultFrameBurst;
  std::uint32_t tokens = kDefaultFrameBurst;  // starts full
  std::optional<Time> last_refill;

  static FrameBudget with(std::uint64_t interval_ms, std::uint32_t burst) {
    return FrameBudget{interval_ms, burst, burst, std::nullopt};
  }

  // A copy brought up to `now`: a token for every whole interval since the last refill, never
  // beyond `burst`. A full bucket restarts its interval at `now`; otherwise the part of an
  // interval already waited counts towards the next token.
  FrameBudget level(Time now) const;

  // Brings the budget up to `now` and spends a token when there is one.
  bool take(Time now);

  bool operator==(const FrameBudget&) const = default;
};

}  // namespace tavrel::run_progress
