/*
 * Tests the grant helpers. Process grant tokens are decoded from exactly 64 hex digits. Scoped
 * grant tokens are derived from a secret key, a grant id and an optional channel id and type, and
 * are checked against fixed MACs and against changes to each input. Grant records are read from
 * object or array JSON and written back, and malformed records must be refused with a specific
 * error message. A counting key and one fixed grant id are shared by the token tests.
 */
#include "keelbrook_protocol/grant.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cctype>
#include <functional>
#include <string>

#include "base/json.hpp"

namespace tavrel::keelbrook {
namespace {

using nlohmann::json;

// Gives the key bytes 0, 1, …, 31. The decode test below expects its 64-digit text to decode to
// exactly these bytes.
std::array<std::uint8_t, 32> counting_secret() {
  std::array<std::uint8_t, 32> key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i);
  return key;
}

const base::Uuid kGrantId = *base::Uuid::parse("0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0");

// Derives a scoped token from the counting key. Absent and empty channel values are passed through
// as they are, so the tests can tell them apart.
std::string token(std::optional<std::string_view> channel_id,
                  std::optional<std::string_view> channel_type, base::Uuid id = kGrantId) {
  auto key = counting_secret();
  return std::string(derive_scoped_grant_token(key, id, channel_id, channel_type).expose());
}

TEST(ProcessGrantToken, DecodesSixtyFourDigitsOfEitherCase) {
  const std::string lower = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
  std::string upper = lower;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto a = decode_process_grant_token(lower);
  // Upper-case input must decode to the same bytes as lower-case input.
  auto b = decode_process_grant_token(upper);
  ASSERT_TRUE(a && b);
  auto expected = counting_secret();
  EXPECT_TRUE(std::equal(a->span().begin(), a->span().end(), expected.begin(), expected.end()));
  EXPECT_TRUE(*a == *b);
}

TEST(ProcessGrantToken, RefusesEveryOtherText) {
  const std::string digits(64, 'a');
  // Each text is refused: lengths 62, 63, 65 and 66, surrounding whitespace, a "0x" prefix (with
  // or without the 64 digits after it) and a non-hex digit. Only exactly 64 hex digits and nothing
  // else are accepted.
  const std::string cases[] = {
      std::string(62, 'a'),
      std::string(66, 'a'),
      std::string(63, 'a'),
      std::string(65, 'a'),
      " " + digits,
      digits + "\n",
      "0x" + digits.substr(2),
      "0x" + digits,
      digits.substr(1) + "g",
      "",
  };
  for (const auto& text : cases) {
    EXPECT_FALSE(decode_process_grant_token(text)) << '"' << text << '"';
  }
}

TEST(ScopedGrantToken, MatchesIndependentlyComputedMacs) {
  // Computed outside this code base with a stock HMAC over label ‖ 0x00 ‖ grant id ‖ framing.
  EXPECT_EQ(token(std::nullopt, std::nullopt),
            "112e1dda4638d41d128cac5e8d303bac0fa1f16d5e0421303eb0c2b0b5e5fa3f");
  EXPECT_EQ(token("", std::nullopt),
            "5d8ff76f8e424979fbdaa35d3ce1a1ee97f017eae1df84ecac39a5c8bbb629b9");
  EXPECT_EQ(token("5f0c8a5e-0f5a-4d53-9a55-2f2b7d1e3c4a", "stream"),
            "520e64fde5d97ec1836c9cec5932cc59f42ee8e93da9b2233b59faf557930ef2");
}

TEST(ScopedGrantToken, EveryInputChangesTheToken) {
  base::Uuid other_id = kGrantId;
  other_id.bytes[15] ^= 0x01;
  const std::string base_token = token("chan", "dm");
  // Absent and empty give different tokens for both the channel id and the channel type. Swapping
  // id and type also changes the token, so each value's position in the MAC input counts.
  EXPECT_NE(token(std::nullopt, std::nullopt), token("", std::nullopt));
  EXPECT_NE(token(std::nullopt, std::nullopt), token(std::nullopt, ""));
  EXPECT_NE(token("", std::nullopt), token(std::nullopt, ""));
  EXPECT_NE(base_token, token("dm", "chan"));
  // Flipping the lowest bit of the grant id's last byte changes the token.
  EXPECT_NE(base_token, token("chan", "dm", other_id));
  // Every token is 64 lower-case hex digits, whichever inputs were absent.
  for (const std::string& t : {base_token, token(std::nullopt, std::nullopt)}) {
    ASSERT_EQ(t.size(), 64u);
    EXPECT_EQ(t.find_first_not_of("0123456789abcdef"), std::string::npos) << t;
  }
}

// The grant id is upper-case without hyphens and the session id is wrapped in braces, so reading
// must accept both UUID forms. The scope has no threadId or agentRevision, and projectId is an
// explicit null.
json sample_grant() {
  return json::parse(R"({
    "grantToken": "bearer-secret", "grantId": "0F990EDB3DFB4DA61846ACE75EA20F85",
    "expiresAt": "2026-12-14T10:00:00Z", "audience": "tavrel-acp", "routeHash": "rh",
    "sessionId": "{5f0c8a5e-0f5a-4d53-9a55-2f2b7d1e3c4a}",
    "scope": {"tenantId": "t", "accountId": "a", "workspaceId": "w", "projectId": null,
              "communityId": "c", "channelId": "ch", "agentInstanceId": "ai"},
    "actor": {"userId": "u"}})");
}

TEST(OrvGrant, ReadsAndWritesBack) {
  auto grant = read_orv_grant(sample_grant());
  ASSERT_TRUE(grant) << grant.error().message;
  EXPECT_EQ(grant->grant_token.expose(), "bearer-secret");
  // Both an explicit null (projectId) and a missing key (threadId) read as an absent value.
  EXPECT_EQ(grant->scope.project_id, std::nullopt);
  EXPECT_EQ(grant->scope.thread_id, std::nullopt);

  // Keys come out sorted; UUIDs hyphenated lower-case; all nine scope keys, absent ones null.
  EXPECT_EQ(base::dump_compact(write_orv_grant(*grant)),
            R"({"actor":{"userId":"u"},"audience":"tavrel-acp","expiresAt":"2026-12-14T10:00:00Z",)"
            R"("grantId":"0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0","grantToken":"bearer-secret",)"
            R"("routeHash":"rh","scope":{"accountId":"a","agentInstanceId":"ai",)"
            R"("agentRevision":null,"channelId":"ch","communityId":"c","projectId":null,)"
            R"("tenantId":"t","threadId":null,"workspaceId":"w"},)"
            R"("sessionId":"5f0c8a5e-0f5a-4d53-9a55-2f2b7d1e3c4a"})");

  // The array form carries the values in declaration order.
  json as_array = json::array({"tok", kGrantId.to_string(), "e", "aud", "r", kGrantId.to_string(),
                               json::array({"t", "a", "w", "p", "c", "ch", nullptr, "ai", nullptr}),
                               json::array({"u"})});
  // The array form has eight elements, with a nine-element scope array and a one-element actor
  // array. Absent scope values are given as null in their positions.
  auto from_array = read_orv_grant(as_array);
  ASSERT_TRUE(from_array) << from_array.error().message;
  EXPECT_EQ(from_array->scope.project_id, "p");
  EXPECT_EQ(from_array->actor.user_id, "u");
}

TEST(OrvGrant, RefusesMalformedRecords) {
  struct Case {
    const char* what;
    std::function<void(json&)> change;
    const char* message;
  };
  // Unknown keys are refused at both the grant and the scope level. A wrong JSON type, a wrong
  // shape or an array of the wrong length each give a message naming the expected form.
  const Case cases[] = {
      {"extra key", [](json& g) { g["extra"] = 1; }, "unknown field `extra`"},
      {"no actor", [](json& g) { g.erase("actor"); }, "missing field `actor`"},
      {"grant id not a UUID", [](json& g) { g["grantId"] = "nope"; }, "expected a UUID"},
      {"session id a number", [](json& g) { g["sessionId"] = 5; }, "invalid type: integer `5`"},
      {"token a number", [](json& g) { g["grantToken"] = 1; }, "expected a string"},
      {"scope extra key", [](json& g) { g["scope"]["x"] = "y"; }, "unknown field `x`"},
      {"scope without tenant", [](json& g) { g["scope"].erase("tenantId"); },
       "missing field `tenantId`"},
      {"actor wrong shape", [](json& g) { g["actor"] = "u"; }, "expected struct OrvActor"},
      {"short array", [](json& g) { g = json::array({"tok"}); },
       "invalid length 1, expected struct OrvGrant with 8 elements"},
      {"not a record", [](json& g) { g = true; }, "expected struct OrvGrant"},
  };
  for (const auto& c : cases) {
    // Each case edits a fresh copy of the sample, so only one change is tested at a time. It then
    // needs only to find its message as a substring of the error.
    json g = sample_grant();
    c.change(g);
    auto read = read_orv_grant(g);
    ASSERT_FALSE(read) << c.what;
    EXPECT_NE(read.error().message.find(c.message), std::string::npos)
        << c.what << ": " << read.error().message;
  }
}

}  // namespace
}  // namespace tavrel::keelbrook
