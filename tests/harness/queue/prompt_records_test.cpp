/*
 * Checks two helpers the prompt text relies on. parse_thread_tags turns an event's e and p tags
 * into a thread root, a parent and a list of mentions. The profile lookup finds an entry only
 * after normalising the key it is given. Every event here comes unsigned from make_event, so only
 * its tags can change the result.
 */
#include "queue/prompt_records.hpp"

#include <gtest/gtest.h>

#include "prompt_fixture.hpp"

namespace tavrel::queue::test {
namespace {

using nostr::Tag;

TEST(ParseThreadTags, ReadsMarkedETagsAndPTags) {
  const std::string r1 = id_hex("01"), r2 = id_hex("02"), p1 = id_hex("03");
  struct Case {
    const char* name;
    std::vector<Tag> tags;
    ThreadTags expected;
  };
  // Each expected value reads as {root, parent, mentions}. A lone reply or a lone root fills both
  // slots, and a later root replaces an earlier one. Only the lower-case markers "root" and
  // "reply" count. P tags are kept exactly as written and in their written order, empty ones
  // included.
  const Case cases[] = {
      {"reply only: root takes the parent", {Tag{"e", p1, "", "reply"}}, {p1, p1, {}}},
      {"root only: parent takes the root", {Tag{"e", r1, "wss://r", "root"}}, {r1, r1, {}}},
      {"the last root wins", {Tag{"e", r1, "", "root"}, Tag{"e", r2, "", "root"}}, {r2, r2, {}}},
      {"root and reply", {Tag{"e", r1, "", "root"}, Tag{"e", p1, "", "reply"}}, {r1, p1, {}}},
      {"unmarked e and a p tag",
       {Tag{"p", kBob}, Tag{"e", r1}, Tag{"e", r2, "wss://r"}},
       {std::nullopt, std::nullopt, {kBob}}},
      {"other markers and short tags ignored",
       {Tag{"e", r1, "", "mention"}, Tag{"e", r2, "", "Root"}, Tag{"p"}, Tag{"ee", r1, "", "root"}},
       {}},
      {"empty mention kept, order and case as written",
       {Tag{"p", "ABC"}, Tag{"p", ""}, Tag{"p", kBob, "wss://r"}},
       {std::nullopt, std::nullopt, {"ABC", "", kBob}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_thread_tags(make_event("aa", kAlice, "x", c.tags)), c.expected) << c.name;
  }
}

TEST(ProfileLookup, NormalisesKeysBeforeLooking) {
  // The escaped leading bytes, the space and the trailing newline are all trimmed and the letters
  // lowered, leaving plain "abc".
  EXPECT_EQ(normalize_profile_key("\xe3\x80\x80 AbC\n"), "abc");
  ProfileLookup profiles{{kBob, PromptProfile{"Bob", std::nullopt, false}}};
  std::string upper = kBob;
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  // The upper-cased key, padded with a space and a tab, still finds Bob's entry, so find_profile
  // normalises the query before looking it up.
  const PromptProfile* found = find_profile(profiles, " " + upper + "\t");
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->display_name, "Bob");
  EXPECT_EQ(find_profile(profiles, kAlice), nullptr);
}

}  // namespace
}  // namespace tavrel::queue::test
