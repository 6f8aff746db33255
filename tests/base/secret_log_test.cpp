#include <gtest/gtest.h>

#include <sstream>

#include "base/log.hpp"
#include "base/secret.hpp"

namespace tavrel {
namespace {

TEST(Secret, MovesLeaveTheSourceEmptyAndRenderingIsRedacted) {
  base::SecretString s("nsec-very-secret");
  base::SecretString moved = std::move(s);
  EXPECT_TRUE(s.empty());  // NOLINT(bugprone-use-after-move): the moved-from state is the contract
  EXPECT_EQ(moved.expose(), "nsec-very-secret");
  std::ostringstream os;
  os << moved;
  EXPECT_EQ(os.str(), "[redacted]");
  moved.append("-more");
  EXPECT_EQ(moved.expose(), "nsec-very-secret-more");
  EXPECT_EQ(moved.clone(), moved);
  moved.clear();
  EXPECT_EQ(moved.expose(), "");

  std::uint8_t raw[] = {1, 2, 3};
  base::SecretBytes b(raw);
  EXPECT_EQ(b.size(), 3u);
  EXPECT_EQ(b.clone(), b);
  EXPECT_FALSE(b == base::SecretBytes(std::span<const std::uint8_t>(raw, 2)));
}

TEST(Secret, WipeOverwritesMemory) {
  char buf[8] = {'s', 'e', 'c', 'r', 'e', 't', '!', '!'};
  base::secure_wipe(buf, sizeof buf);
  for (char c : buf) EXPECT_EQ(c, 0);
}

TEST(LogFilter, LongestDirectiveWinsAndNamedTargetsAreOffByDefault) {
  auto def = log::Filter::parse(log::kDefaultFilter);
  EXPECT_TRUE(def.enabled(log::Level::kInfo, "tavrel_acp::config"));
  EXPECT_FALSE(def.enabled(log::Level::kDebug, "tavrel_acp::config"));
  EXPECT_FALSE(def.enabled(log::Level::kError, "acp::wire"));
  EXPECT_FALSE(def.enabled(log::Level::kInfo, "tavrel_acpx"));  // not below "tavrel_acp"

  auto f = log::Filter::parse("warn, tavrel_acp=info ,tavrel_acp::relay=debug,semantic_router=trace");
  EXPECT_TRUE(f.enabled(log::Level::kDebug, "tavrel_acp::relay::bg"));
  EXPECT_FALSE(f.enabled(log::Level::kDebug, "tavrel_acp::pool"));
  EXPECT_TRUE(f.enabled(log::Level::kWarn, "observer"));
  EXPECT_FALSE(f.enabled(log::Level::kInfo, "observer"));
  EXPECT_TRUE(f.enabled(log::Level::kTrace, "semantic_router"));
  EXPECT_FALSE(log::Filter::parse("tavrel_acp=off").enabled(log::Level::kError, "tavrel_acp"));
}

TEST(LogCapture, RecordsLevelTargetMessageAndFields) {
  log::CaptureSink capture;
  LOG_WARN("tavrel_acp::config", "setting ignored — using default", {"field", "max_turns"},
           {"value", 7}, {"on", true});
  auto found = capture.find(log::Level::kWarn, "tavrel_acp::config", "setting ignored — using default");
  ASSERT_EQ(found.size(), 1u);
  ASSERT_NE(found[0].field("field"), nullptr);
  EXPECT_EQ(found[0].field("field")->value, "max_turns");
  EXPECT_EQ(found[0].field("value")->value, "7");
  EXPECT_EQ(log::render(found[0]),
            " WARN tavrel_acp::config: setting ignored — using default field=\"max_turns\" value=7 on=true");
}

TEST(LogRender, QuotesAndEscapesTextFields) {
  log::Record r{log::Level::kInfo, "t", "m", {{"q", "a\"b\\c\nd"}}};
  EXPECT_EQ(log::render(r), " INFO t: m q=\"a\\\"b\\\\c\\nd\"");
}

// Outside text (an agent's words, a relay's notice) lands in messages and in field values: no
// control character may reach the output raw, or the text could forge a line or drive the terminal.
TEST(LogRender, EscapesControlCharactersInMessagesAndFieldsAlike) {
  struct Case {
    std::string text;
    std::string message_form;  // as the message (and escape_controls) writes it
    std::string field_form;    // between the field's quotes
  };
  const Case cases[] = {
      {"line\n2026-12-14T09:00:00Z  INFO forged", "line\\n2026-12-14T09:00:00Z  INFO forged",
       "line\\n2026-12-14T09:00:00Z  INFO forged"},
      {"a\rb\tc", "a\\rb\\tc", "a\\rb\\tc"},
      {"\x1b]0;title\x07\x1b[2J", "\\u001b]0;title\\u0007\\u001b[2J",
       "\\u001b]0;title\\u0007\\u001b[2J"},
      {std::string("nul\0x", 5), "nul\\u0000x", "nul\\u0000x"},
      {"del\x7f", "del\\u007f", "del\\u007f"},
      {"csi\xc2\x9b" "2J next\xc2\x85", "csi\\u009b2J next\\u0085", "csi\\u009b2J next\\u0085"},
      // Printable text outside ASCII stays as it is (U+00A0 is the first character after C1).
      {"caf\xc3\xa9 \xc2\xa0\xe2\x80\x94 ok", "caf\xc3\xa9 \xc2\xa0\xe2\x80\x94 ok",
       "caf\xc3\xa9 \xc2\xa0\xe2\x80\x94 ok"},
      // Quote and backslash are escaped only where a quote delimits the text.
      {"say \"hi\" \\n", "say \"hi\" \\n", "say \\\"hi\\\" \\\\n"},
      // Invalid UTF-8 is replaced, and a lone C2 cannot hide a control behind it.
      {"x\xc2\x1b", "x\xef\xbf\xbd\\u001b", "x\xef\xbf\xbd\\u001b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(log::escape_controls(c.text), c.message_form);
    log::Record message{log::Level::kInfo, "acp::stream", c.text, {}};
    EXPECT_EQ(log::render(message), " INFO acp::stream: " + c.message_form);
    log::Record field{log::Level::kInfo, "t", "m", {{"text", c.text}}};
    EXPECT_EQ(log::render(field), " INFO t: m text=\"" + c.field_form + "\"");
  }
}

}  // namespace
}  // namespace tavrel
