// The crash circuit breaker of one agent slot: how soon a lost agent is replaced, and when a
// slot that keeps losing its agent is left alone for a while.
//
// A crash is recorded while the circuit is closed; crashes 60 s old or older are forgotten.
// Fewer than three recent crashes give a jittered back-off before the replacement (0.8–1.2 s
// for the first, 1.6–2.4 s for the second); the third opens the circuit for 300 s, during which
// nothing is replaced. The first crash or refill after that period lets one probe replacement
// through and leaves two crashes on record, so one more crash within a minute opens it again.
//
// Plain values owned by the main loop's task, one per slot, read and written only there. The
// caller passes the clocks in (the monotonic time, and the wall clock for the jitter), so the
// breaker itself reads no clock and never fails.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <optional>
#include <vector>

#include "runtime/poll.hpp"

namespace tavrel {

// Crashes within this window count together.
inline constexpr auto kCrashWindow = std::chrono::seconds(60);
// This many crashes within the window open the circuit.
inline constexpr std::size_t kCrashesToOpen = 3;
// How long an open circuit refuses replacements.
inline constexpr auto kCircuitOpenPeriod = std::chrono::seconds(300);
// The longest back-off before jitter.
inline constexpr auto kMaxRespawnBackoff = std::chrono::seconds(30);

struct CrashDecision {
  enum class Kind { kBackoff, kOpen, kProbe };
  Kind kind = Kind::kBackoff;
  std::chrono::nanoseconds delay{};  // the back-off; zero for a probe and when open

  bool starts_replacement() const { return kind != Kind::kOpen; }
};

class SlotCircuit {
 public:
  using Instant = runtime::Clock::time_point;
  using WallTime = std::chrono::system_clock::time_point;

  // A crash of the slot's agent at `now`; `wall` feeds the back-off's jitter only.
  CrashDecision record_crash(Instant now, WallTime wall);

  // The maintenance pass over the slot while it holds no agent and no turn has it: true when a
  // replacement is to start now (the respawn-pending flag is then set). Skips a slot with a
  // replacement under way or an open circuit; an expired circuit is closed half-open first.
  bool begin_refill(Instant now);

  // The main loop took the slot's respawn result: the flag is cleared; a failed replacement
  // opens the circuit for the open period from `now` (the recent crashes stay as they are).
  void respawn_drained(bool succeeded, Instant now);

  void set_respawn_pending() { respawn_pending_ = true; }
  bool respawn_pending() const { return respawn_pending_; }
  const std::deque<Instant>& recent_crashes() const { return recent_crashes_; }
  const std::optional<Instant>& open_until() const { return open_until_; }

 private:
  void close_half_open(Instant now);

  std::deque<Instant> recent_crashes_;  // oldest first
  std::optional<Instant> open_until_;
  bool respawn_pending_ = false;
};

// The back-off for the n-th recent crash (n ≥ 1): 2^(min(n, 6) − 1) s, at most 30 s, times the
// jitter factor of the wall clock (0.8 + 0.4 × sub-second nanoseconds ÷ 10^9; 0.8 before the
// epoch), rounded to the nanosecond.
std::chrono::nanoseconds respawn_backoff(std::size_t recent_crashes, SlotCircuit::WallTime wall);

// One closed circuit per configured agent slot.
std::vector<SlotCircuit> closed_circuits(std::size_t slots);

}  // namespace tavrel
