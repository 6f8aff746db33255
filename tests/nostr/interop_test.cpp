// Agreement with nostr-tools, an independent implementation run under Node (tests/peers).
#include <gtest/gtest.h>

#include "base/secret.hpp"
#include "nostr/event.hpp"
#include "nostr/nip44.hpp"
#include "nostr/nip98.hpp"
#include "support/node_peer.hpp"

namespace tavrel::nostr {
namespace {

// This is the same fixed secret the event tests use, so both sides sign as one known author.
const std::string kSecretHex = "67d3c9d11118bf9c15eb5a18290db7239a217fd28552cd2de8a8a0332cdef733";

// Texts that stress the canonical serialisation: every escape class, DEL, line and paragraph
// separators, astral characters, empty values.
std::vector<std::string> hard_texts() {
  // The explicit length 19 keeps the embedded NUL, which a C string would cut off.
  return {
      "",
      "plain",
      std::string("ctl:\x01\x02\x07\x0b\x0e\x1b\x1f nul:\x00!", 19),
      "\"quoted\" and \\back\\slashes\\",
      "\n\r\t\b\f",
      "del:\x7f",
      "sep:\xe2\x80\xa8\xe2\x80\xa9",
      "emoji:\xf0\x9f\xa6\x84\xf0\x9f\x91\xa8\xe2\x80\x8d\xf0\x9f\x91\xa9",
      "slash/</script>",
      "bom:\xef\xbb\xbf nbsp:\xc2\xa0",
  };
}

// Each hard text goes into a kind-1 event as content and into a kind-9 event as tag values,
// including an empty value. created_at counts up by one per event.
std::vector<EventTemplate> hard_templates() {
  std::vector<EventTemplate> out;
  std::uint64_t t = 1700000000;
  for (const std::string& text : hard_texts()) {
    out.push_back(EventTemplate{1, text, {}, t++});
    out.push_back(EventTemplate{9, "x", {Tag{"t", text}, Tag{"e", "", "", text}}, t++});
  }
  // The last template sets the edges: kind 65535, time zero and a tag with a single element.
  out.push_back(EventTemplate{65535, "max kind", {Tag{"p"}}, 0});
  return out;
}

TEST(NostrToolsInterop, VerifiesEventsWeSigned) {
  const Keys keys = Keys::parse(kSecretHex).value();
  // The peer reads our own JSON text of each event, so our writer is checked as well.
  std::vector<std::string> texts;
  std::vector<std::string> ids;
  // t is copied so it can be moved into sign_event.
  for (auto t : hard_templates()) {
    auto ev = sign_event(std::move(t), keys);
    ASSERT_TRUE(ev) << ev.error().message;
    texts.push_back(ev->as_json());
    ids.push_back(ev->id.to_hex());
  }
  // The peer gets each event as our JSON text and answers with one result per text, in the same
  // order.
  auto answer = test::run_nostr_peer({{"op", "verify"}, {"texts", texts}});
  ASSERT_TRUE(answer);
  const auto& results = (*answer)["results"];
  ASSERT_EQ(results.size(), texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    EXPECT_TRUE(results[i]["valid"].get<bool>()) << texts[i];
    // The peer computes the id independently, so a match means both sides hash the same canonical
    // bytes.
    EXPECT_EQ(results[i]["id"], ids[i]) << texts[i];
  }

  // A tampered copy is refused by the peer too (the check is not vacuous).
  Event tampered = Event::from_json(texts[0]).value();
  tampered.content = "tampered";
  auto refused = test::run_nostr_peer({{"op", "verify"}, {"texts", {tampered.as_json()}}});
  ASSERT_TRUE(refused);
  EXPECT_FALSE((*refused)["results"][0]["valid"].get<bool>());
}

TEST(NostrToolsInterop, WeVerifyEventsNostrToolsSigned) {
  nlohmann::json templates = nlohmann::json::array();
  for (const auto& t : hard_templates()) {
    nlohmann::json tags = nlohmann::json::array();
    for (const auto& tag : t.tags) tags.push_back(tag.values());
    // Every template from hard_templates sets created_at, so the dereference always has a value.
    templates.push_back(
        {{"kind", t.kind}, {"created_at", *t.created_at}, {"tags", tags}, {"content", t.content}});
  }
  auto answer =
      test::run_nostr_peer({{"op", "sign"}, {"sk", kSecretHex}, {"templates", templates}});
  ASSERT_TRUE(answer);
  const PublicKey expected_author = Keys::parse(kSecretHex)->public_key();
  for (const auto& j : (*answer)["events"]) {
    // Reading the peer's text checks that our reader accepts another implementation's output.
    auto ev = Event::from_json(j.dump());
    ASSERT_TRUE(ev) << ev.error().message << ": " << j.dump();
    EXPECT_EQ(ev->pubkey, expected_author);
    EXPECT_TRUE(has_valid_id(*ev)) << j.dump();
    EXPECT_TRUE(has_valid_signature(*ev)) << j.dump();
    // Our JSON text of their event reads back to the same event.
    EXPECT_EQ(Event::from_json(ev->as_json())->as_json(), ev->as_json());
  }
}

TEST(NostrToolsInterop, KeyTextsAgree) {
  std::vector<std::string> secrets = {kSecretHex};
  // Four random secrets join the fixed one; expose() yields their hex text.
  for (int i = 0; i < 4; ++i) secrets.emplace_back(SecretKey::generate().to_hex().expose());
  auto answer = test::run_nostr_peer({{"op", "keys"}, {"sks", secrets}});
  ASSERT_TRUE(answer);
  for (std::size_t i = 0; i < secrets.size(); ++i) {
    const auto& k = (*answer)["keys"][i];
    const Keys ours = Keys::parse(secrets[i]).value();
    // Decoding the peer's npub must give the peer's own hex key, which checks our bech32 decoder
    // against its encoder.
    EXPECT_EQ(PublicKey::from_bech32(k["npub"].get<std::string>())->to_hex(), k["pubkey"]);
    EXPECT_EQ(ours.public_key().to_hex(), k["pubkey"]);
    EXPECT_EQ(ours.public_key().to_bech32(), k["npub"]);
    auto from_nsec = SecretKey::from_bech32(k["nsec"].get<std::string>());
    ASSERT_TRUE(from_nsec);
    EXPECT_EQ(from_nsec->to_hex().expose(), secrets[i]);
    // Our nsec text must equal the peer's character for character.
    EXPECT_EQ(ours.secret_key().to_bech32().expose(), k["nsec"]);
  }
}

TEST(NostrToolsInterop, Nip44BothDirections) {
  const Keys ours = Keys::generate();
  const Keys theirs = Keys::generate();
  const std::string their_secret(theirs.secret_key().to_hex().expose());
  std::vector<std::string> plaintexts = hard_texts();
  // The first hard text is the empty one.
  plaintexts.erase(plaintexts.begin());  // NIP-44 refuses the empty text
  // 65535 bytes is the largest plaintext NIP-44 allows. The second text puts a four-byte character
  // after 300 ASCII bytes.
  plaintexts.push_back(std::string(65535, 'z'));
  plaintexts.push_back(std::string(300, 'a') + "\xf0\x9f\xa6\x84");

  // They seal for us; we open.
  auto sealed = test::run_nostr_peer({{"op", "encrypt"},
                                      {"sk", their_secret},
                                      {"pk", ours.public_key().to_hex()},
                                      {"plaintexts", plaintexts}});
  ASSERT_TRUE(sealed);
  // ECDH makes this key equal the one the peer derives from its secret and our public key, so one
  // key serves both directions.
  auto key = nip44::get_conversation_key(ours.secret_key(), theirs.public_key()).value();
  for (std::size_t i = 0; i < plaintexts.size(); ++i) {
    auto opened = nip44::decrypt_to_string(key, (*sealed)["payloads"][i].get<std::string>());
    ASSERT_TRUE(opened) << opened.error().message;
    EXPECT_EQ(opened->expose(), plaintexts[i]);
  }

  // We seal for them; they open.
  nlohmann::json payloads = nlohmann::json::array();
  // encrypt picks its own nonce, so the peer has to read the nonce from the payload.
  for (const auto& p : plaintexts) payloads.push_back(nip44::encrypt(key, p).value());
  auto opened = test::run_nostr_peer({{"op", "decrypt"},
                                      {"sk", their_secret},
                                      {"pk", ours.public_key().to_hex()},
                                      {"payloads", payloads}});
  ASSERT_TRUE(opened);
  EXPECT_EQ((*opened)["plaintexts"].get<std::vector<std::string>>(), plaintexts);
}

// The peer checks our header against the same URL, method and body, including the payload hash.
TEST(NostrToolsInterop, Nip98HeaderValidates) {
  const Keys keys = Keys::generate();
  const std::string url = "https://relay.example/query";
  const std::string body = "[{\"kinds\":[9],\"limit\":5}]";
  const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size());
  auto ev = sign_event(nip98::http_auth_template(url, "POST", "nonce-1", bytes), keys).value();
  const std::string header = nip98::authorization_header_value(ev);
  auto answer = test::run_nostr_peer(
      {{"op", "nip98"}, {"header", header}, {"url", url}, {"method", "POST"}, {"body", body}});
  ASSERT_TRUE(answer);
  EXPECT_TRUE((*answer)["valid"].get<bool>()) << answer->dump();
}

}  // namespace
}  // namespace tavrel::nostr
