/*
 * Checks how a person's date and time display settings turn a UTC instant into the clock text
 * shown to them, into the context line that embeds that text, and into an optional system prompt
 * section. The display helper builds the settings, and each case is run through clock_text and
 * context_line. A second test checks that the section is absent unless a usable setting exists,
 * and that otherwise it starts with its heading.
 */
#include "date_time.hpp"

#include <gtest/gtest.h>

namespace tavrel::date_time {
namespace {

using core::DateTimeDisplay;
using std::nullopt;

// The trailing parts default to nullopt, so each case names only the parts it sets.
DateTimeDisplay display(std::optional<std::string_view> locale,
                        std::optional<std::string_view> zone = nullopt,
                        std::optional<std::string_view> date_format = nullopt,
                        std::optional<std::string_view> clock = nullopt) {
  return DateTimeDisplay::from_parts(locale, zone, date_format, clock);
}

// 2026-07-03T14:05:09Z, a Friday; 10:05 in New York (EDT), and still Friday in Tokyo at 23:05.
const std::chrono::sys_seconds kSummer{std::chrono::seconds(1783087509)};
// 2026-01-01T03:30:00Z, a Thursday in UTC but still Wednesday evening in Los Angeles.
const std::chrono::sys_seconds kNewYear{std::chrono::seconds(1767238200)};

TEST(DateTimeLine, RendersEachDisplayAsThePersonReadsIt) {
  // Each case pairs the bare clock text with the full context line. The line repeats that text
  // after "Person's time: " and then states the date format, the clock and the zone in words. In
  // the Los Angeles case, 03:30 UTC less the eight hours of PST gives 19:30 on 31 December, so
  // both the weekday and the date come from the local day.
  struct Case {
    const char* name;
    DateTimeDisplay settings;
    std::chrono::sys_seconds now;
    std::string clock;
    std::string line;
  } cases[] = {
      {"24-hour clock, no zone: UTC", display(nullopt, nullopt, nullopt, "24h"), kSummer,
       "Friday, 3 Jul 2026, 14:05 UTC",
       "Person's time: Friday, 3 Jul 2026, 14:05 UTC. Write dates and times for people as dates "
       "with the month as a word, 24-hour clock, in UTC; ISO 8601 only in commands, code, file "
       "names and data."},
      {"US zone alone: US date and clock, zone abbreviation", display(nullopt, "America/New_York"),
       kSummer, "Friday, 07/03/2026, 10:05 AM EDT",
       "Person's time: Friday, 07/03/2026, 10:05 AM EDT. Write dates and times for people as "
       "MM/DD/YYYY, 12-hour clock with AM/PM, in America/New_York; ISO 8601 only in commands, "
       "code, file names and data."},
      {"the local day decides the weekday", display(nullopt, "America/Los_Angeles"), kNewYear,
       "Wednesday, 12/31/2025, 7:30 PM PST",
       "Person's time: Wednesday, 12/31/2025, 7:30 PM PST. Write dates and times for people as "
       "MM/DD/YYYY, 12-hour clock with AM/PM, in America/Los_Angeles; ISO 8601 only in commands, "
       "code, file names and data."},
      {"unknown zone: UTC, named UTC", display(nullopt, "Mars/Olympus_Mons", nullopt, "24h"),
       kSummer, "Friday, 3 Jul 2026, 14:05 UTC",
       "Person's time: Friday, 3 Jul 2026, 14:05 UTC. Write dates and times for people as dates "
       "with the month as a word, 24-hour clock, in UTC; ISO 8601 only in commands, code, file "
       "names and data."},
      {"bare locale: locale dates, locale clock", display("fr"), kSummer,
       "Friday, 3 Jul 2026, 14:05 UTC",
       "Person's time: Friday, 3 Jul 2026, 14:05 UTC. Write dates and times for people as fr "
       "dates, their locale's clock, in UTC; ISO 8601 only in commands, code, file names and "
       "data."},
      {"weekday stays English; configured pattern wins",
       display("de-DE", "Asia/Tokyo", "DD.MM.YYYY", "24h"), kSummer,
       "Friday, 03.07.2026, 23:05 JST",
       "Person's time: Friday, 03.07.2026, 23:05 JST. Write dates and times for people as "
       "DD.MM.YYYY, 24-hour clock, in Asia/Tokyo; ISO 8601 only in commands, code, file names "
       "and data."},
      {"explicit UTC zone", display(nullopt, "UTC"), kSummer, "Friday, 3 Jul 2026, 14:05 UTC",
       "Person's time: Friday, 3 Jul 2026, 14:05 UTC. Write dates and times for people as dates "
       "with the month as a word, their locale's clock, in UTC; ISO 8601 only in commands, code, "
       "file names and data."},
  };
  for (const Case& c : cases) {
    // Labels a failure from either expectation below with the case name.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(clock_text(c.settings, c.now), c.clock);
    EXPECT_EQ(context_line(c.settings, c.now), c.line);
  }
}

TEST(DateTimeSection, PresentOnlyWhenSomethingIsSet) {
  EXPECT_EQ(system_section(nullopt), nullopt);
  EXPECT_EQ(system_section(display(nullopt)), nullopt);
  // A blank locale, an empty zone, a format that is not a pattern and an unknown clock all count
  // as nothing set, so no section appears.
  EXPECT_EQ(system_section(display("  ", "", "not a pattern", "13h")), nullopt);

  const DateTimeDisplay us = display(nullopt, "America/Chicago");
  const auto section = system_section(us);
  ASSERT_TRUE(section);
  // The section is the heading line followed directly by the settings' instructions text.
  EXPECT_EQ(*section, "[Dates and times]\n" + *us.instructions());
  EXPECT_TRUE(
      section->starts_with("[Dates and times]\nWrite dates and times for people the way "
                           "they read them: dates as MM/DD/YYYY"));
  // The section must not end in a newline, so any spacing between sections is left to whatever
  // joins them.
  EXPECT_NE(section->back(), '\n');
}

}  // namespace
}  // namespace tavrel::date_time
