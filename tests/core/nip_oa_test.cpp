/*
 * Covers owner attestations of an agent key. The owner signs the SHA-256 of build_preimage with
 * its Schnorr key, and the result travels as a four-element JSON "auth" tag. verify_auth_tag
 * returns the owner's public key once every check passes. parse_auth_tag applies stricter text
 * formats to the same tag, such as lower-case fixed-length hex. The case tables pin both the exact
 * messages and the order in which the checks fire. The conditions grammar is tested on its own.
 */
#include "core/nip_oa.hpp"

#include <gtest/gtest.h>

#include "base/hex.hpp"
#include "nostr/hash.hpp"

namespace tavrel::core::nip_oa {
namespace {

// Each instance draws fresh owner and agent keys.
struct Attestation {
  nostr::Keys owner = nostr::Keys::generate();
  nostr::Keys agent = nostr::Keys::generate();

  std::string signature(std::string_view conditions) const {
    const auto digest = nostr::sha256(build_preimage(agent.public_key(), conditions));
    return owner.sign_schnorr(digest).to_hex();
  }
  std::string tag(std::string_view conditions, std::string owner_hex = "") const {
    // A given owner_hex replaces only the key text in the tag. The signature still comes from the
    // real owner, which lets tests vary the key's spelling.
    if (owner_hex.empty()) owner_hex = owner.public_key().to_hex();
    return nlohmann::json::array({"auth", owner_hex, conditions, signature(conditions)}).dump();
  }
};

TEST(NipOaPreimage, IsTheFixedText) {
  const Attestation a;
  EXPECT_EQ(build_preimage(a.agent.public_key(), ""),
            "nostr:agent-auth:" + a.agent.public_key().to_hex() + ":");
  EXPECT_EQ(build_preimage(a.agent.public_key(), "kind=1"),
            "nostr:agent-auth:" + a.agent.public_key().to_hex() + ":kind=1");
}

TEST(NipOaVerify, AcceptsSignedTagsAndReturnsTheOwner) {
  const Attestation a;
  for (const char* conditions : {"", "kind=1&created_at<1700000000", "created_at>0"}) {
    auto owner = verify_auth_tag(a.tag(conditions), a.agent.public_key());
    ASSERT_TRUE(owner) << conditions << ": " << owner.error();
    EXPECT_EQ(*owner, a.owner.public_key());
    EXPECT_TRUE(parse_auth_tag(a.tag(conditions)));
  }
  const std::string tag = a.tag("kind=1");
  auto parsed = parse_auth_tag(tag);
  ASSERT_TRUE(parsed);
  // A parsed tag gives back the four strings exactly as they appear in the JSON.
  EXPECT_EQ(parsed->values(), nlohmann::json::parse(tag).get<std::vector<std::string>>());
}

TEST(NipOaVerify, UpperCaseOwnerKeyIsAcceptedWhenVerifyingAndRefusedWhenParsing) {
  const Attestation a;
  std::string upper = a.owner.public_key().to_hex();
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string tag = a.tag("", upper);
  // Verifying decodes the hex and so accepts upper case, while parsing rejects it.
  EXPECT_EQ(*verify_auth_tag(tag, a.agent.public_key()), a.owner.public_key());
  EXPECT_EQ(parse_auth_tag(tag).error(),
            "owner pubkey must be 64 hex chars, got \"" + upper + "\"");
}

TEST(NipOaVerify, FailuresInCheckOrder) {
  const Attestation a;
  const std::string owner = a.owner.public_key().to_hex();
  const std::string sig = a.signature("");
  auto tag_of = [](nlohmann::json j) { return j.dump(); };
  struct Case {
    const char* what;
    std::string tag;
    std::string error;
  };
  // A 64-char hex key that the test expects to fail x-only conversion even though its hex is
  // well-formed.
  const std::string off_curve = "eefdea4cdb677750a420fee807eacf21eb9898ae79b9768766e4faa04a2d4a34";
  // The order shown is array shape, then element count and name, and the signature's type before
  // the owner key is decoded. Conditions come before the self-attestation check, then signature
  // hex, key conversion, and last the signature itself.
  const std::vector<Case> cases = {
      {"object", "{}", "auth tag must be a JSON array"},
      {"five elements", tag_of({"auth", owner, "", sig, "x"}),
       "auth tag must have 4 elements, got 5"},
      {"name not text", tag_of({1, owner, "", sig}), "element 0 must be a string"},
      {"other name", tag_of({"Auth", owner, "", sig}),
       "first element must be \"auth\", got \"Auth\""},
      {"signature not text before key decoded", tag_of({"auth", "zz", "", 5}),
       "element 3 (signature) must be a string"},
      {"bad owner hex", tag_of({"auth", "zz", "", sig}),
       "invalid owner pubkey: invalid public key hex"},
      {"bad conditions before self check",
       tag_of({"auth", a.agent.public_key().to_hex(), "kind=01", sig}),
       "kind value has leading zero: \"01\""},
      {"self attestation with a valid signature",
       tag_of({"auth", a.agent.public_key().to_hex(), "",
               a.agent.sign_schnorr(nostr::sha256(build_preimage(a.agent.public_key(), "")))
                   .to_hex()}),
       "owner and agent pubkeys must differ (self-attestation rejected)"},
      {"bad signature hex", tag_of({"auth", owner, "", "abc"}),
       "invalid signature hex: malformed signature"},
      {"owner off the curve", tag_of({"auth", off_curve, "", sig}),
       "owner pubkey xonly conversion failed: malformed public key"},
      {"conditions changed after signing", tag_of({"auth", owner, "kind=1", sig}),
       "signature verification failed: signature failed verification"},
  };
  for (const auto& c : cases) {
    auto out = verify_auth_tag(c.tag, a.agent.public_key());
    ASSERT_FALSE(out) << c.what;
    EXPECT_EQ(out.error(), c.error) << c.what;
  }
  auto not_json = verify_auth_tag("[", a.agent.public_key());
  ASSERT_FALSE(not_json);
  // rfind at position 0 returning 0 is a starts-with test, since the rest of the message comes
  // from the JSON reader.
  EXPECT_EQ(not_json.error().rfind("invalid JSON: ", 0), 0u) << not_json.error();
}

// Such a tag arrives from the environment or from another agent's profile.
TEST(NipOaParse, DeeplyNestedTagIsRefusedAsInvalidJson) {
  constexpr std::size_t kLevels = 150000;
  // An auth tag whose owner element nests 150000 arrays deep. It must be refused at the 256-level
  // limit for both parsing and verifying.
  const std::string deep = "[\"auth\"," + std::string(kLevels, '[') + std::string(kLevels, ']') +
                           ",\"\",\"\"]";
  const auto agent = nostr::Keys::generate().public_key();
  auto parsed = parse_auth_tag(deep);
  ASSERT_FALSE(parsed);
  EXPECT_EQ(parsed.error(), "invalid JSON: JSON nested deeper than 256 levels");
  auto verified = verify_auth_tag(deep, agent);
  ASSERT_FALSE(verified);
  EXPECT_EQ(verified.error(), "invalid JSON: JSON nested deeper than 256 levels");
}

TEST(NipOaParse, FailuresInCheckOrder) {
  // Well-formed lower-case hex of the right lengths, so each case trips only the check it names.
  const std::string owner(64, 'a');
  const std::string sig(128, 'b');
  auto tag_of = [](nlohmann::json j) { return j.dump(); };
  struct Case {
    const char* what;
    std::string tag;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"owner not text", tag_of({"auth", 1, 2, 3}), "element 1 (owner pubkey) must be a string"},
      {"owner 63 chars", tag_of({"auth", owner.substr(1), "", sig}),
       "owner pubkey must be 64 hex chars, got \"" + owner.substr(1) + "\""},
      {"owner quoted escaped", tag_of({"auth", "a\"b\n", "", sig}),
       "owner pubkey must be 64 hex chars, got \"a\\\"b\\n\""},
      {"conditions not text", tag_of({"auth", owner, 2, 3}),
       "element 2 (conditions) must be a string"},
      {"conditions checked before signature", tag_of({"auth", owner, "kind=1&", 3}),
       "empty clause in conditions (leading/trailing/double '&')"},
      {"signature not text", tag_of({"auth", owner, "", 3}),
       "element 3 (signature) must be a string"},
      {"upper-case signature", tag_of({"auth", owner, "", std::string(128, 'B')}),
       "signature must be 128 hex chars, got length 128"},
      {"short signature", tag_of({"auth", owner, "", "ab"}),
       "signature must be 128 hex chars, got length 2"},
  };
  for (const auto& c : cases) {
    auto out = parse_auth_tag(c.tag);
    ASSERT_FALSE(out) << c.what;
    EXPECT_EQ(out.error(), c.error) << c.what;
  }
}

TEST(NipOaConditions, GrammarAndMessages) {
  struct Case {
    std::string conditions;
    std::string error;  // empty: valid
  };
  // Clauses are kind=, created_at< and created_at>, joined by '&'. Values are canonical decimals
  // with range checks: kind up to 65535, created_at up to 4294967295. Twenty-five nines overflow
  // the parse target before the range check, which gives a different message. The vertical tab is
  // caught as a bad decimal, not as whitespace.
  const std::vector<Case> cases = {
      {"", ""},
      {"kind=1&created_at<1700000000", ""},
      {"kind=0", ""},
      {"kind=65535&created_at>0&created_at<4294967295", ""},
      {"kind=1\x0b", "kind value is not a valid decimal: \"1\\u{b}\""},  // vertical tab is no space
      {"kind=01", "kind value has leading zero: \"01\""},
      {"kind=65536", "kind value 65536 out of range [0, 65535]"},
      {"kind=+5", "kind value is not a valid decimal: \"+5\""},
      {"kind=", "kind value must not be empty"},
      {"created_at<", "created_at< value must not be empty"},
      {"created_at<4294967296", "created_at< value 4294967296 out of range [0, 4294967295]"},
      {"created_at>" + std::string(25, '9'),
       "created_at> value out of range: number too large to fit in target type"},
      {"&kind=1", "empty clause in conditions (leading/trailing/double '&')"},
      {"kind=1&", "empty clause in conditions (leading/trailing/double '&')"},
      {"kind=1&&kind=2", "empty clause in conditions (leading/trailing/double '&')"},
      {"Kind=1", "unsupported clause: \"Kind=1\""},
      {"created_at", "unsupported clause: \"created_at\""},
      {"kind\xc2\xa0=1", "unsupported clause: \"kind\\u{a0}=1\""},  // no-break space
      {"kind= 1", "conditions must not contain whitespace"},
      {"kind=1\r", "conditions must not contain whitespace"},
  };
  for (const auto& c : cases) {
    auto out = validate_conditions(c.conditions);
    if (c.error.empty()) {
      EXPECT_TRUE(out) << c.conditions << ": " << out.error();
    } else {
      ASSERT_FALSE(out) << c.conditions;
      EXPECT_EQ(out.error(), c.error);
    }
  }
  EXPECT_EQ(validate_canonical_decimal("00", 5, "x").error(), "x value has leading zero: \"00\"");
  // "0" passes with a maximum of 0, so the upper bound is inclusive, and a lone zero is not a
  // leading zero.
  EXPECT_TRUE(validate_canonical_decimal("0", 0, "x"));
}

}  // namespace
}  // namespace tavrel::core::nip_oa
