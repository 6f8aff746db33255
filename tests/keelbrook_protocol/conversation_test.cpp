/*
 * Tests the conversation helpers: building a conversation key from an agent identity, a channel
 * UUID and an optional part, turning a key into a fixed-length session file name, choosing the
 * session store directory from a setting and a home directory, and serialising conversation
 * metadata. Each test calls one helper directly and compares its output with literal expected text
 * or values.
 */
#include "keelbrook_protocol/conversation.hpp"

#include <gtest/gtest.h>

#include "base/json.hpp"

namespace tavrel::keelbrook::conversation {
namespace {

// The channel is parsed from upper-case text without hyphens, and the key below holds it in
// lower-case hyphenated form, so the key does not depend on how the UUID was written. The other
// channel differs only in its last digit.
const base::Uuid kChannel = *base::Uuid::parse("5F0C8A5E0F5A4D539A552F2B7D1E3C4A");
const base::Uuid kOtherChannel = *base::Uuid::parse("5f0c8a5e-0f5a-4d53-9a55-2f2b7d1e3c4b");

// Builds 64 hex characters ("ab" repeated 32 times), the length of a 32-byte identity written in
// hex.
std::string agent_hex() {
  std::string hex;
  for (int i = 0; i < 32; ++i) hex += "ab";
  return hex;
}

TEST(ConversationKey, FormatsIdentityChannelAndOptionalPart) {
  std::string key = conversation_key(agent_hex(), kChannel);
  EXPECT_EQ(key, "tavrel:v1:" + agent_hex() + ":5f0c8a5e-0f5a-4d53-9a55-2f2b7d1e3c4a");
  // The length is "tavrel:v1:" (10) + 64 identity digits + ":" (1) + a 36-character UUID = 111.
  EXPECT_EQ(key.size(), 111u);
  EXPECT_EQ(conversation_key("me", kChannel, "thread"),
            "tavrel:v1:me:5f0c8a5e-0f5a-4d53-9a55-2f2b7d1e3c4a:thread");
}

TEST(SessionFileName, IsTheKeyDigestAsSixtyNineCharacters) {
  const std::string key = conversation_key(agent_hex(), kChannel);
  // Digest computed outside this code base.
  EXPECT_EQ(session_file_name(key),
            "7895ae63c0082933f35377ec1f9626f8e958a977f74127b858ddce3a7090e2a6.json");
  // The name depends only on the key's text, so an equal copy gives the same name, and keys that
  // differ by one channel digit give different names.
  EXPECT_EQ(session_file_name(key), session_file_name(std::string(key)));
  EXPECT_NE(session_file_name(key),
            session_file_name(conversation_key(agent_hex(), kOtherChannel)));
  // The empty key and a 5000-character key both give 69 characters, 64 for the digest plus 5 for
  // ".json", so the name's length does not depend on the key's length.
  for (const auto& k : {key, std::string(), std::string(5000, 'x')}) {
    EXPECT_EQ(session_file_name(k).size(), 69u);
  }
}

TEST(SessionStoreDir, FollowsTheSettingRules) {
  using P = std::filesystem::path;
  struct Case {
    std::optional<std::string_view> setting;
    std::optional<P> home;
    std::optional<P> expected;
  };
  // The rules these cases pin down: an unset, empty or Unicode-whitespace-only setting falls back
  // to the home directory plus .tavrel/sessions, and only when home is absolute. A trailing slash
  // on home is dropped. A trimmed absolute setting is used as given, even without a home. Off
  // words in any letter case, and any other relative text, give no store.
  const Case cases[] = {
      {std::nullopt, P("/home/u"), P("/home/u/.tavrel/sessions")},
      {"", P("/home/u/"), P("/home/u/.tavrel/sessions")},
      {" \t\u00a0\u3000", P("/home/u"), P("/home/u/.tavrel/sessions")},
      {std::nullopt, P("home/u"), std::nullopt},
      {"", std::nullopt, std::nullopt},
      {"  /var/store  ", P("/home/u"), P("/var/store")},
      {"\u2003/var/store\u00a0", std::nullopt, P("/var/store")},
      {"OFF", P("/home/u"), std::nullopt},
      {"No", P("/home/u"), std::nullopt},
      {"None", P("/home/u"), std::nullopt},
      {"fAlSe", P("/home/u"), std::nullopt},
      {"0", P("/home/u"), std::nullopt},
      {"yes", P("/home/u"), std::nullopt},
      {"sessions", P("/home/u"), std::nullopt},
      {"./sessions", P("/home/u"), std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(session_store_dir(c.setting, c.home), c.expected)
        << '"' << c.setting.value_or("<unset>") << '"';
  }
}

TEST(ConversationMeta, WritesOnlyWhatIsSet) {
  ConversationMeta bare{.key = "k"};
  EXPECT_EQ(base::dump_compact(bare.to_json()), R"({"key":"k"})");

  // A not_before of 0 is still written, so a field is written when it is set, whatever its value.
  // The keys come out sorted, with not_before written as "notBefore".
  ConversationMeta full{.key = "k", .fresh = true, .scope = "s", .not_before = 0};
  EXPECT_EQ(base::dump_compact(full.to_json()),
            R"({"fresh":true,"key":"k","notBefore":0,"scope":"s"})");
}

}  // namespace
}  // namespace tavrel::keelbrook::conversation
