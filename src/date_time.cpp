/*
 * Renders the person's date and time settings as prompt text: the clock text, the context line
 * that embeds it, and the system-prompt section. The configured zone is looked up in the time-zone
 * database on every call. An unset or unknown name falls back to UTC, both for the time shown and
 * for the zone named in the context line.
 */
#include "date_time.hpp"

#include <array>
#include <stdexcept>
#include <string_view>

namespace tavrel::date_time {
namespace {

// Indexed by the weekday's C encoding, so Sunday must stay first and the order must not change.
constexpr std::array<std::string_view, 7> kWeekdays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                       "Thursday", "Friday", "Saturday"};

// The configured zone when the time-zone database knows it; nothing means UTC.
const date::time_zone* known_zone(const core::DateTimeDisplay& display) {
  if (!display.time_zone()) return nullptr;
  try {
    return date::locate_zone(*display.time_zone());
  } catch (const std::runtime_error&) {
    // The database reports an unknown name only by throwing; such a zone falls back to UTC.
    return nullptr;
  }
}

std::string_view weekday_name(date::local_seconds local) {
  const date::weekday day{date::floor<date::days>(local)};
  // Flooring the local seconds to days gives the calendar day; for example, local time 0
  // (1970-01-01) is a Thursday, encoding 4, so kWeekdays[4] is returned.
  return kWeekdays[day.c_encoding()];
}

}  // namespace

std::string clock_text(const core::DateTimeDisplay& display, std::chrono::sys_seconds now) {
  if (const date::time_zone* zone = known_zone(display)) {
    const date::zoned_seconds zoned{zone, now};
    return std::string(weekday_name(zoned.get_local_time())) + ", " +
           display.format_date_time(zoned);
  }
  // With no known zone, the UTC instant is read as local time, so the weekday is the UTC one.
  const date::local_seconds local{now.time_since_epoch()};
  return std::string(weekday_name(local)) + ", " + display.format_date_time(now);
}

std::string context_line(const core::DateTimeDisplay& display, std::chrono::sys_seconds now) {
  std::string date_style;
  // The date style is chosen as the first of these that is set: the effective format, then the
  // locale, for example "de-DE" giving "de-DE dates", then a fixed wording.
  if (auto pattern = display.effective_date_format()) {
    date_style = *pattern;
  } else if (display.locale()) {
    date_style = *display.locale() + " dates";
  } else {
    date_style = "dates with the month as a word";
  }

  std::string_view clock_style = "their locale's clock";
  if (auto clock = display.effective_time_format()) {
    clock_style = *clock == core::TimeFormat::Hour12 ? "12-hour clock with AM/PM" : "24-hour clock";
  }

  // Uses the same lookup as clock_text, so the zone named here always matches the time shown.
  const std::string zone = known_zone(display) ? *display.time_zone() : std::string("UTC");

  std::string line = "Person's time: " + clock_text(display, now);
  line += ". Write dates and times for people as " + date_style + ", ";
  line += clock_style;
  line += ", in " + zone + "; ISO 8601 only in commands, code, file names and data.";
  return line;
}

std::optional<std::string> system_section(const std::optional<core::DateTimeDisplay>& display) {
  if (!display) return std::nullopt;
  auto sentence = display->instructions();
  if (!sentence) return std::nullopt;
  return "[Dates and times]\n" + *sentence;
}

}  // namespace tavrel::date_time
