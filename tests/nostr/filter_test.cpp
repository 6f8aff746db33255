// NIP-01 filters: members present only when set, written in sorted key order.
#include "nostr/filter.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace tavrel::nostr {
namespace {

TEST(Filter, WritesOnlyTheMembersSetInSortedKeyOrder) {
  EXPECT_EQ(Filter().as_json().value(), "{}");

  const Keys keys = Keys::parse(std::string(63, '0') + "1").value();
  // The id is parsed from upper-case hex but is written back in lower case.
  const EventId id = EventId::from_hex(std::string(64, 'A')).value();
  Filter filter;
  // The setters chain, and their call order does not affect the output. Kinds keep the order
  // given, [9,1], rather than being sorted.
  filter.with_limit(50).with_until(200).with_since(100).with_kinds({9, 1}).with_ids({id});
  filter.with_authors({keys.public_key()});
  // A second tag('d') call replaces the earlier values, so "#d" ends as ["c"]. 'Z' with no values
  // is still written as [], and "#Z" sorts before "#d" because upper-case letters come first in
  // byte order.
  filter.tag('p', {"x"}).tag('d', {"b", "a"}).tag('Z', {}).tag('d', {"c"});
  EXPECT_EQ(filter.as_json().value(),
            R"({"#Z":[],"#d":["c"],"#p":["x"],"authors":[")" + keys.public_key().to_hex() +
                R"("],"ids":[")" + std::string(64, 'a') +
                R"("],"kinds":[9,1],"limit":50,"since":100,"until":200})");
  ASSERT_NE(filter.tag_values('d'), nullptr);
  EXPECT_EQ(*filter.tag_values('d'), std::vector<std::string>{"c"});
  // tag_values gives nullptr for a letter that was never set.
  EXPECT_EQ(filter.tag_values('e'), nullptr);

  Filter empty_kinds;
  // A kinds list that is set but empty is written as [], unlike an unset one, which is left out.
  empty_kinds.kinds = std::vector<std::uint16_t>{};
  EXPECT_EQ(filters_as_json({empty_kinds, Filter()}).value(), R"([{"kinds":[]},{}])");
  EXPECT_EQ(filters_as_json({}).value(), "[]");
}

TEST(Filter, RefusesNonLetterTagNamesAndInvalidText) {
  Filter filter;
  for (char c : {'#', '1', ' ', '\0', static_cast<char>(0xe9)}) {
    // tag() throws for anything that is not an ASCII letter, including the byte 0xe9.
    EXPECT_THROW(filter.tag(c, {"v"}), std::invalid_argument) << static_cast<int>(c);
  }
  // tag() accepts invalid UTF-8, but both writers then report failure.
  filter.tag('t', {"ok", "\xff"});
  EXPECT_FALSE(filter.as_json());
  EXPECT_FALSE(filters_as_json({filter}));
}

}  // namespace
}  // namespace tavrel::nostr
