#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/debug_text.hpp"

namespace tavrel::base {
namespace {

// Values quoted in diagnostics are escaped the way a debug rendering shows them: short escapes,
// \u{hex} for controls and characters that print as nothing or as blank space, the rest as is.
TEST(DebugQuoted, EscapesLikeADebugRendering) {
  struct Case {
    std::string text;
    std::string quoted;
  };
  const std::vector<Case> cases = {
      {"a\"b\\c'", "\"a\\\"b\\\\c'\""},
      {"\n\r\t", "\"\\n\\r\\t\""},
      {std::string("\0\x01\x1f\x7f", 4), "\"\\0\\u{1}\\u{1f}\\u{7f}\""},
      {"\xc2\x85\xc2\xa0\xc2\xad", "\"\\u{85}\\u{a0}\\u{ad}\""},  // C1 control, NBSP, soft hyphen
      {"\xe2\x80\x8b\xe2\x80\xa8\xe2\x80\xa9", "\"\\u{200b}\\u{2028}\\u{2029}\""},
      {"\xef\xbb\xbf\xee\x80\x80", "\"\\u{feff}\\u{e000}\""},          // BOM, private use
      {"\xc3\xa9 \xf0\x9f\x98\x80", "\"\xc3\xa9 \xf0\x9f\x98\x80\""},  // printable as is
  };
  for (const auto& c : cases) EXPECT_EQ(debug_quoted(c.text), c.quoted) << c.quoted;
}

TEST(DebugQuoted, RendersTextThatIsNotUtf8ByteByByte) {
  EXPECT_EQ(debug_quoted("a\xff"), "\"a\xc3\xbf\"");
}

}  // namespace
}  // namespace tavrel::base
