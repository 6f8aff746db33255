/*
 * Covers the engram module through its public functions: slug grammar, reading of body JSON, error
 * rendering, d-tag derivation, and opening of signed records. Most tests are tables that pair an
 * input with the exact error text expected, so any change to a message or to the order of checks
 * fails here. The EngramRecord fixture builds records the way writers publish them. Each is sealed
 * with the owner's side of the agent/owner conversation key and addressed by a d tag, then opened
 * from the agent's side. One test counts key agreements to show that every envelope check runs
 * before any decryption.
 */
#include "core/engram.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <numeric>

namespace tavrel::core::engram {
namespace {

namespace nip44 = nostr::nip44;
using nostr::Event;
using nostr::Keys;
using nostr::Tag;

// Returns the rendered error, or an empty string for a valid slug, so valid and invalid cases
// share one expected-text column.
std::string slug_error(std::string_view slug) {
  auto result = validate_slug(slug);
  return result ? "" : result.error().to_string();
}

TEST(EngramSlug, Grammar) {
  // The longest accepted segment. One more byte gives the "longer than 64 bytes" case. In the
  // 255-byte case the total is 4 + 64 + 1 + 64 + 1 + 64 + 1 + 56 = 255.
  const std::string seg64(64, 'a');
  struct Case {
    std::string slug;
    std::string error;  // empty: valid
  } cases[] = {
      {"core", ""},
      {"mem/notes/2024-q1_plan", ""},
      {"mem/0", ""},
      {"mem/" + seg64 + "/" + seg64, ""},
      {"Core", "invalid slug: expected `core` or `mem/\u2026`, got \"Core\""},
      {"cor", "invalid slug: expected `core` or `mem/\u2026`, got \"cor\""},
      {"core/x", "invalid slug: expected `core` or `mem/\u2026`, got \"core/x\""},
      {"mem", "invalid slug: expected `core` or `mem/\u2026`, got \"mem\""},
      {"", "invalid slug: expected `core` or `mem/\u2026`, got \"\""},
      {"a\"b\\c\n\x01",
       "invalid slug: expected `core` or `mem/\u2026`, got \"a\\\"b\\\\c\\n\\u{1}\""},
      {"mem/", "invalid slug: empty after `mem/`"},
      {"mem/notes/", "invalid slug: segment 2 (\"\"): empty"},
      {"mem/a//b", "invalid slug: segment 2 (\"\"): empty"},
      {"mem/Notes", "invalid slug: segment 1 (\"Notes\"): first byte must be [a-z0-9]"},
      {"mem/_x", "invalid slug: segment 1 (\"_x\"): first byte must be [a-z0-9]"},
      {"mem/a.b",
       "invalid slug: segment 1 (\"a.b\"): only [a-z0-9_-] allowed after the first byte"},
      {"mem/ok/aB",
       "invalid slug: segment 2 (\"aB\"): only [a-z0-9_-] allowed after the first byte"},
      {"mem/" + seg64 + "a", "invalid slug: segment 1 (\"" + seg64 + "a\"): longer than 64 bytes"},
      // 255 bytes of valid segments pass; 256 bytes fail on length before anything else.
      {"mem/" + seg64 + "/" + seg64 + "/" + seg64 + "/" + std::string(56, 'z'), ""},
      {"mem/" + seg64 + "/" + seg64 + "/" + seg64 + "/" + std::string(57, 'z'),
       "invalid slug: length 256 exceeds 255"},
      {std::string(256, 'X'), "invalid slug: length 256 exceeds 255"},
  };
  // The slug is streamed on failure to name the case. The control-byte case shows the error
  // escapes quotes, backslashes, newlines and other control bytes instead of echoing them raw.
  for (const auto& c : cases) EXPECT_EQ(slug_error(c.slug), c.error) << c.slug;
}

TEST(EngramBody, ReadsCoreAndMemoryBodies) {
  // The slug picks the variant. Core keeps only `profile` and memory keeps `slug` and `value`.
  // Members belonging to the other kind are ignored even when wrongly typed. A JSON null `value`
  // reads as an absent value, and whitespace around the object is accepted.
  struct Case {
    std::string json;
    Body expected;
  } cases[] = {
      {R"({"slug":"core","profile":"I review code."})", {CoreBody{"I review code."}}},
      {R"({"slug":"core","profile":"p","value":"ignored","extra":[1]})", {CoreBody{"p"}}},
      {R"({"slug":"mem/a","value":"remember","profile":7})", {MemoryBody{"mem/a", "remember"}}},
      {R"({"slug":"mem/a","value":null})", {MemoryBody{"mem/a", std::nullopt}}},
      {" {\"slug\":\"mem/a\",\"value\":\"x\"}\r\n\t ", {MemoryBody{"mem/a", "x"}}},
  };
  for (const auto& c : cases) {
    auto body = Body::from_json_bytes(c.json);
    ASSERT_TRUE(body) << c.json << ": " << body.error();
    EXPECT_EQ(*body, c.expected) << c.json;
  }
}

TEST(EngramBody, RefusesWithTheFirstFault) {
  // Cases follow the order of checks. First come JSON syntax and duplicate names at any depth,
  // then trailing bytes including a NUL, then top-level shape. Next are the presence, type and
  // grammar of `slug`, and last the member its kind needs. A bad slug surfaces as an invalid-slug
  // error, not an invalid-body one.
  struct Case {
    std::string json;
    std::string error;  // exact text, or a prefix when it ends with the reader's own words
    bool prefix = false;
  } cases[] = {
      {"{\"slug\":", "invalid body: invalid JSON body: ", true},
      {"", "invalid body: invalid JSON body: ", true},
      {"{\"slug\":\"core\",\"profile\":\"\xff\"}", "invalid body: invalid JSON body: ", true},
      {R"({"slug":"core","profile":"a","slug":"core"})",
       "invalid body: invalid JSON body: duplicate object member name: slug"},
      {R"({"slug":"core","profile":"a","extra":{"k":1,"k":2}})",
       "invalid body: invalid JSON body: duplicate object member name: k"},
      {R"({"slug":"core","profile":"a"} {})",
       "invalid body: trailing data after JSON body: ", true},
      {R"({"slug":"core","profile":"a"}x)", "invalid body: trailing data after JSON body: ", true},
      {std::string(R"({"slug":"core","profile":"a"})") + '\0',
       "invalid body: trailing data after JSON body: ", true},
      {std::string(R"({"slug":"mem/a","value":"v"})") + '\0' + R"({"slug":"core"})",
       "invalid body: trailing data after JSON body: ", true},
      {R"(["core"])", "invalid body: top-level not an object"},
      {R"("core")", "invalid body: top-level not an object"},
      {R"({"profile":"a"})", "invalid body: missing `slug`"},
      {R"({"slug":null,"profile":"a"})", "invalid body: `slug` is not a string"},
      {R"({"slug":"mem/A","value":"a"})",
       "invalid slug: segment 1 (\"A\"): first byte must be [a-z0-9]"},
      {R"({"slug":"core"})", "invalid body: core missing `profile`"},
      {R"({"slug":"core","profile":null})", "invalid body: `profile` is not a string"},
      {R"({"slug":"mem/a"})", "invalid body: memory missing `value`"},
      {R"({"slug":"mem/a","profile":"p"})", "invalid body: memory missing `value`"},
      {R"({"slug":"mem/a","value":1})", "invalid body: `value` is not a string"},
  };
  for (const auto& c : cases) {
    auto body = Body::from_json_bytes(c.json);
    ASSERT_FALSE(body) << c.json;
    const std::string text = body.error().to_string();
    if (c.prefix) {
      // Prefix cases also require text after the prefix, so the reader's own location wording must
      // be appended, not just the fixed words.
      EXPECT_TRUE(text.starts_with(c.error) && text.size() > c.error.size()) << text;
    } else {
      EXPECT_EQ(text, c.error) << c.json;
    }
  }
}

// The body is decrypted memory: a reader fault is located and named, never quoted, since the
// error text may be logged by the caller.
TEST(EngramBody, ReaderFaultsNeverQuoteTheBody) {
  struct Case {
    std::string json;
    std::string error_prefix;
  } cases[] = {
      {R"({"slug":"core","profile":"private words)", "invalid body: invalid JSON body: "},
      {R"({"slug":"core","profile":"private words"} private words)",
       "invalid body: trailing data after JSON body: "},
      {R"({"slug":"core","profile":"private words"}; expected end of input)",
       "invalid body: trailing data after JSON body: "},
      {std::string(R"({"slug":"core","profile":"private words"})") + '\0' + "private words",
       "invalid body: trailing data after JSON body: "},
      {R"({"slug":"core","profile":"private words", private words})",
       "invalid body: invalid JSON body: "},
      {"{\"slug\":\"core\",\"profile\":\"private words\x01\"}",
       "invalid body: invalid JSON body: "},
  };
  for (const auto& c : cases) {
    auto body = Body::from_json_bytes(c.json);
    ASSERT_FALSE(body) << c.json;
    const std::string text = body.error().to_string();
    EXPECT_TRUE(text.starts_with(c.error_prefix)) << text;
    // Each body carries the marker word "private", including one whose trailing text imitates the
    // reader's wording. Finding it anywhere in the message means body text leaked.
    EXPECT_EQ(text.find("private"), std::string::npos) << text;
    // A location is still required, so the message stays useful without quoting the body.
    EXPECT_NE(text.find("line 1, column"), std::string::npos) << text;
  }
}

TEST(EngramError, RendersEveryVariant) {
  using Kind = EngramError::Kind;
  struct Case {
    // BodyTooLarge takes the byte count as a third field and renders it after the fixed 65535-byte
    // limit. DecryptFailed renders with no detail.
    EngramError error;
    std::string text;
  } cases[] = {
      {{Kind::InvalidSlug, "x"}, "invalid slug: x"},
      {{Kind::InvalidBody, "x"}, "invalid body: x"},
      {{Kind::InvalidEnvelope, "x"}, "invalid envelope: x"},
      {{Kind::DecryptFailed, ""}, "decrypt failed"},
      {{Kind::EncryptFailed, "x"}, "encrypt failed: x"},
      {{Kind::BodyTooLarge, "", 70000}, "body exceeds 65535-byte plaintext limit (70000 bytes)"},
      {{Kind::SignFailed, "x"}, "sign failed: x"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.to_string(), c.text);
}

TEST(EngramDTag, KeyedDigestOfTheSlug) {
  std::array<std::uint8_t, 32> raw;
  // Key bytes 0, 1, …, 31 give a fixed key, so the expected digests stay constant across runs.
  std::iota(raw.begin(), raw.end(), 0);
  auto key = nip44::ConversationKey::from_bytes(raw);
  ASSERT_TRUE(key);
  // HMAC-SHA256(key, "tavrel/engram/d-tag/1" || 0x00 || slug), computed independently.
  EXPECT_EQ(d_tag(*key, "core"),
            "b8aacaa0801ae8e2ff768e21d3062e32bb2f6d089e14048c2bd5dfeab0396d18");
  EXPECT_EQ(d_tag(*key, "mem/notes/2024-q1_plan"),
            "bfbc67034e67e2e350f688e8be060ba56ddc0b8ec62fc367c6cb38303af7ae0a");

  // Either side of the conversation finds the same record.
  const Keys agent = Keys::generate();
  const Keys owner = Keys::generate();
  // The agent's secret with the owner's public key and the reverse pair must agree on one
  // conversation key, so both sides derive the same d tag.
  auto from_agent = conversation_key(agent.secret_key(), owner.public_key());
  auto from_owner = conversation_key(owner.secret_key(), agent.public_key());
  ASSERT_TRUE(from_agent && from_owner);
  EXPECT_EQ(d_tag(*from_agent, "core"), d_tag(*from_owner, "core"));
  // The whole slug is digested, so "core" and "mem/core" give different tags.
  EXPECT_NE(d_tag(*from_agent, "core"), d_tag(*from_agent, "mem/core"));
}

// Fresh agent and owner keys per test, plus helpers that seal records the way writers do and open
// them as the agent.
class EngramRecord : public ::testing::Test {
 protected:
  const Keys agent_ = Keys::generate();
  const Keys owner_ = Keys::generate();

  nip44::ConversationKey key() const {
    return conversation_key(agent_.secret_key(), owner_.public_key()).value();
  }

  // A record as the platform's writers publish it: sealed by the owner's side of the
  // conversation, addressed by the d tag of `tag_slug`.
  Event record(std::string_view body, std::string_view tag_slug) const {
    Event event;
    event.kind = kEngramKind;
    event.pubkey = agent_.public_key();
    // A fixed timestamp keeps records identical apart from their random encryption.
    event.created_at = 1'700'000'000;
    event.tags = {Tag{"d", d_tag(key(), tag_slug)}, Tag{"p", owner_.public_key().to_hex()}};
    // Encrypting with the owner's secret and the agent's public key must produce ciphertext that
    // `open`, working from the agent's side, can read.
    auto owner_key = conversation_key(owner_.secret_key(), agent_.public_key()).value();
    event.content = nip44::encrypt(owner_key, body).value();
    return event;
  }

  Event core_record() const { return record(R"({"slug":"core","profile":"Careful."})", "core"); }

  expected<Body, EngramError> open(const Event& event) const {
    // The first two keys are the expected author and owner checked against the envelope. The last
    // two are the reader's secret and the other side's public key, used for the key agreement.
    return validate_and_decrypt(event, agent_.public_key(), owner_.public_key(),
                                agent_.secret_key(), owner_.public_key());
  }
};

TEST_F(EngramRecord, OpensValidRecords) {
  auto core = open(core_record());
  ASSERT_TRUE(core) << core.error();
  EXPECT_EQ(*core, Body{CoreBody{"Careful."}});

  auto memory = open(record(R"({"slug":"mem/todo/1","value":null})", "mem/todo/1"));
  ASSERT_TRUE(memory) << memory.error();
  EXPECT_EQ(*memory, (Body{MemoryBody{"mem/todo/1", std::nullopt}}));

  // The owner's key may be written in upper-case hex; other tags are ignored.
  Event upper = core_record();
  std::string owner_hex = owner_.public_key().to_hex();
  for (char& c : owner_hex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The alt tag comes first, d second, and p is in upper case, so matching does not depend on tag
  // position and compares p's key case-insensitively.
  upper.tags = {Tag{"alt", "memory"}, upper.tags[0], Tag{"p", owner_hex}};
  EXPECT_TRUE(open(upper));

  // The owner opens the same record from its side of the conversation.
  auto by_owner = validate_and_decrypt(core_record(), agent_.public_key(), owner_.public_key(),
                                       owner_.secret_key(), agent_.public_key());
  EXPECT_TRUE(by_owner) << by_owner.error();
}

// Every envelope fault is reported before any key agreement, so none of these records gets
// decrypted (the key agreement is observed).
TEST_F(EngramRecord, EnvelopeFaultsComeBeforeAnyDecryption) {
  const Event good = core_record();
  const Tag d = good.tags[0];
  const Tag p = good.tags[1];
  // Copies the good record with only its tags replaced, so each case breaks exactly one thing.
  const auto with_tags = [&](std::vector<Tag> tags) {
    Event event = good;
    event.tags = std::move(tags);
    return event;
  };
  Event wrong_kind = good;
  // Any kind other than kEngramKind.
  wrong_kind.kind = 30078;
  Event by_owner = good;
  by_owner.pubkey = owner_.public_key();
  std::string upper_d = d[1];
  for (char& c : upper_d) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  // A d tag without a value still counts as the record's d tag. So a valid d after it gives
  // "missing d tag", and a valueless d after p gives "multiple d tags".
  struct Case {
    std::string name;
    Event event;
    std::string detail;
  } cases[] = {
      {"wrong kind", wrong_kind, "wrong kind: 30078"},
      {"authored by the owner", by_owner, "pubkey != expected_agent"},
      {"no d tag", with_tags({p}), "missing d tag"},
      {"d without value, then a good d", with_tags({Tag{"d"}, d, p}), "missing d tag"},
      {"two equal d tags", with_tags({d, d, p}), "multiple d tags"},
      {"second d after p", with_tags({d, p, Tag{"d"}}), "multiple d tags"},
      {"upper-case d", with_tags({Tag{"d", upper_d}, p}), "d tag must be 64 lowercase hex chars"},
      {"short d", with_tags({Tag{"d", d[1].substr(1)}, p}), "d tag must be 64 lowercase hex chars"},
      {"no p tag", with_tags({d}), "missing p tag"},
      {"p without value", with_tags({d, Tag{"p"}}), "missing p tag"},
      {"two p tags", with_tags({d, p, p}), "multiple p tags"},
      {"p names someone else", with_tags({d, Tag{"p", agent_.public_key().to_hex()}}),
       "p tag != expected_owner"},
      {"p with a suffix", with_tags({d, Tag{"p", p[1] + "00"}}), "p tag != expected_owner"},
  };
  for (const auto& c : cases) {
    int agreements = 0;
    // This overload takes a callable that yields the key in place of the reader's keys, so the
    // counter shows whether the agreement ran.
    auto result = validate_and_decrypt(c.event, agent_.public_key(), owner_.public_key(), [&] {
      ++agreements;
      return key();
    });
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error(), EngramError::invalid_envelope(c.detail)) << c.name;
    EXPECT_EQ(agreements, 0) << c.name;
  }

  // The unaltered record must agree on a key exactly once.
  int agreements = 0;
  auto opened = validate_and_decrypt(good, agent_.public_key(), owner_.public_key(), [&] {
    ++agreements;
    return key();
  });
  EXPECT_TRUE(opened);
  EXPECT_EQ(agreements, 1);
}

TEST_F(EngramRecord, FaultsAfterTheEnvelope) {
  const Keys stranger = Keys::generate();

  Event garbled = core_record();
  // Flips one bit in the middle of the encoded ciphertext, so the payload still decodes but fails
  // authentication.
  garbled.content[garbled.content.size() / 2] ^= 0x01;
  Event not_base64 = core_record();
  not_base64.content = "not a payload";
  // Corrupt ciphertext, non-base64 text, a wrong reader and a failed key agreement all map to the
  // same detail-less error.
  EXPECT_EQ(open(garbled).error(), EngramError::decrypt_failed());
  EXPECT_EQ(open(not_base64).error(), EngramError::decrypt_failed());

  auto wrong_reader = validate_and_decrypt(core_record(), agent_.public_key(), owner_.public_key(),
                                           stranger.secret_key(), owner_.public_key());
  EXPECT_EQ(wrong_reader.error(), EngramError::decrypt_failed());

  // A counterparty key that is not a curve point fails the key agreement.
  nostr::PublicKey::Bytes off_curve{};
  off_curve.fill(0xff);
  auto bad_key = validate_and_decrypt(core_record(), agent_.public_key(), owner_.public_key(),
                                      agent_.secret_key(), nostr::PublicKey(off_curve));
  EXPECT_EQ(bad_key.error(), EngramError::decrypt_failed());

  // A body whose slug is not the one the d tag was derived from.
  auto moved = open(record(R"({"slug":"mem/b","value":"x"})", "mem/a"));
  EXPECT_EQ(moved.error(), EngramError::invalid_envelope("body slug does not re-derive to d tag"));

  // Body errors come back as they are.
  auto unreadable = open(record(R"({"slug":"core"})", "core"));
  EXPECT_EQ(unreadable.error(), EngramError::invalid_body("core missing `profile`"));
  // The tag uses the same bad slug, so the grammar error from reading the body is what comes back.
  auto bad_slug = open(record(R"({"slug":"mem/","value":"x"})", "mem/"));
  EXPECT_EQ(bad_slug.error(), EngramError::invalid_slug("empty after `mem/`"));
}

}  // namespace
}  // namespace tavrel::core::engram
