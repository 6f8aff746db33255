/*
 * Tests the SDK event builders, each of which returns an event template (kind, content, tags) or
 * an SdkError whose text and alternative the tests check. The message tests fix the tag order, the
 * dropping of repeated mentions, and the size and count limits. The reaction tests show that emoji
 * length is counted in characters, not bytes. The observer-frame cases show which check wins when
 * several inputs are bad, and the last test checks that core NIP-OA parse errors come back as
 * InvalidInput. id_of and tag_values make fixed ids and plain tag lists to compare against.
 */
#include "sdk/builders.hpp"

#include <gtest/gtest.h>

#include "sdk/nip_oa.hpp"

namespace tavrel::sdk::builders {
namespace {

// The expected h tags below hold the lower-case form of this upper-case text.
const base::Uuid kChannel = *base::Uuid::parse("0F8FAD5B-D9CB-469F-A165-70867728950E");

// Every byte of the id is fill, so ids made from different fills differ and their to_hex strings
// are known in advance.
nostr::EventId id_of(std::uint8_t fill) {
  nostr::EventId id;
  id.bytes.fill(fill);
  return id;
}

// Turns each tag into its list of values, so whole tag lists compare in order with EXPECT_EQ.
std::vector<std::vector<std::string>> tag_values(const nostr::EventTemplate& t) {
  std::vector<std::vector<std::string>> out;
  for (const auto& tag : t.tags) out.push_back(tag.values());
  return out;
}

TEST(BuildMessage, EveryOptionInTagOrder) {
  const std::string a(64, 'a');
  const std::string upper_a(64, 'A');
  const std::string b(64, 'b');
  // The mentions are upper-case a, b, then lower-case a. The expected tags show the first one
  // lower-cased, and the third dropped as a repeat of it. The thread gives a root and a reply e
  // tag, broadcast gives ("broadcast", "1"), and the extra tags come last in the order given.
  auto t = build_message(kChannel, "hi", ThreadRef{id_of(1), id_of(2)}, {upper_a, b, a}, true,
                         {{"imeta", "url https://x"}, {"x"}});
  ASSERT_TRUE(t) << t.error().to_string();
  EXPECT_EQ(t->kind, 9);
  EXPECT_EQ(t->content, "hi");
  // The builder leaves created_at unset.
  EXPECT_FALSE(t->created_at);
  const std::vector<std::vector<std::string>> expected = {
      {"h", "0f8fad5b-d9cb-469f-a165-70867728950e"},
      {"e", id_of(1).to_hex(), "", "root"},
      {"e", id_of(2).to_hex(), "", "reply"},
      {"p", a},  // first mention, lower-cased; the later lower-case copy is skipped
      {"p", b},
      {"broadcast", "1"},
      {"imeta", "url https://x"},
      {"x"},
  };
  EXPECT_EQ(tag_values(*t), expected);

  // When root and reply are the same id, only one e tag is written, marked reply. With no
  // mentions, no broadcast and no extra tags, that e tag and h are the only tags.
  auto plain = build_message(kChannel, "", ThreadRef{id_of(3), id_of(3)}, {}, false, {});
  ASSERT_TRUE(plain);
  EXPECT_EQ(tag_values(*plain),
            (std::vector<std::vector<std::string>>{{"h", "0f8fad5b-d9cb-469f-a165-70867728950e"},
                                                   {"e", id_of(3).to_hex(), "", "reply"}}));
}

TEST(BuildMessage, Limits) {
  // Content of 65536 bytes passes; one byte more fails with ContentTooLarge, which carries both
  // the limit and the size it got.
  EXPECT_TRUE(build_message(kChannel, std::string(65536, 'x'), std::nullopt, {}, false, {}));
  auto too_big = build_message(kChannel, std::string(65537, 'x'), std::nullopt, {}, false, {});
  ASSERT_FALSE(too_big);
  EXPECT_EQ(too_big.error().to_string(), "content exceeds maximum size of 65536 bytes (got 65537)");
  const auto* fields = std::get_if<SdkError::ContentTooLarge>(&too_big.error().value);
  ASSERT_NE(fields, nullptr);
  EXPECT_EQ(fields->max, 65536u);
  EXPECT_EQ(fields->got, 65537u);

  // The short non-hex strings "0".."49" are accepted as mentions. Yet 51 copies of one key fail,
  // even though removing repeats would leave a single key, so the limit counts the list as given.
  std::vector<std::string> fifty;
  for (int i = 0; i < 50; ++i) fifty.push_back(std::to_string(i));
  EXPECT_TRUE(build_message(kChannel, "x", std::nullopt, fifty, false, {}));
  const std::vector<std::string> same_key_51(51, std::string(64, 'c'));
  auto too_many = build_message(kChannel, "x", std::nullopt, same_key_51, false, {});
  ASSERT_FALSE(too_many);
  EXPECT_EQ(too_many.error().to_string(), "too many mentions (max 50)");

  // An empty extra tag fails the whole build, even when a valid imeta tag comes before it.
  auto empty_media = build_message(kChannel, "x", std::nullopt, {}, false, {{"imeta"}, {}});
  ASSERT_FALSE(empty_media);
  EXPECT_EQ(empty_media.error().to_string(), "invalid tag: Empty tag");
}

TEST(BuildMessage, OwnMentionIsDroppedOnlyWhenSigned) {
  const nostr::Keys agent = nostr::Keys::generate();
  const std::string other(64, 'd');
  auto t =
      build_message(kChannel, "x", std::nullopt, {agent.public_key().to_hex(), other}, false, {});
  ASSERT_TRUE(t);
  // Before signing, the agent's own key is still kept: h plus two p tags makes 3.
  EXPECT_EQ(t->tags.size(), 3u);
  // After signing with that same agent's keys, the p tag naming its own key is gone.
  auto signed_event = nostr::sign_event(*t, agent).value();
  EXPECT_EQ(tag_values(nostr::EventTemplate{9, "", signed_event.tags, 0}),
            (std::vector<std::vector<std::string>>{{"h", kChannel.to_string()}, {"p", other}}));
}

TEST(BuildReaction, EmojiLengthInCharactersAndTags) {
  std::string four_byte_64;
  // 64 four-byte characters make 256 bytes and still pass, because the limit counts characters; a
  // 65th character fails.
  for (int i = 0; i < 64; ++i) four_byte_64 += "\xf0\x9f\x98\x80";
  ASSERT_EQ(four_byte_64.size(), 256u);
  auto ok = build_reaction(id_of(7), four_byte_64);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->kind, 7);
  EXPECT_EQ(ok->content, four_byte_64);
  EXPECT_EQ(tag_values(*ok), (std::vector<std::vector<std::string>>{{"e", id_of(7).to_hex()}}));
  EXPECT_TRUE(build_reaction(id_of(7), ""));
  auto too_long = build_reaction(id_of(7), four_byte_64 + "\xf0\x9f\x98\x80");
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().to_string(), "emoji exceeds maximum length of 64 characters");

  // A removal has kind 5, empty content and a single e tag naming its target.
  auto removal = build_remove_reaction(id_of(8));
  ASSERT_TRUE(removal);
  EXPECT_EQ(removal->kind, 5);
  EXPECT_EQ(removal->content, "");
  EXPECT_EQ(tag_values(*removal),
            (std::vector<std::vector<std::string>>{{"e", id_of(8).to_hex()}}));
}

TEST(BuildObserverFrame, ChecksInOrderAndLowerCasesKeys) {
  // 132 bytes of content is accepted, while the 131-byte case below is refused.
  const std::string content(132, 'A');
  const std::string key_upper(64, 'F');
  const std::string key(64, 'e');
  // The upper-case recipient comes out lower-cased in the p tag.
  auto ok = build_agent_observer_frame(key_upper, key, "control", content);
  ASSERT_TRUE(ok) << ok.error().to_string();
  EXPECT_EQ(ok->kind, 24200);
  EXPECT_EQ(ok->content, content);
  EXPECT_EQ(tag_values(*ok),
            (std::vector<std::vector<std::string>>{
                {"p", std::string(64, 'f')}, {"agent", key}, {"frame", "control"}}));

  struct Case {
    const char* what;
    std::string recipient, agent, type, content, error;
  };
  const std::string bad_type = "invalid input: observer frame must be \"telemetry\" or \"control\"";
  // The type must match exactly in lower case, and it is checked before the content and both keys:
  // the all-bad case reports the type. Of the two keys, the recipient is checked before the agent.
  const std::vector<Case> cases = {
      {"capitalised type", key, key, "Telemetry", content, bad_type},
      {"bad type beats everything", "x", "y", "other", "short", bad_type},
      {"131-byte content", key, key, "telemetry", std::string(131, 'A'),
       "invalid input: observer frame content must be NIP-44 v2 ciphertext"},
      {"recipient before agent", "x", "y", "telemetry", content,
       "invalid input: recipient_pubkey must be a 64-character hex pubkey"},
      {"63-char recipient", std::string(63, 'a'), key, "telemetry", content,
       "invalid input: recipient_pubkey must be a 64-character hex pubkey"},
      {"agent key with non-hex", key, std::string(63, 'a') + "g", "telemetry", content,
       "invalid input: agent_pubkey must be a 64-character hex pubkey"},
  };
  for (const auto& c : cases) {
    auto out = build_agent_observer_frame(c.recipient, c.agent, c.type, c.content);
    ASSERT_FALSE(out) << c.what;
    EXPECT_EQ(out.error().to_string(), c.error) << c.what;
  }
}

// The core texts come back with the "invalid input: " prefix; verify_auth_tag reports how many
// elements it found.
TEST(SdkNipOa, WrapsCoreTextsAsInvalidInput) {
  const nostr::Keys agent = nostr::Keys::generate();
  auto parsed = nip_oa::parse_auth_tag("{}");
  ASSERT_FALSE(parsed);
  EXPECT_TRUE(std::holds_alternative<SdkError::InvalidInput>(parsed.error().value));
  EXPECT_EQ(parsed.error().to_string(), "invalid input: auth tag must be a JSON array");
  auto verified = nip_oa::verify_auth_tag("[\"auth\"]", agent.public_key());
  ASSERT_FALSE(verified);
  EXPECT_EQ(verified.error().to_string(), "invalid input: auth tag must have 4 elements, got 1");
}

}  // namespace
}  // namespace tavrel::sdk::builders
