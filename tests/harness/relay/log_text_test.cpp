// Relay text in log lines: excerpts of long texts.
#include "relay/log_text.hpp"

#include <gtest/gtest.h>

namespace tavrel::relay {
namespace {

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

}  // namespace
}  // namespace tavrel::relay
