#include "acp/turn_text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "acp/restart.hpp"

namespace tavrel::acp {
namespace {

// One sentence of `n` distinct words, in clauses of ten, ending with a full stop: n - 2 distinct
// three-word runs, about 8 bytes a word.
std::string passage(int n, const std::string& stem = "word") {
  std::string text;
  for (int i = 0; i < n; ++i) {
    if (i > 0) text += (i % 10 == 0) ? ", " : " ";
    text += stem + std::to_string(i);
  }
  return text + ".";
}

std::string repeated(const std::string& unit, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += unit;
  return out;
}

TEST(RestartDetection, WordsShinglesAndComparisons) {
  EXPECT_EQ(words("  \"Hello,\" said   ÉMILE—quietly... — 42nd\t(x)"),
            (std::vector<std::string>{"hello", "said", "émile—quietly", "42nd", "x"}));
  EXPECT_EQ(shingles("One two, three!", 2), (ShingleSet{"one two", "two three"}));
  EXPECT_TRUE(shingles("one two", 3).empty());
  // The opening looks at the first 30 pieces only.
  EXPECT_EQ(opening(passage(100)).size(), 29u);

  EXPECT_TRUE(repeats("a  b\n\nc d", "b c"));
  EXPECT_FALSE(repeats("a b c", "b  d"));

  const std::string text = passage(60);
  EXPECT_TRUE(rewrites(text, text));
  EXPECT_FALSE(rewrites(passage(30), passage(30)));             // fewer than 40 runs
  EXPECT_FALSE(rewrites(passage(60, "w"), passage(200, "w")));  // less than half as long
  EXPECT_FALSE(rewrites(passage(60, "a"), passage(60, "b")));   // nothing shared
}

// A segment's comparison data is computed once; comparing through it gives the answers the
// texts give, including repeats that begin or end inside a piece of the longer text and texts
// whose pieces carry no word.
TEST(RestartDetection, ProfilesGiveTheSameAnswersAsTheTexts) {
  const std::string long_text = passage(80);
  const std::vector<std::string> texts = {
      long_text,
      long_text.substr(3, 300),                  // starts and ends inside pieces
      long_text.substr(0, long_text.size() / 2),  // the first half
      "xx" + long_text.substr(2),                 // the first piece changed
      passage(80, "other"),
      passage(40),
      passage(120),
      "a  b\n\nc d",
      "b c",
      "— — word1 word2 — word3 —",
      "word1 word2 word3",
      "x",
      "",
  };
  for (const auto& a : texts) {
    const TextProfile pa = profile(a);
    for (const auto& b : texts) {
      const TextProfile pb = profile(b);
      EXPECT_EQ(repeats(pa, pb), repeats(a, b)) << "[" << a << "] [" << b << "]";
      EXPECT_EQ(rewrites(pa, pb), rewrites(a, b)) << "[" << a << "] [" << b << "]";
    }
  }
}

// Many narrated tool calls: each new segment is compared in full only with those it could
// supersede, and the ones it supersedes still go.
TEST(TurnText, ManySegmentsKeepTheirOrderAndTheSupersededOnesGo) {
  TurnText text;
  for (int i = 0; i < 200; ++i) {
    append_chunk(text, passage(120, "s" + std::to_string(i) + "w"));
    commit_segment(text);
  }
  ASSERT_EQ(text.segments.size(), 200u);
  // A rewrite of segment 7 and a repeat of segment 9 (inside a longer text) replace them.
  append_chunk(text, passage(120, "s7w") + " Again.");
  commit_segment(text);
  append_chunk(text, "Before it: " + passage(120, "s9w") + " and after it.");
  commit_segment(text);
  ASSERT_EQ(text.segments.size(), 200u);
  EXPECT_EQ(text.segments[0], passage(120, "s0w"));
  EXPECT_EQ(text.segments[7], passage(120, "s8w"));
  EXPECT_EQ(text.segments[198], passage(120, "s7w") + " Again.");
  EXPECT_EQ(text.segments[199], "Before it: " + passage(120, "s9w") + " and after it.");
  EXPECT_EQ(text.profiles.profiles.size(), 200u);
}

// The scan takes the first place, in text order, where the rest rewrites what came before; a
// passage written twice is cut at its second start when it has no earlier sentence end.
TEST(RestartDetection, CutsAtTheLastRestart) {
  const std::string first = passage(60);
  ASSERT_GE(first.size(), 300u);
  EXPECT_EQ(from_last_restart(first + "\n\n" + first), first);
  // A chain of restarts lands after the last one.
  EXPECT_EQ(from_last_restart(first + " " + first + "\n" + first), first);
  // A text that only continues is left whole; so is one too short on either side.
  const std::string continued = first + " " + passage(60, "other");
  EXPECT_EQ(from_last_restart(continued), continued);
  const std::string short_tail = first + " " + passage(20);
  EXPECT_EQ(from_last_restart(short_tail), short_tail);
}

TEST(TurnText, SegmentsAreKeptFromSixHundredCharacters) {
  for (std::size_t chars : {599u, 600u}) {
    TurnText text;
    append_chunk(text, repeated("é", chars));  // two bytes each: characters are counted
    commit_segment(text);
    EXPECT_EQ(text.segments.size(), chars == 600u ? 1u : 0u) << chars;
    EXPECT_TRUE(text.current_text.empty());
  }
}

TEST(TurnText, OverflowDropsTheSegment) {
  TurnText text;
  append_chunk(text, std::string(kMaxTurnTextBytes - 1, 'a'));
  append_chunk(text, "b");  // exactly the limit
  EXPECT_EQ(text.current_text.size(), kMaxTurnTextBytes);
  EXPECT_FALSE(text.overflowed);
  append_chunk(text, "c");
  EXPECT_TRUE(text.overflowed);
  append_chunk(text, "d");  // every later chunk of the segment is dropped too
  EXPECT_EQ(text.current_text.size(), kMaxTurnTextBytes);

  // The next tool call discards the overflowed segment; the reply comes out normally.
  commit_segment(text);
  EXPECT_FALSE(text.overflowed);
  EXPECT_TRUE(text.segments.empty());
  append_chunk(text, "Done.");
  EXPECT_EQ(take_reply(text).value(), "Done.");

  // Still overflowed at the end of the turn: the reply cannot be posted.
  append_chunk(text, std::string(kMaxTurnTextBytes + 1, 'a'));
  auto failed = take_reply(text);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string(),
            "Protocol error: agent message exceeded 65536 byte publish limit");
  EXPECT_FALSE(text.overflowed);  // taken
}

TEST(TurnText, ReplyKeepsTheNewestVersionOfEachText) {
  const std::string answer = passage(90);
  ASSERT_GE(answer.size(), 600u);

  // Started over within one stretch of text.
  TurnText restarted;
  append_chunk(restarted, answer + "\n\n" + answer);
  EXPECT_EQ(take_reply(restarted).value(), answer);

  // A committed segment that the last text repeats (white space aside) is not posted twice.
  TurnText repeated_segment;
  append_chunk(repeated_segment, answer);
  commit_segment(repeated_segment);
  std::string respaced = answer;
  for (auto& c : respaced) {
    if (c == ' ') c = '\n';
  }
  append_chunk(repeated_segment, respaced + " And that is all.");
  EXPECT_EQ(take_reply(repeated_segment).value(), respaced + " And that is all.");

  // Distinct segments are joined with blank lines; nothing at all gives no reply.
  TurnText two;
  append_chunk(two, answer);
  commit_segment(two);
  append_chunk(two, "  Short closing words.  ");
  EXPECT_EQ(take_reply(two).value(), answer + "\n\nShort closing words.");
  EXPECT_EQ(take_reply(two).value(), std::nullopt);
}

TEST(TurnText, OldestSegmentsGoWhenTheReplyIsTooLong) {
  TurnText text;
  for (const char* stem : {"first", "second", "third"}) {
    append_chunk(text, passage(3000, stem));  // about 30 KB each, no restart between them
    commit_segment(text);
  }
  ASSERT_EQ(text.segments.size(), 3u);
  const std::string second = text.segments[1];
  const std::string third = text.segments[2];
  EXPECT_EQ(take_reply(text).value(), second + "\n\n" + third);

  // One entry is kept whatever its size.
  TurnText single;
  append_chunk(single, std::string(kMaxTurnTextBytes, 'a'));
  EXPECT_EQ(take_reply(single).value()->size(), kMaxTurnTextBytes);
}

}  // namespace
}  // namespace tavrel::acp
