/*
 * Implements a per-slot circuit breaker. Crashes are kept as timestamps in a sliding window, and
 * reaching `kCrashesToOpen` opens the circuit for `kCircuitOpenPeriod`. While it is open, crashes
 * and refills are refused. The first crash or refill after that period closes the circuit
 * half-open for one probe. A failed respawn, reported through `respawn_drained`, opens it again.
 */
#include "harness/slots/slot_circuit.hpp"

#include <algorithm>
#include <cmath>

#include "queue/event_queue.hpp"

namespace tavrel {

std::chrono::nanoseconds respawn_backoff(std::size_t recent_crashes, SlotCircuit::WallTime wall) {
  // The clamp turns zero crashes into one and keeps the shift small. For example, 1 crash gives 1
  // s, 3 give 4 s and 6 or more give 32 s before the cap and jitter are applied.
  const std::size_t n = std::clamp<std::size_t>(recent_crashes, 1, 6);
  const double base = std::min<double>(static_cast<double>(1U << (n - 1)),
                                       static_cast<double>(kMaxRespawnBackoff.count()));
  // The same jitter as the queue's retry back-off.
  const double seconds = base * queue::retry_jitter_factor(wall);
  return std::chrono::nanoseconds(std::llround(seconds * 1e9));
}

CrashDecision SlotCircuit::record_crash(Instant now, WallTime wall) {
  if (open_until_) {
    if (now < *open_until_) return {CrashDecision::Kind::kOpen, {}};
    // Once the open period has passed, the crash becomes a probe with no delay and is not itself
    // recorded.
    close_half_open(now);
    return {CrashDecision::Kind::kProbe, {}};
  }
  recent_crashes_.push_back(now);
  // Entries at least `kCrashWindow` old are dropped after the new one is added, so the count
  // includes this crash.
  std::erase_if(recent_crashes_, [now](Instant t) { return now - t >= kCrashWindow; });
  const std::size_t n = recent_crashes_.size();
  if (n >= kCrashesToOpen) {
    open_until_ = now + kCircuitOpenPeriod;
    return {CrashDecision::Kind::kOpen, {}};
  }
  return {CrashDecision::Kind::kBackoff, respawn_backoff(n, wall)};
}

bool SlotCircuit::begin_refill(Instant now) {
  if (respawn_pending_) return false;
  if (open_until_) {
    if (now < *open_until_) return false;
    close_half_open(now);
  }
  respawn_pending_ = true;
  return true;
}

void SlotCircuit::respawn_drained(bool succeeded, Instant now) {
  respawn_pending_ = false;
  // A successful respawn leaves the circuit as it is; a failed one reopens it for the full period.
  if (!succeeded) open_until_ = now + kCircuitOpenPeriod;
}

void SlotCircuit::close_half_open(Instant now) {
  // Two entries, so that a single further crash within the window opens the circuit again.
  recent_crashes_.assign(2, now);
  open_until_.reset();
}

std::vector<SlotCircuit> closed_circuits(std::size_t slots) {
  return std::vector<SlotCircuit>(slots);
}

}  // namespace tavrel
