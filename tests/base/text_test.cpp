/*
 * Tests the base library's text helpers: UTF-8 checking, counting, trimming and truncation,
 * ASCII-only case handling, joining, RFC 3339 and duration text, and the strict JSON readers with
 * their member accessors. Most tests are tables of input and expected output walked by one loop. A
 * failing check streams the input, so the bad row is named. The strict JSON tests pin the shapes
 * that are accepted and the JsonError that each refusal carries: its kind, its message and the
 * repeated member name. They also check that messages never echo input text.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <limits>

#include "base/ascii.hpp"
#include "base/join.hpp"
#include "base/json.hpp"
#include "base/json_member.hpp"
#include "base/time_text.hpp"
#include "base/utf8.hpp"

namespace tavrel::base {
namespace {

using namespace std::chrono;

// Each row gives the byte text, its count of scalar values and its count of UTF-16 units. A
// four-byte sequence is one scalar but two UTF-16 units, so "a", the four bytes and "z" give 3
// scalars and 1+2+1 = 4 units.
TEST(Utf8, CountsBytesScalarsAndUtf16Units) {
  struct Case {
    std::string_view text;
    std::size_t scalars, utf16;
  } cases[] = {{"", 0, 0}, {"abc", 3, 3}, {"\xc3\xa9", 1, 1}, {"\xe2\x82\xac", 1, 1},
               {"\xf0\x9f\x98\x80", 1, 2}, {"a\xf0\x9f\x98\x80z", 3, 4}};
  for (const auto& c : cases) {
    EXPECT_TRUE(is_valid_utf8(c.text));
    EXPECT_EQ(utf8_char_count(c.text), c.scalars) << c.text;
    EXPECT_EQ(utf16_length(c.text), c.utf16) << c.text;
  }
}

TEST(Utf8, RefusesInvalidSequences) {
  // Overlong, surrogate, above U+10FFFF, truncated, stray continuation.
  for (std::string_view bad : {"\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xe2\x82", "\x80"}) {
    // Each bad text must fail both the validity check and decoding, so the two functions agree on
    // what is invalid.
    EXPECT_FALSE(is_valid_utf8(bad));
    EXPECT_FALSE(decode_utf8(bad));
  }
  // sanitize_utf8 does not refuse a stray continuation byte: that one byte becomes the three bytes
  // shown, and the letters on both sides stay.
  EXPECT_EQ(sanitize_utf8("a\x80z"), "a\xef\xbf\xbdz");
}

TEST(Utf8, TrimsUnicodeWhiteSpaceOnly) {
  // NBSP, ideographic space, line separator and ASCII white space go; ZWSP (not White_Space) stays.
  EXPECT_EQ(trim_unicode_whitespace("\xc2\xa0 \t\xe3\x80\x80hi there\xe2\x80\xa8\n"), "hi there");
  EXPECT_EQ(trim_unicode_whitespace("\xe2\x80\x8bx"), "\xe2\x80\x8bx");
  // A two-byte white-space code point between spaces is removed as well, so text made only of
  // white space trims to empty.
  EXPECT_EQ(trim_unicode_whitespace(" \xc2\x85 "), "");
  // Trimming one end leaves the white space at the other end untouched.
  EXPECT_EQ(trim_unicode_whitespace_end("\xc2\xa0 hi there\xe2\x80\xa8\n"), "\xc2\xa0 hi there");
  EXPECT_EQ(trim_unicode_whitespace_start("\xe3\x80\x80 a b \n"), "a b \n");
  EXPECT_EQ(trim_unicode_whitespace_end("x\xe2\x80\x8b"), "x\xe2\x80\x8b");
  // Only the final space goes. The space before the stray byte survives, and the stray byte itself
  // is kept, neither removed nor replaced.
  EXPECT_EQ(trim_unicode_whitespace_end("\xc3\xa9 \x80 "), "\xc3\xa9 \x80");  // stops at a stray byte
}

// Only A–Z and a–z change or fold. Digits, punctuation and multi-byte sequences pass through byte
// for byte, and texts of different length never compare equal.
TEST(Ascii, ChangesAndComparesOnlyAsciiLetters) {
  EXPECT_EQ(ascii_lowercase("AbZ-09_\xc3\x89"), "abz-09_\xc3\x89");  // U+00C9 stays
  EXPECT_EQ(ascii_uppercase("AbZ-09_\xc3\xa9"), "ABZ-09_\xc3\xa9");
  EXPECT_TRUE(equal_ignoring_ascii_case("NPub1Xyz", "npub1XYZ"));
  EXPECT_FALSE(equal_ignoring_ascii_case("\xc3\x89", "\xc3\xa9"));
  EXPECT_FALSE(equal_ignoring_ascii_case("abc", "abcd"));
  // A compare that folded by clearing that bit alone would take these two as equal, so only
  // letters may fold.
  EXPECT_FALSE(equal_ignoring_ascii_case("@", "`"));  // 0x40 and 0x60 differ by the case bit
}

// Joining an empty list gives empty text, and one part gives that part unchanged. Empty parts
// still get their separators, so "", "b", "" joined by "," is ",b,".
TEST(Join, PutsTheSeparatorBetweenEachTwoParts) {
  struct Case {
    std::vector<std::string> parts;
    std::string_view separator;
    std::string joined;
  } cases[] = {{{}, ", ", ""}, {{"a"}, ", ", "a"}, {{"a", "b", "c"}, "; ", "a; b; c"},
               {{"", "b", ""}, ",", ",b,"}};
  for (const auto& c : cases) EXPECT_EQ(join(c.parts, c.separator), c.joined);
}

// The text is 1 + 2 + 4 = 7 bytes in three characters. A limit of 2 keeps only "a", because the
// two-byte character would end at byte 3. A limit of 6 still stops before the four-byte character,
// which needs bytes 4 to 7. A character limit above the count returns the whole text.
TEST(Utf8, TruncatesOnCharacterBoundaries) {
  std::string_view text = "a\xc3\xa9\xf0\x9f\x98\x80";
  EXPECT_EQ(truncate_utf8_bytes(text, 2), "a");
  EXPECT_EQ(truncate_utf8_bytes(text, 3), "a\xc3\xa9");
  EXPECT_EQ(truncate_utf8_bytes(text, 6), "a\xc3\xa9");
  EXPECT_EQ(truncate_utf8_chars(text, 2), "a\xc3\xa9");
  EXPECT_EQ(truncate_utf8_chars(text, 9), text);
}

// The fraction is written in the fewest of 3, 6 or 9 digits that hold it exactly, and is left out
// when zero. So 120 ms gives ".120", 123456 µs gives six digits and 1 ns gives nine.
TEST(TimeText, WritesRfc3339WithPlusZeroOffsetAndMinimalFraction) {
  const SystemTime base = SystemTime(seconds(1765702800));  // 2025-12-14T09:00:00Z
  struct Case {
    nanoseconds extra;
    std::string_view expected;
  } cases[] = {{0ns, "2025-12-14T09:00:00+00:00"},
               {120ms, "2025-12-14T09:00:00.120+00:00"},
               {123456us, "2025-12-14T09:00:00.123456+00:00"},
               {1ns, "2025-12-14T09:00:00.000000001+00:00"}};
  for (const auto& c : cases) {
    // The offset is cast to the clock's own duration before adding, since the standard leaves
    // SystemTime's tick length to the platform.
    EXPECT_EQ(rfc3339_utc(base + duration_cast<SystemTime::duration>(c.extra)), c.expected);
  }
  // One second before the epoch lands on 23:59:59 of the day before. Negative times are therefore
  // floored to whole days, not cut toward zero.
  EXPECT_EQ(rfc3339_utc(SystemTime(seconds(-1))), "1969-12-31T23:59:59+00:00");
  // The fixed form always writes the given count of fraction digits, here three zeros. kZ ends the
  // text with "Z" instead of "+00:00".
  EXPECT_EQ(rfc3339_utc_fixed(base, 3, Rfc3339Offset::kZ), "2025-12-14T09:00:00.000Z");
}

// rfc3339_utc_seconds takes a raw second count, so it covers a wide range of years. Years 0 to
// 9999 take four digits. Earlier years get a minus sign, and later years get a plus sign with as
// many digits as needed.
TEST(TimeText, WritesAnyCountOfSeconds) {
  struct Case {
    std::int64_t seconds;
    Rfc3339Offset offset;
    std::string_view expected;
  } cases[] = {
      {1765702800, Rfc3339Offset::kZ, "2025-12-14T09:00:00Z"},
      {-1, Rfc3339Offset::kPlusZero, "1969-12-31T23:59:59+00:00"},
      {-62167219200, Rfc3339Offset::kPlusZero, "0000-01-01T00:00:00+00:00"},
      {-62167219201, Rfc3339Offset::kPlusZero, "-0001-12-31T23:59:59+00:00"},
      {253402300799, Rfc3339Offset::kZ, "9999-12-31T23:59:59Z"},
      {253402300800, Rfc3339Offset::kZ, "+10000-01-01T00:00:00Z"},
      {8210266876799, Rfc3339Offset::kZ, "+262142-12-31T23:59:59Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(rfc3339_utc_seconds(c.seconds, c.offset), c.expected);
}

// Parsing applies the offset, so 10:30 at +01:30 becomes 09:00 UTC, and the half-second fraction
// comes back as ".500".
TEST(TimeText, ParsesRfc3339) {
  auto t = parse_rfc3339("2025-12-14T10:30:00.5+01:30");
  ASSERT_TRUE(t);
  EXPECT_EQ(rfc3339_utc(*t), "2025-12-14T09:00:00.500+00:00");
  EXPECT_TRUE(parse_rfc3339("2024-02-29T00:00:00Z"));
  // Refused in turn: the 29th of February in a year that is not a leap year, a time with no
  // offset, a date alone, month 13 and text after the offset.
  for (std::string_view bad : {"2023-02-29T00:00:00Z", "2025-12-14T09:00:00", "2025-12-14",
                               "2025-13-01T00:00:00Z", "2025-12-14T09:00:00Zjunk"}) {
    EXPECT_FALSE(parse_rfc3339(bad)) << bad;
  }
}

// The unit is the largest of s, ms, µs and ns that the value reaches at least once, and minutes
// are never used (600 s stays "600s"). The fraction loses its trailing zeros, so 12500 ms is
// "12.5s", while 1 s + 1 ns needs all nine digits.
TEST(TimeText, DurationTextUsesTheLargestUnitWithoutTrailingZeros) {
  struct Case {
    nanoseconds d;
    std::string_view expected;
  } cases[] = {{600s, "600s"},    {12500ms, "12.5s"}, {250ms, "250ms"}, {1500ns, "1.5\xc2\xb5s"},
               {100ns, "100ns"}, {0ns, "0ns"},       {1001ms, "1.001s"}, {1s + 1ns, "1.000000001s"}};
  for (const auto& c : cases) EXPECT_EQ(duration_text(c.d), c.expected);
}

// The same member name in sibling or nested objects is fine. Only a repeat within one object
// fails, at any depth and inside arrays too.
TEST(StrictJson, RefusesDuplicateMembersAtAnyDepthAndTrailingText) {
  EXPECT_TRUE(parse_json_strict(R"({"a":1,"b":{"a":2},"c":[{"a":1},{"a":2}]})"));
  auto dup = parse_json_strict(R"({"a":1,"b":{"x":1,"x":2}})");
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().message, "duplicate member `x`");
  EXPECT_FALSE(parse_json_strict(R"([{"k":1,"k":1}])"));
  EXPECT_FALSE(parse_json_strict(R"({"a":1} x)"));
  EXPECT_FALSE(parse_json_strict(R"({"a":1}{})"));
  // White space around the single value is allowed; any other text after it counts as trailing
  // data.
  EXPECT_TRUE(parse_json_strict(" {\"a\":1}\n "));
  // The ordered reader keeps members in the order read, so dumping puts "z" before "a". It refuses
  // duplicates the same way.
  auto ordered = parse_ordered_json_strict(R"({"z":1,"a":2})");
  ASSERT_TRUE(ordered);
  EXPECT_EQ(dump_compact(*ordered), R"({"z":1,"a":2})");
  EXPECT_FALSE(parse_ordered_json_strict(R"({"z":1,"z":2})"));
}

// Readers give trailing data an error text of their own, so the reader tells it apart itself.
TEST(StrictJson, TellsWhatKindOfFaultStoppedIt) {
  using Kind = JsonError::Kind;
  // The last two rows put the words "; expected end of input" in the input itself. After a
  // complete object they are trailing data; inside an unclosed string they are a syntax fault. A
  // kind read off the message ending would get the second row wrong.
  struct Case {
    std::string_view text;
    Kind kind;
  } cases[] = {
      {R"({"a":1} x)", Kind::kTrailingData},  {R"({"a":1}{})", Kind::kTrailingData},
      {"[1]]", Kind::kTrailingData},          {"1 2", Kind::kTrailingData},
      {R"({"a":1,"a":2})", Kind::kDuplicateMember}, {R"({"a":)", Kind::kSyntax},
      {"", Kind::kSyntax},                    {"[1,]", Kind::kSyntax},
      {R"({"a":1}; expected end of input)", Kind::kTrailingData},
      {R"({"a":"; expected end of input)", Kind::kSyntax},
  };
  for (const auto& c : cases) {
    auto out = parse_json_strict(c.text);
    ASSERT_FALSE(out) << c.text;
    EXPECT_EQ(out.error().kind, c.kind) << c.text << ": " << out.error().message;
    // Messages must not keep the library's own "[json.exception" prefix.
    EXPECT_FALSE(out.error().message.starts_with("[json.exception")) << out.error().message;
  }
}

TEST(StrictJson, ErrorsNameTheRepeatedMemberAndNeverQuoteTheInput) {
  auto dup = parse_json_strict(R"({"token":"a","token":"b"})");
  ASSERT_FALSE(dup);
  // For a repeat, the name is reported in duplicate_member as well as in the message.
  EXPECT_EQ(dup.error().duplicate_member, "token");
  // Lexer faults make the parser quote what it read; that text may be secret.
  for (std::string_view bad : {R"({"k":"s3cr3t-value)", "{\"k\":\"s3cr3t\u0001\"}", R"({"k":s3cr3t})",
                               R"({"k":"s3cr3t"} s3cr3t)"}) {
    auto e = parse_json_strict(bad);
    ASSERT_FALSE(e) << bad;
    EXPECT_EQ(e.error().message.find("s3cr3t"), std::string::npos) << e.error().message;
    // Faults other than a repeat leave duplicate_member empty.
    EXPECT_FALSE(e.error().duplicate_member);
  }
  // The fixed "; expected <token>" ending stays.
  EXPECT_EQ(without_input_excerpt("syntax error - invalid literal; last read: 'tru'; expected end of input"),
            "syntax error - invalid literal; expected end of input");
  // When nothing follows the excerpt, the message ends where the excerpt began.
  EXPECT_EQ(without_input_excerpt("syntax error - invalid string; last read: '\"abc'"),
            "syntax error - invalid string");
}

// Gives exactly `levels` levels of nesting; for example, 2 yields "[[]]".
std::string nested_arrays(std::size_t levels) {
  return std::string(levels, '[') + std::string(levels, ']');
}

// For example, 2 yields {"a":{"a":1}}, again two levels.
std::string nested_objects(std::size_t levels) {
  std::string text;
  for (std::size_t i = 0; i < levels; ++i) text += "{\"a\":";
  text += "1";
  return text + std::string(levels, '}');
}

// Deep values are refused while reading: copying, printing or walking one recurses once per level.
TEST(StrictJson, NestingIsLimitedTo256Levels) {
  // Exactly 256 levels pass in both readers, for objects as well as arrays.
  EXPECT_TRUE(parse_json_strict(nested_arrays(256)));
  EXPECT_TRUE(parse_json_strict(nested_objects(256)));
  EXPECT_TRUE(parse_ordered_json_strict(nested_arrays(256)));
  // 257 levels fail, whether pure arrays, pure objects or objects wrapped in one array. 150000
  // levels and 300000 unclosed brackets must give the depth fault too, so the limit is hit while
  // reading, before the missing closers could be reported as a syntax fault.
  for (const std::string& deep : {nested_arrays(257), nested_objects(257),
                                  "[" + nested_objects(256) + "]", nested_arrays(150000),
                                  std::string(300000, '[')}) {
    auto plain = parse_json_strict(deep);
    ASSERT_FALSE(plain) << deep.size();
    EXPECT_EQ(plain.error().message, "JSON nested deeper than 256 levels") << deep.size();
    EXPECT_EQ(plain.error().kind, JsonError::Kind::kTooDeep);
    auto ordered = parse_ordered_json_strict(deep);
    ASSERT_FALSE(ordered) << deep.size();
    EXPECT_EQ(ordered.error().message, "JSON nested deeper than 256 levels") << deep.size();
  }
}

// The parser's lexer takes a NUL byte for the end of the input; the text goes on after it.
TEST(StrictJson, ANulByteAfterTheValueIsTrailingData) {
  using namespace std::string_literals;
  struct Case {
    std::string text;
    std::string_view position;
  } cases[] = {
      {"{\"paused\":true}\0"s, "line 1, column 16"},
      {"{\"paused\":true}\0{\"paused\":false}"s, "line 1, column 16"},
      {"[1,\n2] \0 x"s, "line 2, column 4"},
      {"12\0"s, "line 1, column 3"},
  };
  for (const auto& c : cases) {
    auto out = parse_json_strict(c.text);
    ASSERT_FALSE(out) << c.text;
    EXPECT_NE(out.error().message.find(c.position), std::string::npos) << out.error().message;
    EXPECT_TRUE(out.error().message.ends_with("; expected end of input")) << out.error().message;
    EXPECT_EQ(out.error().kind, JsonError::Kind::kTrailingData);
    EXPECT_FALSE(parse_ordered_json_strict(c.text)) << c.text;
  }
  auto inside = parse_json_strict("\"a\0b\""s);
  ASSERT_FALSE(inside);
  EXPECT_EQ(inside.error().kind, JsonError::Kind::kSyntax);
  EXPECT_TRUE(parse_json_strict("\"a\\u0000b\""));
}

TEST(StrictJson, RefusesAByteOrderMark) {
  // The three-byte mark is refused before a value but is plain content inside a string.
  EXPECT_FALSE(parse_json_strict("\xEF\xBB\xBF{}"));
  EXPECT_TRUE(parse_json_strict("\"\xEF\xBB\xBF\""));
}

TEST(StrictJson, DumpNeverThrowsOnInvalidUtf8) {
  nlohmann::json j = std::string("a\xff");
  // dump_compact replaces the invalid byte instead of throwing, and keeps the rest of the string.
  EXPECT_EQ(dump_compact(j), "\"a\xef\xbf\xbd\"");
}

TEST(JsonMember, GivesNothingForAnotherShape) {
  const nlohmann::json object = {{"n", 7}, {"neg", -1}, {"t", "x"}, {"f", 1.5}, {"z", nullptr}};
  // json_member gives a pointer into the object itself. It gives null for an absent name or for a
  // value that is not an object.
  EXPECT_EQ(json_member(object, "n"), &object["n"]);
  EXPECT_EQ(json_member(object, "absent"), nullptr);
  EXPECT_EQ(json_member(nlohmann::json::array({1}), "n"), nullptr);
  ASSERT_NE(json_text_member(object, "t"), nullptr);
  EXPECT_EQ(*json_text_member(object, "t"), "x");
  // Only a string counts as text, and only a non-negative integer counts as unsigned. -1, 1.5, a
  // string and null all give nothing for the number.
  struct Case {
    std::string_view name;
    bool text;
    std::optional<std::uint64_t> number;
  } cases[] = {{"n", false, 7},
               {"neg", false, std::nullopt},
               {"t", true, std::nullopt},
               {"f", false, std::nullopt},
               {"z", false, std::nullopt}};
  for (const auto& c : cases) {
    EXPECT_EQ(json_text_member(object, c.name) != nullptr, c.text) << c.name;
    EXPECT_EQ(json_unsigned_member(object, c.name), c.number) << c.name;
  }
}

// Integers are read by value, whether the JSON value stores them signed or unsigned (parsed
// text stores non-negative ones unsigned; JSON built in code may not).
TEST(JsonMember, IntegersAreReadByValueWhateverTheirStorage) {
  // One past this value fits only the unsigned type, so its signed reading is empty while the
  // unsigned reading keeps it.
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  struct Case {
    nlohmann::json value;
    std::optional<std::uint64_t> as_unsigned;
    std::optional<std::int64_t> as_signed;
  } cases[] = {
      {nlohmann::json(std::int64_t{7}), 7, 7},
      {nlohmann::json(std::uint64_t{7}), 7, 7},
      {nlohmann::json(std::int64_t{0}), 0, 0},
      {nlohmann::json(std::int64_t{-1}), std::nullopt, -1},
      {nlohmann::json(std::uint64_t{kMax} + 1), std::uint64_t{kMax} + 1, std::nullopt},
      {nlohmann::json(7.0), std::nullopt, std::nullopt},
      {nlohmann::json("7"), std::nullopt, std::nullopt},
      {nlohmann::json(true), std::nullopt, std::nullopt},
  };
  // An integral float such as 7.0, the string "7" and true are all refused, so no conversion
  // between JSON types takes place.
  for (const auto& c : cases) {
    EXPECT_EQ(json_unsigned(c.value), c.as_unsigned) << c.value.dump();
    EXPECT_EQ(json_signed(c.value), c.as_signed) << c.value.dump();
    // The member accessor must agree with the value accessor for every row.
    EXPECT_EQ(json_unsigned_member(nlohmann::json{{"n", c.value}}, "n"), c.as_unsigned);
  }
}

}  // namespace
}  // namespace tavrel::base
