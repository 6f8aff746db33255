/*
 * Tests validate_pause_event, which checks an agents pause event and reads its content into an
 * order, and newest_pause, which picks the order in force from a list. The event builder fills a
 * valid default header (d tag "agents", time 1000, a key of repeated 0xab bytes), so each case
 * changes one thing. The refusal table pins the order of checks, since each sentence must name the
 * first broken rule.
 */
#include "core/agents_pause.hpp"

#include <gtest/gtest.h>

namespace tavrel::core::agents_pause {
namespace {

using nostr::Event;
using nostr::Tag;

// Each refusal text is compared whole with the validator's error.
constexpr std::string_view kNotPause = "not an agents pause event";
constexpr std::string_view kChannelTag = "an agents pause is the space's, never a channel's";
constexpr std::string_view kSecondDTag = "an agents pause carries one d tag";
constexpr std::string_view kBadDTag = "an agents pause's d tag must be \"agents\"";
constexpr std::string_view kTooLarge = "an agents pause is at most 2 KiB";
constexpr std::string_view kBadContent = "an agents pause needs a boolean paused";
constexpr std::string_view kNoteTooLong = "an agents pause note is at most 280 characters";

// Every key byte is `fill`, so the hex form repeats the two hex digits of `fill`; the pubkey check
// expects "ab" 32 times.
nostr::PublicKey key(std::uint8_t fill) {
  nostr::PublicKey::Bytes bytes;
  bytes.fill(fill);
  return nostr::PublicKey(bytes);
}

Event pause_event(std::string content, std::vector<Tag> tags = {Tag{"d", "agents"}},
                  std::uint64_t created_at = 1000, std::uint8_t author = 0xab) {
  Event event;
  event.kind = kAgentsPauseKind;
  event.pubkey = key(author);
  event.created_at = created_at;
  event.tags = std::move(tags);
  event.content = std::move(content);
  return event;
}

// {"paused":true,"note":"<note>"} with the note written as given (already JSON-escaped).
std::string with_note(const std::string& note) {
  return R"({"paused":true,"note":")" + note + "\"}";
}

std::string repeat(std::string_view unit, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += unit;
  return out;
}

// Content may be an object with paused and an optional note, or an array of one or two items in
// that order. A null note, a blank note and unknown members all leave the note unset. The note is
// trimmed of Unicode white space before its length is checked. As the 140 and 141 astral rows
// show, a character above U+FFFF counts twice toward the 280.
TEST(AgentsPause, ReadsValidOrders) {
  struct Case {
    std::string name;
    Event event;
    bool paused;
    std::optional<std::string> note;
  } cases[] = {
      {"paused", pause_event(R"({"paused":true})"), true, std::nullopt},
      {"lifted with note", pause_event(R"({"paused":false,"note":"back to work"})"), false,
       "back to work"},
      {"null note", pause_event(R"({"paused":true,"note":null})"), true, std::nullopt},
      {"extra member", pause_event(R"({"paused":true,"by":"admin"})"), true, std::nullopt},
      {"positional", pause_event(R"([true])"), true, std::nullopt},
      {"positional with note", pause_event(R"([false,"lunch"])"), false, "lunch"},
      {"positional null note", pause_event(R"([true,null])"), true, std::nullopt},
      {"white space around", pause_event(" {\"paused\":true}\n\t"), true, std::nullopt},
      {"other tags", pause_event(R"({"paused":true})", {Tag{"x"}, Tag{"d", "agents", "more"}}),
       true, std::nullopt},
      {"spaces-only note", pause_event(with_note("   ")), true, std::nullopt},
      {"trimmed note", pause_event(with_note("\\u00a0 maintenance \\n")), true, "maintenance"},
      {"280 BMP characters", pause_event(with_note(repeat("\u00e9", 280))), true,
       repeat("\u00e9", 280)},
      {"280 characters measured after trimming",
       pause_event(with_note("  " + repeat("n", 280) + "  ")), true, repeat("n", 280)},
      {"140 astral characters", pause_event(with_note(repeat("\U0001F600", 140))), true,
       repeat("\U0001F600", 140)},
  };
  for (const auto& c : cases) {
    auto order = validate_pause_event(c.event);
    ASSERT_TRUE(order) << c.name << ": " << order.error();
    EXPECT_EQ(order->paused, c.paused) << c.name;
    EXPECT_EQ(order->note, c.note) << c.name;
    // The reported pubkey is the author key in hex, and created_at is copied from the event.
    EXPECT_EQ(order->pubkey, repeat("ab", 32)) << c.name;
    EXPECT_EQ(order->created_at, 1000u);
  }
}

// Checks run as kind, then the tags in list order (an h tag or a second d, whichever comes first),
// then the d value, then the 2048-byte size, then the content, then the note length. So "h before
// second d" reports the h tag even though its empty content would also fail.
TEST(AgentsPause, RefusesWithTheFirstBrokenRule) {
  Event wrong_kind = pause_event(R"({"paused":true})");
  wrong_kind.kind = 30650;
  // A valid object padded with white space to the given size.
  const auto sized = [](std::size_t size) {
    std::string text = R"({"paused":true})";
    return text + std::string(size - text.size(), ' ');
  };

  // The d value must be exactly "agents", with no trimming or case folding. 2049 bytes fail on
  // size even when the content isn't JSON, so size comes before reading. A repeat, trailing text,
  // a NUL followed by more text, and arrays of zero or three items all fail as bad content.
  struct Case {
    std::string name;
    Event event;
    std::string_view error;  // empty: valid
  } cases[] = {
      {"wrong kind", wrong_kind, kNotPause},
      {"h tag", pause_event(R"({"paused":true})", {Tag{"d", "agents"}, Tag{"h"}}), kChannelTag},
      {"second d", pause_event(R"({"paused":true})", {Tag{"d", "agents"}, Tag{"d", "agents"}}),
       kSecondDTag},
      {"h before second d",
       pause_event("", {Tag{"d", "agents"}, Tag{"h", "c"}, Tag{"d", "agents"}}), kChannelTag},
      {"second d before h", pause_event("", {Tag{"d", "agents"}, Tag{"d", "x"}, Tag{"h", "c"}}),
       kSecondDTag},
      {"no d", pause_event(R"({"paused":true})", {}), kBadDTag},
      {"d without value", pause_event(R"({"paused":true})", {Tag{"d"}}), kBadDTag},
      {"d Agents", pause_event(R"({"paused":true})", {Tag{"d", "Agents"}}), kBadDTag},
      {"d with trailing space", pause_event(R"({"paused":true})", {Tag{"d", "agents "}}), kBadDTag},
      {"2048 bytes", pause_event(sized(2048)), ""},
      {"2049 bytes", pause_event(sized(2049)), kTooLarge},
      {"2049 bytes of non-JSON", pause_event(std::string(2049, 'x')), kTooLarge},
      {"not JSON", pause_event("paused"), kBadContent},
      {"empty", pause_event(""), kBadContent},
      {"paused as string", pause_event(R"({"paused":"true"})"), kBadContent},
      {"paused missing", pause_event(R"({"note":"x"})"), kBadContent},
      {"note as number", pause_event(R"({"paused":true,"note":5})"), kBadContent},
      {"repeated member", pause_event(R"({"paused":true,"paused":false})"), kBadContent},
      {"trailing text", pause_event(R"({"paused":true} x)"), kBadContent},
      {"NUL and more after the object",
       pause_event(std::string(R"({"paused":true})") + '\0' + R"({"paused":false})"), kBadContent},
      {"empty array", pause_event("[]"), kBadContent},
      {"array of three", pause_event(R"([true,"n",null])"), kBadContent},
      {"array note as number", pause_event(R"([true,1])"), kBadContent},
      {"bare boolean", pause_event("true"), kBadContent},
      {"281 BMP characters", pause_event(with_note(repeat("n", 281))), kNoteTooLong},
      {"141 astral characters", pause_event(with_note(repeat("\U0001F600", 141))), kNoteTooLong},
  };
  for (const auto& c : cases) {
    auto order = validate_pause_event(c.event);
    if (c.error.empty()) {
      EXPECT_TRUE(order) << c.name << ": " << order.error();
    } else {
      ASSERT_FALSE(order) << c.name;
      EXPECT_EQ(order.error(), c.error) << c.name;
    }
  }
}

// newest_pause skips invalid events and takes the latest created_at. At the same second a pause
// beats a lift, and on a full tie the later event in the list wins. The winner is identified by
// the author byte given to each event.
TEST(AgentsPause, NewestOrderWinsAndPauseBeatsLiftAtTheSameSecond) {
  const Event lift_1000 = pause_event(R"({"paused":false})", {Tag{"d", "agents"}}, 1000, 1);
  const Event pause_1000 = pause_event(R"({"paused":true})", {Tag{"d", "agents"}}, 1000, 2);
  const Event lift_1001 = pause_event(R"({"paused":false})", {Tag{"d", "agents"}}, 1001, 3);
  const Event invalid_2000 = pause_event(R"({"paused":"yes"})", {Tag{"d", "agents"}}, 2000, 4);
  const Event pause_1000_noted =
      pause_event(R"({"paused":true,"note":"second"})", {Tag{"d", "agents"}}, 1000, 5);

  struct Case {
    std::string name;
    std::vector<Event> events;
    std::optional<std::uint8_t> winner;  // author byte of the order in force
  } cases[] = {
      {"empty list", {}, std::nullopt},
      {"all invalid", {invalid_2000, pause_event("{}")}, std::nullopt},
      {"pause after lift", {lift_1000, pause_1000}, 2},
      {"pause before lift", {pause_1000, lift_1000}, 2},
      {"newer lift wins", {pause_1000, lift_1001, lift_1000}, 3},
      {"invalid newer skipped", {pause_1000, invalid_2000}, 2},
      {"full tie: later wins", {pause_1000, pause_1000_noted}, 5},
      {"full tie: later wins, other order", {pause_1000_noted, pause_1000}, 2},
  };
  for (const auto& c : cases) {
    auto order = newest_pause(c.events);
    if (!c.winner) {
      EXPECT_EQ(order, std::nullopt) << c.name;
      continue;
    }
    ASSERT_TRUE(order) << c.name;
    EXPECT_EQ(order->pubkey, key(*c.winner).to_hex()) << c.name;
  }
  // The full-tie winner's own note is returned, so the later order is taken whole.
  auto tie = newest_pause(std::vector<Event>{pause_1000, pause_1000_noted});
  ASSERT_TRUE(tie);
  EXPECT_EQ(tie->note, "second");
}

}  // namespace
}  // namespace tavrel::core::agents_pause
