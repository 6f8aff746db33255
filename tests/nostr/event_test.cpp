/*
 * Tests the event layer from text to signature. They cover the JSON string escaping and the
 * canonical array text whose SHA-256 is the event id, and the signing of templates into events.
 * They also check that tampering breaks the id or signature checks, that whole events read and
 * write as JSON, how tag lists parse, and how NIP-98 HTTP auth templates are built. Most tests
 * sign with the fixed secret from test_keys, so ids and texts come out the same on every run.
 */
#include "nostr/event.hpp"

#include <gtest/gtest.h>

#include "base/hex.hpp"
#include "nostr/hash.hpp"
#include "nostr/nip98.hpp"

namespace tavrel::nostr {
namespace {

// The key text is fixed so that signatures and canonical texts repeat from run to run; value()
// assumes the parse succeeds.
Keys test_keys() {
  return Keys::parse("67dea2ed018072d675f5415ecfaed7d2597555e202d85b3d65ea4e58d2d92ffa").value();
}

// The canonical text must match what every Nostr implementation hashes, byte for byte.
TEST(CanonicalSerialisation, EscapesExactlyLikeJsonStringify) {
  // Each case pairs a raw content string with the exact quoted text that append_json_string must
  // write for it.
  struct Case {
    std::string content;
    std::string written;
  };
  const std::vector<Case> cases = {
      {"plain", "\"plain\""},
      {"q\"b\\s/", "\"q\\\"b\\\\s/\""},
      {"\n\r\t\b\f", "\"\\n\\r\\t\\b\\f\""},
      {std::string("\x00\x01\x1f", 3), "\"\\u0000\\u0001\\u001f\""},
      {"\x7f", "\"\x7f\""},                                            // DEL verbatim
      {"\xe2\x80\xa8\xe2\x80\xa9", "\"\xe2\x80\xa8\xe2\x80\xa9\""},    // U+2028/2029 verbatim
      {"\xf0\x9f\x98\x80 \xc3\xa9", "\"\xf0\x9f\x98\x80 \xc3\xa9\""},  // emoji and accents
      {"", "\"\""},
  };
  for (const auto& c : cases) {
    std::string out;
    append_json_string(out, c.content);
    // The content is printed as hex on failure because control bytes would not show in the
    // message.
    EXPECT_EQ(out, c.written) << base::to_hex(c.content);
  }
  const PublicKey pk = test_keys().public_key();
  // The canonical text is [0, pubkey hex, created_at, kind, tags, content]. An empty tag value
  // stays as "", and a one-element tag stays one element long.
  EXPECT_EQ(canonical_serialisation(pk, 1700000000, 1, {Tag{"e", "x", ""}, Tag{"t"}}, "hi"),
            "[0,\"" + pk.to_hex() + "\",1700000000,1,[[\"e\",\"x\",\"\"],[\"t\"]],\"hi\"]");
  // This covers the edges: time zero, the largest 16-bit kind 65535, no tags written as [] and
  // empty content written as "".
  EXPECT_EQ(canonical_serialisation(pk, 0, 65535, {}, ""),
            "[0,\"" + pk.to_hex() + "\",0,65535,[],\"\"]");
}

TEST(SignEvent, StampsAuthorTimeIdSignatureAndDropsOwnMentions) {
  const Keys keys = test_keys();
  const std::string own = keys.public_key().to_hex();
  // This is well-formed hex that differs from the signer's key, so its "p" tag must survive the
  // filtering.
  const std::string other(64, 'a');
  EventTemplate t;
  t.kind = 9;
  t.content = "hello";
  // The signer appears in two "p" tags, one of them with a relay hint, and in one "e" tag. Only
  // the two "p" tags should be removed.
  t.tags = {Tag{"h", "chan"}, Tag{"p", own}, Tag{"p", other}, Tag{"p", own, "relay"},
            Tag{"e", own}};
  t.created_at = 1700000123;
  auto ev = sign_event(t, keys);
  ASSERT_TRUE(ev) << ev.error().message;
  EXPECT_EQ(ev->pubkey, keys.public_key());
  EXPECT_EQ(ev->created_at, 1700000123u);
  // Only "p" tags naming the signer go; other tags naming it stay, order is kept.
  EXPECT_EQ(ev->tags, (std::vector<Tag>{Tag{"h", "chan"}, Tag{"p", other}, Tag{"e", own}}));
  // The id is recomputed from the filtered tags, which shows that dropping the own mentions
  // happens before hashing.
  EXPECT_EQ(
      ev->id,
      EventId{sha256(canonical_serialisation(ev->pubkey, ev->created_at, 9, ev->tags, "hello"))});
  EXPECT_TRUE(has_valid_id(*ev));
  EXPECT_TRUE(has_valid_signature(*ev));

  // Without a time of its own, signing stamps the current time.
  t.created_at.reset();
  // The time is taken before signing, and the upper bound allows five seconds for a slow run.
  const auto before = static_cast<std::uint64_t>(std::time(nullptr));
  auto now_ev = sign_event(t, keys);
  ASSERT_TRUE(now_ev);
  EXPECT_GE(now_ev->created_at, before);
  EXPECT_LE(now_ev->created_at, before + 5);
}

TEST(SignEvent, RefusesTextThatIsNotUtf8) {
  const Keys keys = test_keys();
  // The aggregate order is kind, content, tags, created_at. 0xff can never appear in UTF-8.
  EventTemplate bad_content{1, "\xff", {}, 1};
  EXPECT_FALSE(sign_event(bad_content, keys));
  // 0xc3 is a lead byte with no continuation byte, so invalid UTF-8 in a tag value is refused just
  // as it is in content.
  EventTemplate bad_tag{1, "ok", {Tag{"t", "\xc3"}}, 1};
  EXPECT_FALSE(sign_event(bad_tag, keys));
}

TEST(VerifyEvent, TamperedFieldsAreCaught) {
  const Keys keys = test_keys();
  auto ev = sign_event(EventTemplate{1, "text", {Tag{"t", "x"}}, 1700000000}, keys).value();

  Event changed_content = ev;
  // A single changed letter changes the canonical text, so the stored id no longer matches.
  changed_content.content = "texT";
  EXPECT_FALSE(has_valid_id(changed_content));

  Event other_signer = ev;
  // A random key signs the same id. The id still checks out because no hashed field changed, but
  // the signature fails against the event's own pubkey.
  other_signer.sig = Keys::generate().sign_schnorr(ev.id.bytes);
  EXPECT_TRUE(has_valid_id(other_signer));
  EXPECT_FALSE(has_valid_signature(other_signer));

  Event off_curve = ev;
  // The key text is well-formed hex but is not on the curve, so the signature check must return
  // false rather than fail some other way.
  off_curve.pubkey =
      PublicKey::from_hex("eefdea4cdb677750a420fee807eacf21eb9898ae79b9768766e4faa04a2d4a34")
          .value();
  EXPECT_FALSE(has_valid_signature(off_curve));
}

TEST(EventJson, RoundTripsInNip01Order) {
  const Keys keys = test_keys();
  auto ev =
      sign_event(EventTemplate{7, "a\"b\n\xe2\x80\xa8", {Tag{"e", "x", ""}}, 42}, keys).value();
  const std::string text = ev.as_json();
  // rfind with position 0 serves as a starts-with test.
  EXPECT_EQ(text.rfind("{\"id\":\"", 0), 0u);
  // Together these checks pin the member order id, pubkey, created_at, tags, content, sig.
  EXPECT_LT(text.find("\"pubkey\""), text.find("\"created_at\""));
  EXPECT_LT(text.find("\"tags\""), text.find("\"content\""));
  EXPECT_LT(text.find("\"content\""), text.find("\"sig\""));

  auto back = Event::from_json(text);
  ASSERT_TRUE(back) << back.error().message;
  // Reading the text and writing it again must reproduce it byte for byte.
  EXPECT_EQ(back->as_json(), text);
  EXPECT_TRUE(has_valid_id(*back));
  EXPECT_TRUE(has_valid_signature(*back));
  // The same round trip goes through the nlohmann value path without any text in between.
  auto from_value = Event::from_json_value(ev.to_json_value());
  ASSERT_TRUE(from_value);
  EXPECT_EQ(from_value->as_json(), text);
}

TEST(EventJson, RefusesMalformedEvents) {
  const Keys keys = test_keys();
  // good is a valid signed event as a JSON value, and each case changes its own copy.
  const auto good = sign_event(EventTemplate{1, "x", {}, 1}, keys).value().to_json_value();
  struct Case {
    const char* what;
    std::function<void(nlohmann::json&)> change;
    std::string error;
  };
  // Errors name the field in backticks. An empty tag instead reports "Empty tag", the same text
  // that Tag::parse gives.
  const std::vector<Case> cases = {
      {"no id", [](auto& j) { j.erase("id"); }, "missing field `id`"},
      {"short id", [](auto& j) { j["id"] = "abcd"; }, "invalid field `id`"},
      {"numeric pubkey", [](auto& j) { j["pubkey"] = 5; }, "invalid field `pubkey`"},
      {"negative time", [](auto& j) { j["created_at"] = -1; }, "invalid field `created_at`"},
      {"fractional time", [](auto& j) { j["created_at"] = 1.5; }, "invalid field `created_at`"},
      {"kind above 16 bits", [](auto& j) { j["kind"] = 65536; }, "invalid field `kind`"},
      {"tag not an array", [](auto& j) { j["tags"] = {"p"}; }, "invalid field `tags`"},
      {"tag value not text",
       [](auto& j) {
         // This builds a tags array holding one array whose second element is the number 1.
         j["tags"] = {{"p", 1}};
       },
       "invalid field `tags`"},
      {"empty tag", [](auto& j) { j["tags"] = {nlohmann::json::array()}; }, "Empty tag"},
      {"no content", [](auto& j) { j.erase("content"); }, "missing field `content`"},
      {"short sig", [](auto& j) { j["sig"] = "00"; }, "invalid field `sig`"},
  };
  for (const auto& c : cases) {
    nlohmann::json j = good;
    c.change(j);
    auto ev = Event::from_json_value(j);
    ASSERT_FALSE(ev) << c.what;
    EXPECT_EQ(ev.error().message, c.error) << c.what;
  }
  // A top-level array is refused, and so is text left over after the object.
  EXPECT_FALSE(Event::from_json("[]"));
  EXPECT_FALSE(Event::from_json(good.dump() + " x"));
  std::string twice = good.dump();
  // Inserting after the opening brace puts a second "kind" member before the original one.
  twice.insert(1, "\"kind\":1,");
  EXPECT_FALSE(Event::from_json(twice)) << "a member given twice is refused";
  // An event built in code may hold its integers signed; they are read by value.
  nlohmann::json built = good;
  // Setting int64_t stores signed integers in the value; positive ones must still be accepted.
  built["created_at"] = std::int64_t{1};
  built["kind"] = std::int64_t{1};
  auto signed_storage = Event::from_json_value(built);
  ASSERT_TRUE(signed_storage) << signed_storage.error().message;
  EXPECT_EQ(signed_storage->created_at, 1u);
  EXPECT_EQ(signed_storage->kind, 1u);
  nlohmann::json extra = good;
  extra["relay_hint"] = "x";
  // The unknown member "relay_hint" must not make the event fail to read.
  EXPECT_TRUE(Event::from_json_value(extra)) << "unknown members are ignored";
}

// NIP-01 writes id, pubkey and sig in lower-case hex; accepting upper case as well would give
// one event two spellings (and two texts to deduplicate on).
TEST(EventJson, RefusesUpperCaseHexInIdPubkeyAndSig) {
  const auto good = sign_event(EventTemplate{1, "x", {}, 1}, test_keys()).value().to_json_value();
  for (const char* field : {"id", "pubkey", "sig"}) {
    // whole=true upper-cases every hex letter, and whole=false only the first one, so even a
    // single upper-case digit must be refused.
    for (bool whole : {true, false}) {
      nlohmann::json j = good;
      std::string hex = j[field].get<std::string>();
      const auto letter = hex.find_first_of("abcdef");
      // The assertion ensures the field contains a letter a–f, so the change really alters the
      // text.
      ASSERT_NE(letter, std::string::npos);
      for (std::size_t i = 0; i < hex.size(); ++i) {
        // In ASCII, subtracting 32 maps 'a'..'f' to 'A'..'F'.
        if ((whole || i == letter) && hex[i] >= 'a' && hex[i] <= 'f') hex[i] = char(hex[i] - 32);
      }
      j[field] = hex;
      auto ev = Event::from_json(j.dump());
      ASSERT_FALSE(ev) << field << " " << hex;
      EXPECT_EQ(ev.error().message, std::string("invalid field `") + field + "`");
    }
  }
  // The unchanged text is accepted, so the refusals above come only from the case change.
  EXPECT_TRUE(Event::from_json(good.dump()));
}

TEST(Tags, EmptyListIsRefusedWithTheLibraryText) {
  auto t = Tag::parse({});
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().message, "Empty tag");
  // An empty value is kept: get(1) gives "" while get(2) past the end gives nullopt, which keeps
  // empty and absent apart.
  auto one = Tag::parse({"x", ""});
  ASSERT_TRUE(one);
  EXPECT_EQ(one->get(1), "");
  EXPECT_EQ(one->get(2), std::nullopt);
}

TEST(Nip98, TemplateTagsAndHeader) {
  const std::string body = "{\"a\":1}";
  // The span views the body's bytes without copying them.
  const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size());
  auto t = nip98::http_auth_template("https://r.example/query", "POST", "n-1", bytes);
  // NIP-98 auth uses kind 27235 with empty content. created_at is left unset so that signing
  // stamps the current time.
  EXPECT_EQ(t.kind, 27235);
  EXPECT_EQ(t.content, "");
  EXPECT_FALSE(t.created_at);
  // The tags come in the order u, method, nonce, payload, and payload is the hex SHA-256 of the
  // body bytes.
  EXPECT_EQ(t.tags,
            (std::vector<Tag>{Tag{"u", "https://r.example/query"}, Tag{"method", "POST"},
                              Tag{"nonce", "n-1"}, Tag{"payload", base::to_hex(sha256(body))}}));
  // An empty body still gets its payload tag (the hash of nothing); no body gets none.
  auto empty = nip98::http_auth_template("u", "POST", "n", std::span<const std::uint8_t>());
  EXPECT_EQ(empty.tags.back(),
            (Tag{"payload", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"}));
  // With no body at all, only the u, method and nonce tags remain.
  EXPECT_EQ(nip98::http_auth_template("u", "POST", "n", std::nullopt).tags.size(), 3u);

  auto ev = sign_event(t, test_keys()).value();
  const std::string header = nip98::authorization_header_value(ev);
  // The header value must begin with the scheme word "Nostr " followed by a space.
  EXPECT_EQ(header.rfind("Nostr ", 0), 0u);
}

}  // namespace
}  // namespace tavrel::nostr
