// The jitter of every relay back-off and pause (HTTP retries, the first connection, the
// rate-limit gate, reconnection): the pause is scaled by a factor between 0.8 and about 0.893
// taken from the sub-second part of the wall clock. Pure apart from reading the clock; never
// fails.
#pragma once

#include <chrono>

namespace tavrel::relay {

// 0.8 + (nanoseconds of the current second / 4294967295) * 0.4; 0.8 for a clock before 1970.
double jitter_factor(std::chrono::system_clock::time_point now);

// `d` scaled by the factor of `now`, rounded to the nearest nanosecond.
std::chrono::nanoseconds jittered_duration(std::chrono::nanoseconds d,
                                           std::chrono::system_clock::time_point now);
// The same with the current wall clock.
std::chrono::nanoseconds jittered_duration(std::chrono::nanoseconds d);

}  // namespace tavrel::relay
