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

}  // namespace
}  // namespace tavrel
