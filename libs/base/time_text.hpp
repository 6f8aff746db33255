// Wall-clock time as RFC 3339 text, and the duration text used in log and error messages.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tavrel::base {

using SystemTime = std::chrono::system_clock::time_point;

// RFC 3339 in UTC with the offset "+00:00" (never "Z"); the fraction of a second is written only
// as far as needed: none when zero, otherwise 3, 6 or 9 digits.
std::string rfc3339_utc(SystemTime t);
std::string rfc3339_utc_now();

// RFC 3339 with a fixed number of fraction digits (0, 3, 6 or 9) and "Z" or "+00:00".
enum class Rfc3339Offset { kZ, kPlusZero };
std::string rfc3339_utc_fixed(SystemTime t, int fraction_digits, Rfc3339Offset offset);

// A count of seconds since the epoch as RFC 3339 in UTC with whole seconds, for any value: a
// year outside 0..9999 (which RFC 3339 itself cannot write) gets its sign and at least four
// digits, as ISO 8601's expanded years do ("+10000-01-01T00:00:00Z"); callers that need plain
// RFC 3339 check the range first.
std::string rfc3339_utc_seconds(std::int64_t seconds, Rfc3339Offset offset);

// Parses RFC 3339 date-time text ("T" or "t" or space separator, "Z"/"z" or a numeric offset,
// any number of fraction digits up to nanoseconds); nothing on any other input.
std::optional<SystemTime> parse_rfc3339(std::string_view text);

// Whole seconds since the Unix epoch.
std::int64_t unix_seconds(SystemTime t);
std::int64_t unix_seconds_now();

// Duration text as the log and error messages write it: the largest fitting unit among s, ms,
// µs and ns, with as many decimals as needed and no trailing zeros: "600s", "12.5s", "250ms",
// "1.5µs", "100ns", "0ns".
std::string duration_text(std::chrono::nanoseconds d);

}  // namespace tavrel::base
