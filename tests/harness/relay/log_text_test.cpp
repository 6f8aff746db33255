// Relay text in log lines: excerpts of long texts and the collapsing of identical notices.
#include "relay/log_text.hpp"

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "relay/relay_error.hpp"

namespace tavrel::relay {
namespace {

using namespace std::chrono_literals;

TEST(LogExcerpt, LongTextsAreCutOnACharacterBoundaryWithTheirLength) {
  const std::string two_byte = "é";  // a cut inside it would leave half a character
  struct Case {
    std::string text;
    std::string expected;
  };
  const Case cases[] = {
      {"", ""},
      {std::string(256, 'a'), std::string(256, 'a')},
      {std::string(257, 'a'), std::string(256, 'a') + "… (257 bytes)"},
      {std::string(254, 'a') + two_byte, std::string(254, 'a') + two_byte},
      {std::string(255, 'a') + two_byte, std::string(255, 'a') + "… (257 bytes)"},
  };
  for (const Case& c : cases) EXPECT_EQ(log_excerpt(c.text), c.expected);
}

TEST(NoticeBurst, IdenticalNoticesWithinTheWindowBecomeOneCount) {
  log::CaptureSink logs;
  NoticeBurst burst;
  const NoticeBurst::Instant t0{};
  EXPECT_TRUE(burst.admit("a", t0));
  EXPECT_FALSE(burst.admit("a", t0 + 1s));
  EXPECT_FALSE(burst.admit("a", t0 + 9s));
  // A different text writes the count of the first, then is logged itself.
  EXPECT_TRUE(burst.admit("b", t0 + 9s));
  EXPECT_TRUE(logs.contains(log::Level::kWarn, kRelayLogTarget,
                            "relay NOTICE repeated 2 more time(s): a"));
  // The same text after the window is logged again; a flush writes a pending count once.
  EXPECT_FALSE(burst.admit("b", t0 + 10s));
  EXPECT_TRUE(burst.admit("b", t0 + 19s));
  EXPECT_FALSE(burst.admit("b", t0 + 20s));
  burst.flush();
  burst.flush();
  EXPECT_EQ(logs.find(log::Level::kWarn, kRelayLogTarget, "relay NOTICE repeated 1 more time(s): b")
                .size(),
            2u);
  EXPECT_TRUE(burst.admit("b", t0 + 21s));
}

}  // namespace
}  // namespace tavrel::relay
