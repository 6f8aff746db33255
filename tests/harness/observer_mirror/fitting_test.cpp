/*
 * Checks how an observer event is cut to fit a budget of 65535 serialised bytes. A long string
 * keeps 3000 bytes at each end, cut on character boundaries, around a marker counting the removed
 * bytes. A cut is made only when it saves space. The helpers pick the longest such string, taking
 * the first in sorted key order when lengths tie. When no string is worth cutting, the payload
 * becomes a short record of kind and original size, and the event's other fields are kept.
 */
#include "harness/observer_mirror/fitting.hpp"

#include <gtest/gtest.h>

#include "base/json.hpp"

namespace tavrel {
namespace {

observer::ObserverEvent event_with(nlohmann::json payload, std::string kind = "acp_read") {
  observer::ObserverEvent e;
  e.seq = 7;
  e.timestamp = "2026-12-14T10:00:00.000000+00:00";
  e.kind = std::move(kind);
  e.channel_id = "7d1c0b8e-1111-4222-8333-944455556666";
  e.payload = std::move(payload);
  return e;
}

// An event whose serialised form is exactly `total` bytes, padded through one string.
observer::ObserverEvent event_of_size(std::size_t total) {
  observer::ObserverEvent e = event_with({{"s", ""}});
  // Measures the event with an empty string, then pads by the difference. Each x adds exactly one
  // byte, so total must be at least this base size.
  const std::size_t base = serialized_len(e);
  e.payload["s"] = std::string(total - base, 'x');
  return e;
}

TEST(ObserverFittingTest, FrameLimitBoundary) {
  observer::ObserverEvent fits = event_of_size(65535);
  ASSERT_EQ(serialized_len(fits), 65535u);
  const nlohmann::json before = fits.payload;
  fit_observer_event_to_budget(fits);
  EXPECT_EQ(fits.payload, before);

  observer::ObserverEvent over = event_of_size(65536);
  // One byte over the budget forces a cut that brings the event below 65536.
  fit_observer_event_to_budget(over);
  EXPECT_LT(serialized_len(over), 65536u);
  EXPECT_NE(over.payload["s"].get<std::string>().find("[elided"), std::string::npos);
}

TEST(ObserverFittingTest, LongStringKeepsHeadAndTailAroundTheMarker) {
  std::string text(100000, 'a');
  for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + i % 26);
  observer::ObserverEvent e = event_with({{"params", {{"text", text}}}});
  fit_observer_event_to_budget(e);
  // Keeping 3000 bytes at each end of 100000 removes 94000, and the tail starts at 97000.
  const std::string want =
      text.substr(0, 3000) + "\u2026[elided 94000 bytes]\u2026" + text.substr(97000);
  EXPECT_EQ(e.payload["params"]["text"], want);
}

TEST(ObserverFittingTest, WhenCuttingPays) {
  struct Case {
    std::size_t length;
    bool shrinks;
  };
  // A cut of k bytes adds a marker of 3 + 8 + digits(k) + 7 + 3 bytes.
  const Case cases[] = {{0, false},    {3000, false}, {6000, false}, {6001, false},
                        {6023, false}, {6024, true},  {10000, true}};
  // At 6023 the cut is 23 bytes and its marker 3+8+2+7+3 = 23, so nothing is saved. At 6024 a
  // 24-byte cut beats its 23-byte marker. At 6001 a 1-byte cut would add 22.
  for (const auto& c : cases) EXPECT_EQ(leaf_shrinks(std::string(c.length, 'x')), c.shrinks) << c.length;
}

TEST(ObserverFittingTest, CutPointsNeverSplitACharacter) {
  // A 4-byte character over byte 3000 stays out of the head; one over the tail start (N - 3000)
  // stays out of the tail, which begins at the next character. Both go with the cut middle.
  const std::string emoji = "\xF0\x9F\x98\x80";
  const std::string text =
      std::string(2998, 'a') + emoji + std::string(10000, 'b') + emoji + std::string(2998, 'd');
  ASSERT_TRUE(leaf_shrinks(text));
  // The text is 16004 bytes. The head would end inside the emoji at 2998 to 3001, so it stops at
  // 2998. The tail start of 13004 falls inside the emoji at 13002 to 13005, so the tail starts at
  // 13006. That removes 13006 - 2998 = 10008 bytes.
  EXPECT_EQ(shortened_text(text),
            std::string(2998, 'a') + "\u2026[elided 10008 bytes]\u2026" + std::string(2998, 'd'));
}

TEST(ObserverFittingTest, LongestFirstThenDocumentOrder) {
  const nlohmann::json payload = {{"b", std::string(9000, 'b')}, {"a", std::string(9000, 'a')},
                                  {"c", {std::string(7000, 'c'), std::string(100, 'z')}}};
  EXPECT_EQ(max_shrinkable_len(payload), 9000u);
  nlohmann::json copy = payload;
  nlohmann::json* first = find_leaf_with_len(copy, 9000);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->get<std::string>()[0], 'a');  // keys in sorted order: "a" before "b"
  EXPECT_EQ(find_leaf_with_len(copy, 100), nullptr);  // too short to shrink
  // A 6000-byte string gains nothing from a cut and the number is no candidate, so nothing is
  // found.
  EXPECT_FALSE(max_shrinkable_len(nlohmann::json{{"x", std::string(6000, 'x')}, {"n", 1}}));
}

TEST(ObserverFittingTest, ManySmallStringsFallBackToTheElidedRecord) {
  nlohmann::json list = nlohmann::json::array();
  for (int i = 0; i < 10000; ++i) list.push_back("short string " + std::to_string(i));
  observer::ObserverEvent e = event_with({{"items", list}});
  const std::size_t original = base::dump_compact(e.payload).size();
  // No string is long enough to gain from a cut, so the payload is replaced by a record of the
  // kind and the original compact size.
  fit_observer_event_to_budget(e);
  EXPECT_EQ(e.payload, (nlohmann::json{{"elided", "acp_read payload too large"}, {"originalBytes", original}}));
  EXPECT_EQ(e.seq, 7u);
  EXPECT_EQ(e.kind, "acp_read");
  EXPECT_EQ(observer::to_json_text(e).find("\"payload\":{\"elided\""), observer::to_json_text(e).find("\"payload\""));
}

}  // namespace
}  // namespace tavrel
