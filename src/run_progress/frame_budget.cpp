/*
 * take works on a leveled copy from level, keeps its refill time, then spends one token or empties
 * the bucket.
 */
#include "run_progress/frame_budget.hpp"

#include <algorithm>

namespace tavrel::run_progress {

FrameBudget FrameBudget::level(Time now) const {
  FrameBudget out = *this;
  // The first call only starts the clock; the held tokens stay as they are.
  if (!last_refill) {
    out.last_refill = now;
    return out;
  }
  const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(now - *last_refill);
  // A clock that went backwards counts as no time; an interval of 0 earns nothing.
  const std::uint64_t elapsed_ms = waited.count() > 0 ? static_cast<std::uint64_t>(waited.count()) : 0;
  const std::uint64_t earned = interval_ms == 0 ? 0 : elapsed_ms / interval_ms;
  const std::uint64_t room = burst > tokens ? burst - tokens : 0;
  out.tokens = static_cast<std::uint32_t>(tokens + std::min<std::uint64_t>(earned, room));
  if (out.tokens >= burst) {
    out.tokens = burst;
    out.last_refill = now;
  } else {
    // With interval 4000 and 9500 ms waited, two tokens are earned and the refill time moves on
    // 8000 ms. The remaining 1500 ms count towards the next token.
    out.last_refill =
        *last_refill + std::chrono::milliseconds(static_cast<std::int64_t>(earned * interval_ms));
  }
  return out;
}

bool FrameBudget::take(Time now) {
  const FrameBudget leveled = level(now);
  last_refill = leveled.last_refill;
  if (leveled.tokens >= 1) {
    tokens = leveled.tokens - 1;
    return true;
  }
  tokens = 0;
  return false;
}

}  // namespace tavrel::run_progress
