/*
 * Validates a person's date and time preferences and renders dates and times for them. from_parts
 * keeps each of locale, zone, date pattern and clock only when its trimmed text passes a shape
 * check, and it stores the texts rather than parsed forms. The effective pattern and clock fall
 * back to United States defaults when the locale's region is US, or, when there is no region, when
 * the zone is one of the listed US zones. instructions and format_local each re-parse the stored
 * pattern, and they fall back to day, English month abbreviation and year when no pattern applies.
 */
#include "core/date_time_display.hpp"

#include <array>
#include <cstdlib>

#include "base/utf8.hpp"

namespace tavrel::core::date_time_display {
namespace {

// These are byte limits on the whole locale tag, the zone name and each locale subtag. A language
// subtag needs two to eight letters.
constexpr std::size_t kMaxLocaleBytes = 35;
constexpr std::size_t kMaxZoneBytes = 64;
constexpr std::size_t kMinLanguageSubtagBytes = 2;
constexpr std::size_t kMaxSubtagBytes = 8;
constexpr std::string_view kUsDatePattern = "MM/DD/YYYY";

constexpr std::array<std::string_view, 12> kMonthAbbreviations = {
    "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// The zones of the fifty states, under their current and legacy IANA names.
constexpr std::array<std::string_view, 47> kUsTimeZones = {
    "America/Adak",
    "America/Anchorage",
    "America/Atka",
    "America/Boise",
    "America/Chicago",
    "America/Denver",
    "America/Detroit",
    "America/Fort_Wayne",
    "America/Indiana/Indianapolis",
    "America/Indiana/Knox",
    "America/Indiana/Marengo",
    "America/Indiana/Petersburg",
    "America/Indiana/Tell_City",
    "America/Indiana/Vevay",
    "America/Indiana/Vincennes",
    "America/Indiana/Winamac",
    "America/Indianapolis",
    "America/Juneau",
    "America/Kentucky/Louisville",
    "America/Kentucky/Monticello",
    "America/Knox_IN",
    "America/Los_Angeles",
    "America/Louisville",
    "America/Menominee",
    "America/Metlakatla",
    "America/New_York",
    "America/Nome",
    "America/North_Dakota/Beulah",
    "America/North_Dakota/Center",
    "America/North_Dakota/New_Salem",
    "America/Phoenix",
    "America/Shiprock",
    "America/Sitka",
    "America/Yakutat",
    "Navajo",
    "Pacific/Honolulu",
    "Pacific/Johnston",
    "US/Alaska",
    "US/Aleutian",
    "US/Arizona",
    "US/Central",
    "US/East-Indiana",
    "US/Eastern",
    "US/Hawaii",
    "US/Indiana-Starke",
    "US/Mountain",
    "US/Pacific",
};

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_alnum(char c) { return is_ascii_letter(c) || is_ascii_digit(c); }
bool is_date_separator(char c) { return c == ' ' || c == '-' || c == '.' || c == '/'; }

bool all_of(std::string_view text, bool (*pred)(char)) {
  for (char c : text) {
    if (!pred(c)) return false;
  }
  return true;
}

// Splits a locale at every "-" and "_"; empty subtags are kept so the caller can refuse them.
std::vector<std::string_view> locale_subtags(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  // The loop runs one past the end so that the final subtag is pushed. "en-US" gives {"en", "US"},
  // "en--US" gives {"en", "", "US"}, and "en-" ends with an empty subtag. The result always holds
  // at least one element.
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == '-' || text[i] == '_') {
      parts.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  return parts;
}

bool is_time_zone_name(std::string_view name) {
  // Only the shape is checked: an ASCII letter first, then letters, digits and + - / _, with no
  // empty path component and no trailing slash. "Etc/GMT+5" passes, while "America//X" and
  // "Europe/" fail.
  if (name.empty() || name.size() > kMaxZoneBytes) return false;
  if (!is_ascii_letter(name.front())) return false;
  for (char c : name) {
    if (!(is_ascii_alnum(c) || c == '+' || c == '-' || c == '/' || c == '_')) return false;
  }
  return name.find("//") == std::string_view::npos && name.back() != '/';
}

std::optional<std::string_view> trimmed_non_empty(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  const std::string_view trimmed = base::trim_unicode_whitespace(*text);
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

// Pads on the left only, and a value with more digits than width is kept whole: (7, 2) gives "07"
// and (123, 2) gives "123".
std::string zero_padded(std::uint64_t value, std::size_t width) {
  std::string digits = std::to_string(value);
  if (digits.size() < width) digits.insert(0, width - digits.size(), '0');
  return digits;
}

// A signed year zero-padded to four characters, the minus sign counted inside that width.
std::string padded_year(std::int64_t year) {
  // Year -5 gives "-005" and year 12345 gives "12345".
  if (year >= 0) return zero_padded(static_cast<std::uint64_t>(year), 4);
  return "-" + zero_padded(static_cast<std::uint64_t>(-year), 3);
}

// strftime-style "%Y": four digits for years 0 to 9999, otherwise an explicit sign.
std::string strftime_year(std::int64_t year) {
  // Year 2026 gives "2026", -5 gives "-0005" and 12345 gives "+12345".
  if (year >= 0 && year <= 9999) return zero_padded(static_cast<std::uint64_t>(year), 4);
  const std::string sign = year < 0 ? "-" : "+";
  const std::uint64_t magnitude =
      year < 0 ? static_cast<std::uint64_t>(-year) : static_cast<std::uint64_t>(year);
  return sign + zero_padded(magnitude, 4);
}

// "%-d %b %Y": "30 Oct 2026".
std::string day_month_word_year(const date::year_month_day& ymd) {
  // The day is not padded, so the result reads like "5 Mar 2026".
  return std::to_string(static_cast<unsigned>(ymd.day())) + " " +
         std::string(kMonthAbbreviations[static_cast<unsigned>(ymd.month()) - 1]) + " " +
         strftime_year(static_cast<int>(ymd.year()));
}

}  // namespace

std::optional<DatePattern> DatePattern::parse(std::string_view text) {
  if (text.empty() || text.size() > kMaxPatternBytes) return std::nullopt;
  using Kind = DateToken::Kind;
  DatePattern pattern;
  std::size_t years = 0;
  std::size_t months = 0;
  std::size_t days = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    const std::string_view rest = text.substr(i);
    DateToken token;
    std::size_t width = 1;
    // Longer tokens are tried first, so "MM" becomes one padded month rather than two "M" tokens.
    // A lone "Y" matches nothing and fails the parse.
    if (rest.starts_with("YYYY")) {
      token = {Kind::Year, true, '\0'};
      width = 4;
      ++years;
    } else if (rest.starts_with("MM")) {
      token = {Kind::Month, true, '\0'};
      width = 2;
      ++months;
    } else if (rest.starts_with("M")) {
      token = {Kind::Month, false, '\0'};
      ++months;
    } else if (rest.starts_with("DD")) {
      token = {Kind::Day, true, '\0'};
      width = 2;
      ++days;
    } else if (rest.starts_with("D")) {
      token = {Kind::Day, false, '\0'};
      ++days;
    } else if (is_date_separator(rest.front())) {
      token = {Kind::Separator, false, rest.front()};
    } else {
      return std::nullopt;
    }
    // Two date fields in a row are refused. "DDMMYYYY" fails, and "MMM" fails at its third letter
    // rather than counting a second month.
    if (token.kind != Kind::Separator && !pattern.tokens_.empty() &&
        pattern.tokens_.back().kind != Kind::Separator) {
      return std::nullopt;
    }
    pattern.tokens_.push_back(token);
    i += width;
  }
  // Exactly one field of each kind is required, so "DD.MM" and "DD.MM.YYYY.DD" fail. Separators
  // may repeat, so "DD--MM--YYYY" is accepted.
  if (years != 1 || months != 1 || days != 1) return std::nullopt;
  return pattern;
}

std::string DatePattern::render(std::int32_t year, std::uint32_t month, std::uint32_t day) const {
  std::string out;
  for (const DateToken& token : tokens_) {
    switch (token.kind) {
      case DateToken::Kind::Year:
        out += padded_year(year);
        break;
      case DateToken::Kind::Month:
        // Unpadded tokens print the bare number: month 3 gives "3" with "M" and "03" with "MM".
        out += token.padded ? zero_padded(month, 2) : std::to_string(month);
        break;
      case DateToken::Kind::Day:
        out += token.padded ? zero_padded(day, 2) : std::to_string(day);
        break;
      case DateToken::Kind::Separator:
        out += token.separator;
        break;
    }
  }
  return out;
}

bool is_locale(std::string_view text) {
  if (text.empty() || text.size() > kMaxLocaleBytes) return false;
  const auto parts = locale_subtags(text);
  // The text is non-empty and parts always has an element, so front() exists. The first subtag is
  // the language and must be letters only.
  const std::string_view language = parts.front();
  if (language.size() < kMinLanguageSubtagBytes || language.size() > kMaxSubtagBytes ||
      !all_of(language, is_ascii_letter)) {
    return false;
  }
  for (std::size_t i = 1; i < parts.size(); ++i) {
    // Later subtags are one to eight letters or digits. An empty subtag, produced by a doubled or
    // trailing separator, refuses the whole tag.
    if (parts[i].empty() || parts[i].size() > kMaxSubtagBytes || !all_of(parts[i], is_ascii_alnum))
      return false;
  }
  return true;
}

bool is_us_time_zone(std::string_view name) {
  const std::string_view trimmed = base::trim_unicode_whitespace(name);
  for (std::string_view zone : kUsTimeZones) {
    // The comparison is exact after trimming, so "america/new_york" does not match.
    if (zone == trimmed) return true;
  }
  return false;
}

DateTimeDisplay DateTimeDisplay::from_parts(std::optional<std::string_view> locale,
                                            std::optional<std::string_view> time_zone,
                                            std::optional<std::string_view> date_format,
                                            std::optional<std::string_view> time_format) {
  DateTimeDisplay display;
  // Each preference is checked on its own, and an invalid one leaves only itself unset.
  if (auto text = trimmed_non_empty(locale); text && is_locale(*text)) {
    display.locale_ = std::string(*text);
  }
  if (auto text = trimmed_non_empty(time_zone); text && is_time_zone_name(*text)) {
    display.time_zone_ = std::string(*text);
  }
  // The pattern is parsed here only to validate it. The trimmed text is what gets stored and later
  // re-parsed.
  if (auto text = trimmed_non_empty(date_format); text && DatePattern::parse(*text)) {
    display.date_format_ = std::string(*text);
  }
  // Only the exact texts "12h" and "24h" set the clock; "12H" or "24 h" leave it unset.
  if (auto text = trimmed_non_empty(time_format)) {
    if (*text == "12h") display.time_format_ = TimeFormat::Hour12;
    if (*text == "24h") display.time_format_ = TimeFormat::Hour24;
  }
  return display;
}

bool DateTimeDisplay::is_empty() const {
  return !locale_ && !time_zone_ && !date_format_ && !time_format_;
}

std::optional<std::string_view> DateTimeDisplay::region() const {
  if (!locale_) return std::nullopt;
  const auto parts = locale_subtags(*locale_);
  // The region is the first subtag after the language that is two letters or three digits.
  // "zh_Hant_TW" skips "Hant" and gives "TW", and "es-419" gives "419". A one-character subtag
  // ends the search with no region.
  for (std::size_t i = 1; i < parts.size(); ++i) {
    const std::string_view part = parts[i];
    if (part.size() == 2 && all_of(part, is_ascii_letter)) return part;
    if (part.size() == 3 && all_of(part, is_ascii_digit)) return part;
    if (part.size() == 1) return std::nullopt;  // an extension starts here
  }
  return std::nullopt;
}

bool DateTimeDisplay::is_us() const {
  // When a region is present, it decides on its own: "en-GB" with zone America/New_York is not US.
  // With no locale, or a locale without a region, the decision falls back to the zone list.
  if (auto reg = region()) {
    return reg->size() == 2 && (reg->at(0) == 'u' || reg->at(0) == 'U') &&
           (reg->at(1) == 's' || reg->at(1) == 'S');
  }
  return time_zone_ && is_us_time_zone(*time_zone_);
}

std::optional<std::string> DateTimeDisplay::effective_date_format() const {
  if (date_format_) return date_format_;
  if (is_us()) return std::string(kUsDatePattern);
  return std::nullopt;
}

std::optional<TimeFormat> DateTimeDisplay::effective_time_format() const {
  if (time_format_) return time_format_;
  if (is_us()) return TimeFormat::Hour12;
  return std::nullopt;
}

std::optional<std::string> DateTimeDisplay::instructions() const {
  if (is_empty()) return std::nullopt;
  std::string text = "Write dates and times for people the way they read them: ";

  // Follows effective_date_format and adds two non-US fallbacks: the month-word form when no
  // locale is set, and otherwise the locale's own convention.
  if (date_format_) {
    text += "dates as " + *date_format_;
  } else if (is_us()) {
    text += "dates as " + std::string(kUsDatePattern);
  } else if (!locale_) {
    text += "dates with the month as a word (30 Oct 2026)";
  } else {
    text += "dates as people in the " + *locale_ + " locale usually do";
  }
  text += ", ";

  // With no clock preference and no US default, the sentence defers to the locale's clock.
  const auto clock = effective_time_format();
  if (clock == TimeFormat::Hour12) {
    text += "times on a 12-hour clock with AM or PM (9:05 AM)";
  } else if (clock == TimeFormat::Hour24) {
    text += "times on a 24-hour clock (09:05, 17:30)";
  } else {
    text += "times on the clock their locale uses";
  }

  if (time_zone_) text += " in their time zone, " + *time_zone_;
  text += ".";
  if (locale_) text += " Their locale is " + *locale_ + ".";

  text += " This holds for everything people read: messages, titles and headings (\"Triage run ";
  // The example heading renders 30 Oct 2026 through the same pattern as format_local. It gives
  // "30.10.2026" for DD.MM.YYYY, "10/30/2026" for the US default, and "30 Oct 2026" when there is
  // no pattern.
  constexpr date::year_month_day kSampleDay{date::year{2026}, date::October, date::day{30}};
  std::optional<DatePattern> pattern;
  if (auto format = effective_date_format()) pattern = DatePattern::parse(*format);
  text += pattern ? pattern->render(2026, 10, 30) : day_month_word_year(kSampleDay);
  text +=
      "\"), lists, tables and summaries. Convert a UTC or ISO time to their zone before you write "
      "it. Keep ISO 8601 and RFC 3339 only for command and tool arguments, code, file names and "
      "machine-readable data.";
  return text;
}

std::string DateTimeDisplay::format_local(date::local_seconds local,
                                          std::string_view zone_text) const {
  // Flooring to whole days keeps times before 1970 on the right calendar day. The remainder given
  // to hh_mm_ss therefore stays between 0 and 86399 seconds.
  const auto day_start = date::floor<date::days>(local);
  const date::year_month_day ymd{day_start};
  const date::hh_mm_ss<std::chrono::seconds> time_of_day{local - day_start};

  std::string out;
  std::optional<DatePattern> pattern;
  if (auto format = effective_date_format()) pattern = DatePattern::parse(*format);
  if (pattern) {
    out = pattern->render(static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                          static_cast<unsigned>(ymd.day()));
  } else {
    out = day_month_word_year(ymd);
  }
  out += ", ";

  const auto hour = static_cast<unsigned>(time_of_day.hours().count());
  const auto minute = static_cast<unsigned>(time_of_day.minutes().count());
  // Without a 12-hour preference or US default, the 24-hour form is used. Hour 0 shows as 12 AM,
  // 12 as 12 PM and 17 as 5 PM, and seconds are dropped.
  if (effective_time_format() == TimeFormat::Hour12) {
    const unsigned hour12 = hour % 12 == 0 ? 12 : hour % 12;
    out += std::to_string(hour12) + ":" + zero_padded(minute, 2) + (hour < 12 ? " AM" : " PM");
  } else {
    out += zero_padded(hour, 2) + ":" + zero_padded(minute, 2);
  }
  out += " ";
  out += zone_text;
  return out;
}

std::string DateTimeDisplay::format_date_time(const date::zoned_seconds& instant) const {
  const auto info = instant.get_info();
  // The abbreviation is the one in effect at that instant, so a zone with daylight saving time
  // gives different text in summer and winter.
  return format_local(instant.get_local_time(), info.abbrev);
}

std::string DateTimeDisplay::format_date_time(std::chrono::sys_seconds instant) const {
  // The UTC instant's count is reused as a local time, so the wall clock shown is UTC's.
  return format_local(date::local_seconds{instant.time_since_epoch()}, "UTC");
}

}  // namespace tavrel::core::date_time_display
