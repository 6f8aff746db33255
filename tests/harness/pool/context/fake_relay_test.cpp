// The fake relay's NIP-01 filter evaluation, which the context-read tests rely on.
#include "support/fake_relay.hpp"

#include <gtest/gtest.h>

namespace tavrel::test {
namespace {

using nlohmann::json;

json event(std::string id, std::uint64_t at, int kind, std::string author, json tags) {
  return json{{"id", std::move(id)}, {"pubkey", std::move(author)}, {"created_at", at},
              {"kind", kind},        {"tags", std::move(tags)},     {"content", ""}};
}

TEST(FakeRelayFilters, Nip01Members) {
  // One event with an "h" tag and a root-marked "e" tag, to test each filter member against.
  const json e =
      event("i1", 100, 9, "k1",
            json::array({json::array({"h", "c1"}), json::array({"e", "r1", "", "root"})}));
  struct Case {
    json filter;
    bool match;
  } cases[] = {
      {json::object(), true},
      {{{"ids", {"i1", "i2"}}}, true},
      {{{"ids", json::array()}}, false},
      {{{"authors", {"k2"}}}, false},
      {{{"kinds", {9, 40002}}}, true},
      {{{"kinds", {40002}}}, false},
      {{{"#h", {"c1"}}, {"#e", {"r1"}}}, true},
      {{{"#h", {"c2"}}}, false},
      {{{"#p", {"c1"}}}, false},
      {{{"since", 100}, {"until", 100}}, true},
      {{{"since", 101}}, false},
      {{{"until", 99}}, false},
      {{{"limit", 0}}, true},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(nip01_filter_is_valid(c.filter)) << c.filter;
    EXPECT_EQ(nip01_matches(c.filter, e), c.match) << c.filter;
  }
  // Rejected filters: kinds given as strings, an unknown member, a tag key longer than one letter,
  // a negative limit, and a filter that is not an object.
  for (const json& bad : {json{{"kinds", {"9"}}}, json{{"search", "x"}}, json{{"#hh", {"a"}}},
                          json{{"limit", -1}}, json::array()}) {
    EXPECT_FALSE(nip01_filter_is_valid(bad)) << bad;
  }
}

TEST(FakeRelayFilters, NewestFirstThenLimit) {
  // Two events share created_at 2, to show how ties are ordered.
  const std::vector<json> store{
      event("b", 1, 9, "k", json::array()), event("a", 2, 9, "k", json::array()),
      event("c", 2, 9, "k", json::array()), event("d", 3, 9, "k", json::array())};
  std::vector<std::string> ids;
  for (const json& e : nip01_select({{"limit", 3}}, store)) ids.push_back(e["id"]);
  // Newest first, with the tie broken by id ascending ("a" before "c"); the limit drops the
  // oldest, "b".
  EXPECT_EQ(ids, (std::vector<std::string>{"d", "a", "c"}));
  EXPECT_TRUE(nip01_select({{"limit", 0}}, store).empty());
}

}  // namespace
}  // namespace tavrel::test
