/*
 * Converts between system_clock time points and RFC 3339 text, in UTC only, and writes durations
 * in compact units. Dates pass through two day-count conversions on the proleptic Gregorian
 * calendar. format and civil_text first split a time into whole seconds and a non-negative
 * fraction. parse_rfc3339 reads fixed-width fields, validates them, and folds the offset into UTC
 * seconds.
 */
#include "base/time_text.hpp"

#include <cstdio>

namespace tavrel::base {
namespace {

using std::chrono::nanoseconds;

// Days since 1970-01-01 to a proleptic Gregorian date (Howard Hinnant's civil_from_days).
void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  // Shifts the count so that day 0 is 0000-03-01; years then run March to February, which puts the
  // leap day last, and an era is 400 years of 146097 days. Worked example: z=0 gives era 4, doe
  // 135080, yoe 369, doy 306 and mp 10, hence day 1 and month 1, and year 1969 becomes 1970.
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
}

std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // The inverse of civil_from_days: January and February count in the previous March-based year.
  // For example, 1970-01-01 gives 0.
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// "YYYY-MM-DDTHH:MM:SS" of a count of seconds since the epoch; a year outside 0..9999 is written
// with its sign and at least four digits (ISO 8601's expanded form: "+10000", "-0001").
std::string civil_text(std::int64_t secs) {
  // Floor division: -1 s gives days -1 and rem 86399, i.e. 1969-12-31T23:59:59. Plain / and %
  // would give a negative time of day.
  std::int64_t days = secs / 86400;
  std::int64_t rem = secs % 86400;
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  std::int64_t y;
  unsigned mo, d;
  civil_from_days(days, y, mo, d);
  // The width in %+05 includes the sign: 10000 prints as "+10000" and -1 as "-0001".
  const bool plain_year = y >= 0 && y <= 9999;
  char buf[64];
  int n = std::snprintf(
      buf, sizeof buf,
      plain_year ? "%04lld-%02u-%02uT%02d:%02d:%02d" : "%+05lld-%02u-%02uT%02d:%02d:%02d",
      static_cast<long long>(y), mo, d, static_cast<int>(rem / 3600),
      static_cast<int>(rem / 60 % 60), static_cast<int>(rem % 60));
  return std::string(buf, static_cast<std::size_t>(n));
}

std::string format(SystemTime t, int digits, std::string_view offset) {
  const std::int64_t ns =
      std::chrono::duration_cast<nanoseconds>(t.time_since_epoch()).count();
  std::int64_t secs = ns / 1'000'000'000;
  std::int64_t frac = ns % 1'000'000'000;
  if (frac < 0) {
    frac += 1'000'000'000;
    --secs;
  }
  std::string out = civil_text(secs);
  if (digits > 0) {
    char fbuf[16];
    // The fraction is printed as nine digits and its first `digits` are kept, so it is truncated:
    // 123456789 ns with 3 digits gives ".123".
    std::snprintf(fbuf, sizeof fbuf, "%09lld", static_cast<long long>(frac));
    out += '.';
    out.append(fbuf, static_cast<std::size_t>(digits));
  }
  out += offset;
  return out;
}

// Reads exactly `count` ASCII digits; i advances only on success.
bool read_digits(std::string_view s, std::size_t& i, std::size_t count, int& value) {
  if (i + count > s.size()) return false;
  value = 0;
  for (std::size_t k = 0; k < count; ++k) {
    char c = s[i + k];
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  i += count;
  return true;
}

}  // namespace

std::string rfc3339_utc(SystemTime t) {
  const std::int64_t ns =
      std::chrono::duration_cast<nanoseconds>(t.time_since_epoch()).count();
  std::int64_t frac = ns % 1'000'000'000;
  if (frac < 0) frac += 1'000'000'000;
  // Picks the shortest exact width among 0, 3, 6 and 9: 120000000 ns gives ".120", and 120000 ns
  // gives ".000120".
  int digits = frac == 0 ? 0 : frac % 1'000'000 == 0 ? 3 : frac % 1'000 == 0 ? 6 : 9;
  return format(t, digits, "+00:00");
}

std::string rfc3339_utc_now() { return rfc3339_utc(std::chrono::system_clock::now()); }

std::string rfc3339_utc_fixed(SystemTime t, int fraction_digits, Rfc3339Offset offset) {
  // Any count other than 0, 3 or 6 becomes 9, so format never copies more than the nine digits it
  // prints.
  if (fraction_digits != 0 && fraction_digits != 3 && fraction_digits != 6) fraction_digits = 9;
  return format(t, fraction_digits, offset == Rfc3339Offset::kZ ? "Z" : "+00:00");
}

std::string rfc3339_utc_seconds(std::int64_t seconds, Rfc3339Offset offset) {
  return civil_text(seconds) + (offset == Rfc3339Offset::kZ ? "Z" : "+00:00");
}

std::optional<SystemTime> parse_rfc3339(std::string_view s) {
  std::size_t i = 0;
  int year, month, day, hour, minute, second;
  // Each date and time field must be exactly its width in digits, so "2024-1-05" is rejected.
  if (!read_digits(s, i, 4, year) || i >= s.size() || s[i++] != '-') return std::nullopt;
  if (!read_digits(s, i, 2, month) || i >= s.size() || s[i++] != '-') return std::nullopt;
  if (!read_digits(s, i, 2, day) || i >= s.size()) return std::nullopt;
  char sep = s[i++];
  if (sep != 'T' && sep != 't' && sep != ' ') return std::nullopt;
  if (!read_digits(s, i, 2, hour) || i >= s.size() || s[i++] != ':') return std::nullopt;
  if (!read_digits(s, i, 2, minute) || i >= s.size() || s[i++] != ':') return std::nullopt;
  if (!read_digits(s, i, 2, second)) return std::nullopt;
  std::int64_t nanos = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    std::size_t start = i;
    std::int64_t scale = 100'000'000;
    // Each digit is weighted by its place: ".25" adds 200000000 and 50000000. After nine digits
    // scale reaches zero, so further digits are accepted but add nothing.
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      nanos += (s[i] - '0') * scale;
      scale /= 10;
      ++i;
    }
    if (i == start) return std::nullopt;
  }
  // An offset, either Z or ±hh:mm, is required.
  if (i >= s.size()) return std::nullopt;
  int offset_minutes = 0;
  if (s[i] == 'Z' || s[i] == 'z') {
    ++i;
  } else if (s[i] == '+' || s[i] == '-') {
    int sign = s[i++] == '-' ? -1 : 1;
    int oh, om;
    if (!read_digits(s, i, 2, oh) || i >= s.size() || s[i++] != ':' || !read_digits(s, i, 2, om))
      return std::nullopt;
    if (oh > 23 || om > 59) return std::nullopt;
    // "+02:00" gives 120 minutes. It is subtracted below, so 10:00+02:00 becomes 08:00 UTC.
    offset_minutes = sign * (oh * 60 + om);
  } else {
    return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  static constexpr int kMonthDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The table allows February 29; the next check rejects it in common years (1900 is not a leap
  // year, 2000 is).
  if (month < 1 || month > 12 || day < 1 || day > kMonthDays[month - 1]) return std::nullopt;
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (month == 2 && day == 29 && !leap) return std::nullopt;
  if (hour > 23 || minute > 59 || second > 60) return std::nullopt;
  if (second == 60) second = 59;  // a leap second reads as the last second of its minute
  std::int64_t days = days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  std::int64_t secs = days * 86400 + hour * 3600 + minute * 60 + second - offset_minutes * 60;
  return SystemTime(std::chrono::duration_cast<SystemTime::duration>(
      std::chrono::seconds(secs) + nanoseconds(nanos)));
}

std::int64_t unix_seconds(SystemTime t) {
  // Floors rather than truncating, so half a second before the epoch gives -1, not 0.
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

std::int64_t unix_seconds_now() { return unix_seconds(std::chrono::system_clock::now()); }

std::string duration_text(nanoseconds d) {
  std::int64_t total = d.count();
  const bool negative = total < 0;
  if (negative) total = -total;
  std::int64_t whole, frac, frac_scale;
  const char* unit;
  // Chooses the largest unit of which the duration holds at least one whole.
  if (total >= 1'000'000'000) {
    whole = total / 1'000'000'000, frac = total % 1'000'000'000, frac_scale = 100'000'000;
    unit = "s";
  } else if (total >= 1'000'000) {
    whole = total / 1'000'000, frac = total % 1'000'000, frac_scale = 100'000;
    unit = "ms";
  } else if (total >= 1'000) {
    whole = total / 1'000, frac = total % 1'000, frac_scale = 100;
    unit = "\xc2\xb5s";
  } else {
    whole = total, frac = 0, frac_scale = 0;
    unit = "ns";
  }
  // Written into a fixed buffer: at most a sign, 19 digits, a point, 9 decimals and a unit.
  char buf[48];
  std::size_t n = static_cast<std::size_t>(
      std::snprintf(buf, sizeof buf, "%s%lld", negative ? "-" : "", static_cast<long long>(whole)));
  // Fraction digits are written from the most significant and stop once the remainder is zero,
  // leaving no trailing zeros: 2050000 ns gives "2.05ms".
  if (frac != 0) {
    buf[n++] = '.';
    while (frac != 0 && frac_scale != 0) {
      buf[n++] = static_cast<char>('0' + frac / frac_scale);
      frac %= frac_scale;
      frac_scale /= 10;
    }
  }
  for (const char* u = unit; *u != '\0'; ++u) buf[n++] = *u;
  return std::string(buf, n);
}

}  // namespace tavrel::base
