// Repeated log lines collapsed into counts: per kind, per interval, and never lost.
#include "base/log_repeats.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace tavrel::log {
namespace {

using namespace std::chrono_literals;

// Every collapsed line in these tests is written under this target, and the capture checks each
// record against it.
constexpr std::string_view kTarget = "tavrel_acp::test";

// One thing that happens at a time (seconds from the start): a line of a kind offered (written
// by the "caller" when admitted), a flush of the counts due, a flush of all, or the end of the
// collapser.
struct Step {
  enum Op { kLine, kFlushDue, kFlush, kEnd };
  int at_secs;
  Op op;
  std::string_view kind = {};
};

TEST(RepeatedLines, CollapsesEachKindToItsFirstLineAndACountPerInterval) {
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::vector<std::string> written;  // messages, in order
  };
  // A count message names the repeats after the first line and the interval, then quotes the
  // line's text exactly as it was offered.
  const std::string a2 = "repeated 2 more time(s) within 60s: a {}";
  const std::string b2 = "repeated 2 more time(s) within 60s: b";
  // In the first case, the line at 0 is written and the lines at 1 and 59 are counted. The flush
  // at 59 writes nothing because the interval has not ended. The flush at exactly 60 writes a2,
  // and the second flush at 60 writes nothing more. The line at 61 opens a new interval and is
  // written.
  const Case cases[] = {
      {"repeats inside the interval: one line, then one count when the interval has ended",
       {{0, Step::kLine, "a {}"},
        {1, Step::kLine, "a {}"},
        {59, Step::kLine, "a {}"},
        {59, Step::kFlushDue},
        {60, Step::kFlushDue},
        {60, Step::kFlushDue},
        {61, Step::kLine, "a {}"},
        {62, Step::kEnd}},
       {"a {}", a2, "a {}"}},
      {"interleaved kinds are counted apart; neither ends the other's interval",
       {{0, Step::kLine, "a {}"},
        {1, Step::kLine, "b"},
        {2, Step::kLine, "a {}"},
        {3, Step::kLine, "b"},
        {4, Step::kLine, "a {}"},
        {5, Step::kLine, "b"},
        {60, Step::kFlushDue},
        {61, Step::kFlushDue},
        {62, Step::kEnd}},
       {"a {}", "b", a2, b2}},
      {"a line after its kind's interval writes the count first, then itself",
       {{0, Step::kLine, "a {}"},
        {10, Step::kLine, "a {}"},
        {30, Step::kLine, "a {}"},
        {75, Step::kLine, "a {}"},
        {76, Step::kLine, "b"},
        {80, Step::kEnd}},
       {"a {}", a2, "a {}", "b"}},
      {"another kind's line writes the counts that are due",
       {{0, Step::kLine, "a {}"},
        {1, Step::kLine, "a {}"},
        {1, Step::kLine, "a {}"},
        {70, Step::kLine, "b"},
        {71, Step::kEnd}},
       {"a {}", a2, "b"}},
      {"counts still open are written by a flush and at the end, each once",
       {{0, Step::kLine, "a {}"},
        {1, Step::kLine, "a {}"},
        {2, Step::kLine, "a {}"},
        {3, Step::kFlush},
        {3, Step::kFlush},
        {4, Step::kLine, "b"},
        {5, Step::kLine, "b"},
        {6, Step::kLine, "b"},
        {7, Step::kEnd}},
       {"a {}", a2, "b", b2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CaptureSink logs;
    const RepeatedLines::Instant t0{};
    RepeatedLines::Instant now = t0;
    // The clock lambda reads `now` by reference, so setting `now` drives time. Holding the
    // collapser in an optional lets `reset()` destroy it partway through a case.
    std::optional<RepeatedLines> repeats(std::in_place, [&] { return now; });
    for (const Step& step : c.steps) {
      now = t0 + std::chrono::seconds(step.at_secs);
      switch (step.op) {
        case Step::kLine:
          // The kind text also serves as the message, so the count messages repeat it.
          LOG_WARN_COLLAPSED(*repeats, kTarget, step.kind, step.kind);
          break;
        case Step::kFlushDue:
          repeats->flush_due();
          break;
        case Step::kFlush:
          repeats->flush();
          break;
        case Step::kEnd:
          repeats.reset();
          break;
      }
    }
    std::vector<std::string> written;
    for (const Record& record : logs.records()) {
      EXPECT_EQ(record.level, Level::kWarn);
      EXPECT_EQ(record.target, kTarget);
      written.push_back(record.message);
    }
    EXPECT_EQ(written, c.written);
  }
}

TEST(RepeatedLines, CountsAreWrittenAtTheKindsLevelAndTarget) {
  CaptureSink logs;
  {
    // The clock never moves, so no interval ends; the open counts are written only when `repeats`
    // is destroyed at the end of the block.
    RepeatedLines repeats([] { return RepeatedLines::Instant{}; }, 10s);
    for (int i = 0; i < 3; ++i) {
      LOG_COLLAPSED(repeats, Level::kError, "tavrel_acp::one", "same text", "same text");
      LOG_COLLAPSED(repeats, Level::kInfo, "tavrel_acp::two", "same text", "same text");
    }
    // The same text under two targets makes two separate kinds.
    EXPECT_EQ(repeats.open_kinds(), 2u);
    EXPECT_TRUE(repeats.is_open("tavrel_acp::two", "same text"));
  }
  EXPECT_TRUE(logs.contains(Level::kError, "tavrel_acp::one",
                            "repeated 2 more time(s) within 10s: same text"));
  EXPECT_TRUE(logs.contains(Level::kInfo, "tavrel_acp::two",
                            "repeated 2 more time(s) within 10s: same text"));
  // Four records are expected: each kind's first line plus its one count.
  EXPECT_EQ(logs.records().size(), 4u);
}

TEST(RepeatedLines, ALineFilteredOutIsNeitherWrittenNorRemembered) {
  // The capture's "warn" filter makes the debug line of an unrelated target disabled, so `admit`
  // refuses it and records no open kind.
  CaptureSink logs("warn");
  RepeatedLines repeats;
  EXPECT_FALSE(repeats.admit(Level::kDebug, "somebody_else", "x"));
  EXPECT_EQ(repeats.open_kinds(), 0u);
  EXPECT_TRUE(repeats.admit(Level::kWarn, "tavrel_acp::test", "x"));
}

}  // namespace
}  // namespace tavrel::log
