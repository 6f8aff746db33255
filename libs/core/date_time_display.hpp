// How a person wants dates and times written: locale, time zone, numeric date pattern and clock.
//
// `DateTimeDisplay` holds the four preferences after validation and derives from them the date
// pattern and clock in force (United States defaults for US locales and zones), the instruction
// paragraph for the agent's system prompt, and the person's wall-clock text for an instant.
//
// Everything here is a pure function over values: nothing logs, nothing fails with an error value.
// Invalid preference texts are dropped silently at construction. Month names are English and do
// not depend on the process locale. Zone names are validated by shape only; resolving them in the
// time-zone database is the caller's business (see `format_date_time`).
#pragma once

#include <date/tz.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrel::core::date_time_display {

enum class TimeFormat { Hour12, Hour24 };

// One token of a numeric date pattern.
struct DateToken {
  enum class Kind { Year, Month, Day, Separator };
  Kind kind = Kind::Separator;
  bool padded = false;    // "MM"/"DD" (and "YYYY", always padded to four digits)
  char separator = '\0';  // ' ', '-', '.' or '/' for a separator; '\0' otherwise

  friend bool operator==(const DateToken&, const DateToken&) = default;
};

// The parsed form of a pattern such as "DD.MM.YYYY": exactly one year, one month and one day
// token, never two of them side by side without a separator.
class DatePattern {
 public:
  static constexpr std::size_t kMaxPatternBytes = 16;

  // Nothing when the text breaks the pattern rules. Expects trimmed text.
  static std::optional<DatePattern> parse(std::string_view text);

  std::string render(std::int32_t year, std::uint32_t month, std::uint32_t day) const;

  const std::vector<DateToken>& tokens() const { return tokens_; }

 private:
  std::vector<DateToken> tokens_;
};

class DateTimeDisplay {
 public:
  // Each text is trimmed of Unicode white space; an absent, blank or invalid text leaves its
  // preference unset.
  static DateTimeDisplay from_parts(std::optional<std::string_view> locale,
                                    std::optional<std::string_view> time_zone,
                                    std::optional<std::string_view> date_format,
                                    std::optional<std::string_view> time_format);

  bool is_empty() const;
  // The region subtag of the locale, a slice of the stored text; valid while this record lives.
  std::optional<std::string_view> region() const;
  std::optional<std::string> effective_date_format() const;
  std::optional<TimeFormat> effective_time_format() const;
  // The instruction paragraph for the agent; nothing exactly when `is_empty()`.
  std::optional<std::string> instructions() const;

  // "10/30/2026, 9:05 AM PDT": the instant's local date and time in the given zone, with the
  // zone's abbreviation at that instant.
  std::string format_date_time(const date::zoned_seconds& instant) const;
  // The same for an instant shown in UTC (zone text "UTC").
  std::string format_date_time(std::chrono::sys_seconds instant) const;

  const std::optional<std::string>& locale() const { return locale_; }
  const std::optional<std::string>& time_zone() const { return time_zone_; }
  const std::optional<std::string>& date_format() const { return date_format_; }
  std::optional<TimeFormat> time_format() const { return time_format_; }

  friend bool operator==(const DateTimeDisplay&, const DateTimeDisplay&) = default;

 private:
  bool is_us() const;
  std::string format_local(date::local_seconds local, std::string_view zone_text) const;

  std::optional<std::string> locale_;
  std::optional<std::string> time_zone_;
  std::optional<std::string> date_format_;
  std::optional<TimeFormat> time_format_;
};

// A BCP 47-style language tag of the shape the display accepts (e.g. "en-US", "zh_Hant_TW").
bool is_locale(std::string_view text);
// One of the IANA names of the fifty states' zones (exact letter case); trims its argument.
bool is_us_time_zone(std::string_view name);

}  // namespace tavrel::core::date_time_display

namespace tavrel::core {
using date_time_display::DatePattern;
using date_time_display::DateTimeDisplay;
using date_time_display::TimeFormat;
}  // namespace tavrel::core
