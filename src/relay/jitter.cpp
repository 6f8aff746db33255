/*
 * Scales a pause by a factor taken from the sub-second part of the wall clock, so pauses started
 * at different moments spread apart.
 */
#include "relay/jitter.hpp"

#include <cmath>
#include <cstdint>
#include <limits>

namespace tavrel::relay {

double jitter_factor(std::chrono::system_clock::time_point now) {
  const auto since_epoch =
      std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch());
  // A clock before 1970 has a negative count, whose remainder would be negative, so it takes the
  // lowest factor.
  if (since_epoch.count() < 0) return 0.8;
  const std::int64_t sub_second = since_epoch.count() % 1'000'000'000;
  // Example: 500,000,000 ns into the second gives 0.8 + 0.1164 × 0.4 ≈ 0.847.
  return 0.8 + (static_cast<double>(sub_second) / 4294967295.0) * 0.4;
}

std::chrono::nanoseconds jittered_duration(std::chrono::nanoseconds d,
                                           std::chrono::system_clock::time_point now) {
  const std::int64_t whole = d.count() / 1'000'000'000;
  const std::int64_t nanos = d.count() % 1'000'000'000;
  const double seconds = static_cast<double>(whole) + static_cast<double>(nanos) / 1e9;
  const double scaled = std::round(seconds * jitter_factor(now) * 1e9);
  // A negative `d` ends here as zero, and a product past the int64 range saturates. Example: 5 s
  // at a factor of 0.847 gives about 4.23 s.
  if (scaled <= 0) return std::chrono::nanoseconds(0);
  if (scaled >= static_cast<double>(std::numeric_limits<std::int64_t>::max())) {
    return std::chrono::nanoseconds::max();
  }
  return std::chrono::nanoseconds(static_cast<std::int64_t>(scaled));
}

std::chrono::nanoseconds jittered_duration(std::chrono::nanoseconds d) {
  return jittered_duration(d, std::chrono::system_clock::now());
}

}  // namespace tavrel::relay
