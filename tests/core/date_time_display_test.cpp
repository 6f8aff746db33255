/*
 * Tests DateTimeDisplay, which keeps a locale, time zone, date pattern and clock choice. Each part
 * is validated on its own and dropped if invalid. From them it derives US defaults, an
 * instructions paragraph and rendered date-times. from_parts takes all four texts, the effective_*
 * accessors combine stored values with the US test, and format_date_time renders through the date
 * library's zone database. The last test compares renderings with a tab-separated reference file.
 */
#include "core/date_time_display.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "support/paths.hpp"

namespace tavrel::core::date_time_display {
namespace {

using std::nullopt;
using opt = std::optional<std::string>;

// Every part is optional, so each test names only the parts it checks.
DateTimeDisplay display(std::optional<std::string_view> locale,
                        std::optional<std::string_view> zone = nullopt,
                        std::optional<std::string_view> date_format = nullopt,
                        std::optional<std::string_view> clock = nullopt) {
  return DateTimeDisplay::from_parts(locale, zone, date_format, clock);
}

// Input is trimmed of Unicode white space and split by '-' or '_' into subtags of up to 8 letters
// or digits, none of them empty. The first subtag must be 2 to 8 letters, and the whole text is at
// most 35 bytes (2+1+8+1+8+1+8+1+5 in the longest row).
TEST(DateTimeDisplayParts, LocalesAreValidatedAndStoredTrimmed) {
  struct Case {
    std::string input;
    opt stored;
  } cases[] = {
      {"  en-US \t", "en-US"},
      {"\u3000de_DE\u00a0", "de_DE"},
      {"english-language-tag", "english-language-tag"},  // subtags of 7, 8 and 3
      {"zh-Hant-TW", "zh-Hant-TW"},
      {"es-419", "es-419"},
      {"e", nullopt},
      {"abcdefghi-US", nullopt},
      {"en--US", nullopt},
      {"en-", nullopt},
      {"-en", nullopt},
      {"1en", nullopt},
      {"en-abcdefghi", nullopt},
      {"en-U$", nullopt},
      {"aa-bbbbbbbb-cccccccc-dddddddd-eeeee", "aa-bbbbbbbb-cccccccc-dddddddd-eeeee"},  // 35 bytes
      {"aa-bbbbbbbb-cccccccc-dddddddd-eeeeee", nullopt},                               // 36 bytes
      {"   ", nullopt},
      {"", nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(display(c.input).locale(), c.stored) << c.input;
  }
  EXPECT_EQ(display(nullopt).locale(), nullopt);
}

// Any zone of the right shape is kept, even one no database knows. It must start with a letter and
// consist of '/'-separated segments, with no empty segment, no dot or space, and at most 64 bytes.
TEST(DateTimeDisplayParts, ZonesAreCheckedByShapeOnly) {
  struct Case {
    std::string input;
    opt stored;
  } cases[] = {
      {" America/Los_Angeles ", "America/Los_Angeles"},
      {"Mars/Base", "Mars/Base"},
      {"Etc/GMT+5", "Etc/GMT+5"},
      {"UTC", "UTC"},
      {"Europe//Paris", nullopt},
      {"Europe/Paris/", nullopt},
      {"9Zone", nullopt},
      {"Europe/Paris.x", nullopt},
      {"Europe/New York", nullopt},
      {std::string(64, 'A'), std::string(64, 'A')},
      {std::string(65, 'A'), nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(display(nullopt, c.input).time_zone(), c.stored) << c.input;
  }
}

// A pattern needs YYYY, one of MM or M, and one of DD or D, each exactly once, split by at least
// one '-', '.', '/' or space. Separators may repeat or stand at either end, and the trimmed text
// is at most 16 bytes. Lowercase tokens, two-digit years, three-letter months and '_' fail.
TEST(DateTimeDisplayParts, DatePatternsFollowTheTokenRules) {
  struct Case {
    std::string input;
    opt stored;
  } cases[] = {
      {"YYYY-MM-DD", "YYYY-MM-DD"},
      {" D.M.YYYY  ", "D.M.YYYY"},
      {"YYYY--MM-DD", "YYYY--MM-DD"},
      {"/DD/MM/YYYY/", "/DD/MM/YYYY/"},
      {"DD MM YYYY", "DD MM YYYY"},
      {"YYYYMMDD", nullopt},
      {"YY-MM-DD", nullopt},
      {"DD-MM", nullopt},
      {"MM/DD/YYYY/DD", nullopt},
      {"MMM/DD/YYYY", nullopt},
      {"MM/DD/YY", nullopt},
      {"dd.mm.yyyy", nullopt},
      {"DD_MM_YYYY", nullopt},
      {"DD.MM.YYYY\u00e9", nullopt},
      {"DD.MM.YYYY//////", "DD.MM.YYYY//////"},  // 16 bytes
      {"DD.MM.YYYY///////", nullopt},            // 17 bytes
  };
  for (const auto& c : cases) {
    EXPECT_EQ(display(nullopt, nullopt, c.input).date_format(), c.stored) << c.input;
  }
}

TEST(DateTimeDisplayParts, ClockTextsAreExact) {
  // After trimming, only the exact lowercase texts "12h" and "24h" are accepted.
  EXPECT_EQ(display(nullopt, nullopt, nullopt, " 12h ").time_format(), TimeFormat::Hour12);
  EXPECT_EQ(display(nullopt, nullopt, nullopt, "24h").time_format(), TimeFormat::Hour24);
  for (std::string_view text : {"24H", "24", "12H", "12-hour", ""}) {
    EXPECT_EQ(display(nullopt, nullopt, nullopt, text).time_format(), nullopt) << text;
  }
}

TEST(DateTimeDisplayParts, EmptyWhenNothingValidIsGiven) {
  // Invalid parts are dropped one by one, so four bad parts leave an empty display with no
  // instructions, while one valid clock is enough to make it non-empty.
  const auto empty = display("e", "9Zone", "YY", "24");
  EXPECT_TRUE(empty.is_empty());
  EXPECT_EQ(empty.instructions(), nullopt);
  EXPECT_TRUE(display(nullopt).is_empty());
  EXPECT_FALSE(display(nullopt, nullopt, nullopt, "24h").is_empty());
}

// D and M drop the leading zero. YYYY pads to four characters with the sign counted among them, so
// -5 gives "-005", and a five-digit year is written in full.
TEST(DatePatternRender, WritesEachTokenKind) {
  struct Case {
    std::string pattern;
    std::int32_t year;
    std::uint32_t month, day;
    std::string expected;
  } cases[] = {
      {"DD.MM.YYYY", 2026, 10, 30, "30.10.2026"}, {"M/D/YYYY", 2026, 10, 30, "10/30/2026"},
      {"D.M.YYYY", 2026, 3, 5, "5.3.2026"},       {"YYYY-MM-DD", 987, 3, 5, "0987-03-05"},
      {"YYYY-MM-DD", -5, 1, 1, "-005-01-01"},     {"YYYY-MM-DD", 12345, 1, 1, "12345-01-01"},
  };
  for (const auto& c : cases) {
    auto pattern = DatePattern::parse(c.pattern);
    ASSERT_TRUE(pattern) << c.pattern;
    EXPECT_EQ(pattern->render(c.year, c.month, c.day), c.expected) << c.pattern;
  }
}

// The region is the first subtag after the language that is two letters or three digits, returned
// in its own case. A private-use "x" subtag and "1a" give none, and '_' splits subtags too.
TEST(DateTimeDisplayRegion, FindsTheRegionSubtag) {
  struct Case {
    std::string locale;
    std::optional<std::string_view> region;
  } cases[] = {
      {"en-US", "US"},      {"zh-Hant-TW", "TW"}, {"es-419", "419"},    {"en", nullopt},
      {"en-x-us", nullopt}, {"en-us", "us"},      {"sr_Latn_RS", "RS"}, {"en-1a", nullopt},
  };
  for (const auto& c : cases) {
    const auto d = display(c.locale);
    EXPECT_EQ(d.region(), c.region) << c.locale;
  }
}

// A locale with region US, in any case, counts as US. A locale without a region falls back to the
// zone, which must match a US zone name exactly, case included. Any other region, such as GB or
// 419, wins over a US zone. A US match supplies MM/DD/YYYY and the 12-hour clock; anything else
// leaves both unset.
TEST(DateTimeDisplayDefaults, UsTestDecidesPatternAndClock) {
  struct Case {
    opt locale, zone;
    bool us;
  } cases[] = {
      {"EN-us", nullopt, true},
      {"en", "America/Chicago", true},
      {nullopt, "US/Pacific", true},
      {"en-GB", "America/Chicago", false},
      {"en-GB", "America/New_York", false},
      {"en-x-us", nullopt, false},
      {nullopt, "america/chicago", false},
      {nullopt, "America/Puerto_Rico", false},
      {"es-419", "America/Chicago", false},
  };
  for (const auto& c : cases) {
    const auto d = display(c.locale, c.zone);
    EXPECT_EQ(d.effective_date_format(), c.us ? opt("MM/DD/YYYY") : nullopt)
        << c.locale.value_or("-") << " " << c.zone.value_or("-");
    EXPECT_EQ(d.effective_time_format(), c.us ? std::optional(TimeFormat::Hour12) : std::nullopt);
  }
  // Stored preferences win over the US defaults.
  const auto own = display("en-US", nullopt, "YYYY-MM-DD", "24h");
  EXPECT_EQ(own.effective_date_format(), "YYYY-MM-DD");
  EXPECT_EQ(own.effective_time_format(), TimeFormat::Hour24);

  // The zone text is trimmed before the test, and not every US/ name counts.
  EXPECT_TRUE(is_us_time_zone(" Navajo\n"));
  EXPECT_FALSE(is_us_time_zone("US/Samoa"));
}

// The closing piece shared by every paragraph; it comes after the sample date.
constexpr std::string_view kTail =
    "\"), lists, tables and summaries. Convert a UTC or ISO time to their zone before you write "
    "it. Keep ISO 8601 and RFC 3339 only for command and tool arguments, code, file names and "
    "machine-readable data.";

// The paragraph is head, then a middle naming the date pattern and clock (or the locale's usual
// ones, plus the zone when set), then the fixed "holds" sentence, then a sample date in the
// effective pattern (or else the month-as-word form), then kTail. A US default fills both pattern
// and clock, while a stored pattern alone leaves the clock to the locale.
TEST(DateTimeDisplayInstructions, ComposesTheParagraph) {
  const std::string head = "Write dates and times for people the way they read them: ";
  const std::string holds =
      " This holds for everything people read: messages, titles and headings (\"Triage run ";
  struct Case {
    DateTimeDisplay d;
    std::string middle;  // pieces 2 to 7
    std::string sample;
  } cases[] = {
      {display("en-US"),
       "dates as MM/DD/YYYY, times on a 12-hour clock with AM or PM (9:05 AM). Their locale is "
       "en-US.",
       "10/30/2026"},
      {display("de-DE", "Europe/Berlin"),
       "dates as people in the de-DE locale usually do, times on the clock their locale uses in "
       "their time zone, Europe/Berlin. Their locale is de-DE.",
       "30 Oct 2026"},
      {display("en-GB", "America/Chicago"),
       "dates as people in the en-GB locale usually do, times on the clock their locale uses in "
       "their time zone, America/Chicago. Their locale is en-GB.",
       "30 Oct 2026"},
      {display(nullopt, nullopt, nullopt, "24h"),
       "dates with the month as a word (30 Oct 2026), times on a 24-hour clock (09:05, 17:30).",
       "30 Oct 2026"},
      {display(nullopt, "America/Phoenix"),
       "dates as MM/DD/YYYY, times on a 12-hour clock with AM or PM (9:05 AM) in their time "
       "zone, America/Phoenix.",
       "10/30/2026"},
      {display("fr-FR", nullopt, "DD.MM.YYYY"),
       "dates as DD.MM.YYYY, times on the clock their locale uses. Their locale is fr-FR.",
       "30.10.2026"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.d.instructions(), head + c.middle + holds + c.sample + std::string(kTail));
  }
}

// Builds the instant at which the named zone's wall clock shows the given local time, so the
// expected strings read as local times.
date::zoned_seconds local_instant(std::string_view zone, int y, unsigned mo, unsigned d, int h,
                                  int mi) {
  const auto local =
      date::local_days{date::year{y} / mo / d} + std::chrono::hours{h} + std::chrono::minutes{mi};
  return date::zoned_seconds{date::locate_zone(zone), local};
}

// Output is the date, a comma, the time and the zone abbreviation, and without a zone the time is
// shown in UTC. On a 12-hour clock midnight reads 12:00 AM and noon 12:00 PM. 11:59:59 shows
// 11:59, so seconds are dropped, not rounded.
TEST(DateTimeDisplayFormat, RendersWallClockTimes) {
  EXPECT_EQ(display(nullopt, "America/Phoenix")
                .format_date_time(local_instant("America/Phoenix", 2026, 10, 30, 14, 5)),
            "10/30/2026, 2:05 PM MST");
  EXPECT_EQ(display(nullopt, "Europe/Berlin")
                .format_date_time(local_instant("Europe/Berlin", 2026, 10, 30, 14, 5)),
            "30 Oct 2026, 14:05 CET");

  const auto twelve = display(nullopt, nullopt, nullopt, "12h");
  using namespace std::chrono;
  const sys_seconds day = date::sys_days{date::year{2026} / 10 / 30};
  struct Case {
    sys_seconds at;
    std::string expected;
  } cases[] = {
      {day, "30 Oct 2026, 12:00 AM UTC"},
      {day + minutes{30}, "30 Oct 2026, 12:30 AM UTC"},
      {day + hours{11} + minutes{59} + seconds{59}, "30 Oct 2026, 11:59 AM UTC"},
      {day + hours{12}, "30 Oct 2026, 12:00 PM UTC"},
      {day + hours{23} + minutes{5}, "30 Oct 2026, 11:05 PM UTC"},
  };
  for (const auto& c : cases) EXPECT_EQ(twelve.format_date_time(c.at), c.expected);
  // No clock at all renders the 24-hour form; seconds are never shown.
  EXPECT_EQ(display(nullopt).format_date_time(day + hours{17} + minutes{30} + seconds{59}),
            "30 Oct 2026, 17:30 UTC");
}

// Renderings checked against GNU date over zone transitions and zones whose abbreviations are
// numeric (see tests/core/gen_date_reference.sh).
TEST(DateTimeDisplayFormat, MatchesTheGnuDateReference) {
  std::ifstream in(test::testdata("date_time_reference.tsv"));
  ASSERT_TRUE(in) << "missing testdata/date_time_reference.tsv";
  std::string line;
  std::size_t checked = 0;
  // Each line that is not a comment holds zone, seconds since the epoch, pattern ("-" for none),
  // clock and expected text, split by tabs.
  while (std::getline(in, line)) {
    if (line.empty() || line.front() == '#') continue;
    std::istringstream fields(line);
    std::string zone, seconds, pattern, clock, expected;
    std::getline(fields, zone, '\t');
    std::getline(fields, seconds, '\t');
    std::getline(fields, pattern, '\t');
    std::getline(fields, clock, '\t');
    std::getline(fields, expected);
    // en-GB keeps the US defaults out of the way; pattern and clock are given explicitly.
    const auto d = display("en-GB", zone, pattern == "-" ? nullopt : opt(pattern), clock);
    const std::chrono::sys_seconds at{std::chrono::seconds{std::stoll(seconds)}};
    EXPECT_EQ(d.format_date_time(date::zoned_seconds{date::locate_zone(zone), at}), expected)
        << line;
    ++checked;
  }
  // Requiring more than 500 checked lines keeps the test from passing on a reference file that
  // yields few or no rows.
  EXPECT_GT(checked, 500u);
}

}  // namespace
}  // namespace tavrel::core::date_time_display
