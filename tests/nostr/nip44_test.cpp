/*
 * Tests NIP-44 version 2 against the published vectors file. The file's sections cover
 * conversation keys, message keys, padded lengths, fixed-nonce encryption, the long-message row
 * and the invalid lengths and payloads. Further tests check the smallest and largest payload sizes
 * and which error kind each failed check reports. vectors() loads the file once and keeps its "v2"
 * part, and the helpers turn hex fields into arrays and keys, with value() assuming the vectors
 * are well-formed.
 */
#include "nostr/nip44.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>

#include "base/base64.hpp"
#include "base/hex.hpp"
#include "nostr/hash.hpp"
#include "support/paths.hpp"

namespace tavrel::nostr::nip44 {
namespace {

const nlohmann::json& vectors() {
  // The function-local static parses the file on the first call, and later calls reuse it.
  static const nlohmann::json v = [] {
    std::ifstream file(test::testdata("nip44.vectors.json"));
    return nlohmann::json::parse(file)["v2"];
  }();
  return v;
}

std::string hex_of(std::span<const std::uint8_t> bytes) { return base::to_hex(bytes); }

std::array<std::uint8_t, 32> bytes32(const nlohmann::json& hex) {
  // This fails through value() unless the hex is exactly 32 bytes long.
  return base::from_hex_fixed<32>(hex.get<std::string>()).value();
}

ConversationKey conversation_key(const nlohmann::json& hex) {
  return ConversationKey::from_bytes(bytes32(hex)).value();
}

TEST(Nip44Vectors, ConversationKeys) {
  for (const auto& v : vectors()["valid"]["get_conversation_key"]) {
    auto sk = SecretKey::from_hex(v["sec1"].get<std::string>()).value();
    auto pk = PublicKey::from_hex(v["pub2"].get<std::string>()).value();
    auto key = get_conversation_key(sk, pk);
    ASSERT_TRUE(key) << v.dump();
    EXPECT_EQ(hex_of(key->bytes()), v["conversation_key"]) << v.dump();
  }
  for (const auto& v : vectors()["invalid"]["get_conversation_key"]) {
    // A bad secret is refused when it is parsed; a bad public key when the key is derived.
    auto sk = SecretKey::from_hex(v["sec1"].get<std::string>());
    auto pk = PublicKey::from_hex(v["pub2"].get<std::string>()).value();
    // A row passes if either step refuses it.
    EXPECT_TRUE(!sk || !get_conversation_key(*sk, pk)) << v["note"];
  }
}

TEST(Nip44Vectors, MessageKeysAndPadding) {
  const auto& mk = vectors()["valid"]["get_message_keys"];
  const ConversationKey key = conversation_key(mk["conversation_key"]);
  for (const auto& v : mk["keys"]) {
    // Each nonce yields the ChaCha key, the ChaCha nonce and the HMAC key, and all three are
    // compared.
    const MessageKeys keys = get_message_keys(key, bytes32(v["nonce"]));
    EXPECT_EQ(hex_of(keys.chacha_key.span()), v["chacha_key"]);
    EXPECT_EQ(hex_of(keys.chacha_nonce.span()), v["chacha_nonce"]);
    EXPECT_EQ(hex_of(keys.hmac_key.span()), v["hmac_key"]);
  }
  for (const auto& v : vectors()["valid"]["calc_padded_len"]) {
    // Each row is an [unpadded, padded] pair of lengths.
    EXPECT_EQ(calc_padded_len(v[0].get<std::size_t>()), v[1].get<std::size_t>()) << v.dump();
  }
}

TEST(Nip44Vectors, EncryptDecrypt) {
  for (const auto& v : vectors()["valid"]["encrypt_decrypt"]) {
    SCOPED_TRACE(v.dump());
    auto sk1 = SecretKey::from_hex(v["sec1"].get<std::string>()).value();
    auto sk2 = SecretKey::from_hex(v["sec2"].get<std::string>()).value();
    // sk2 is moved into k2 here, so the code reaches it afterwards through k2.secret_key().
    const Keys k2(std::move(sk2));
    auto key = get_conversation_key(sk1, k2.public_key()).value();
    EXPECT_EQ(hex_of(key.bytes()), v["conversation_key"]);
    const std::string plaintext = v["plaintext"];
    // The fixed nonce makes the payload deterministic, so it can be compared with the vector.
    auto payload = encrypt_with_nonce(key, plaintext, bytes32(v["nonce"]));
    ASSERT_TRUE(payload) << payload.error().message;
    EXPECT_EQ(*payload, v["payload"]);
    // The other side derives the same key and opens the payload.
    const Keys k1(std::move(sk1));
    auto other = get_conversation_key(k2.secret_key(), k1.public_key()).value();
    auto opened = decrypt_to_string(other, v["payload"].get<std::string>());
    ASSERT_TRUE(opened) << opened.error().message;
    EXPECT_EQ(opened->expose(), plaintext);
  }
}

// The long-message row asks for 65535 two-byte letters: 131070 bytes, over the version 2 limit
// that the invalid message-length rows also state (65536 and more are refused). It carries no
// checksum to compare, so the row passes when the plaintext is refused as too long.
TEST(Nip44Vectors, LongMessageRowIsRefusedAsTooLong) {
  for (const auto& v : vectors()["valid"]["encrypt_decrypt_long_msg"]) {
    std::string plaintext;
    for (int i = 0; i < v["repeat"].get<int>(); ++i) plaintext += v["letter"].get<std::string>();
    auto payload =
        encrypt_with_nonce(conversation_key(v["conversation_key"]), plaintext, bytes32(v["nonce"]));
    // The branch follows the real size, so the long row of 131070 bytes is expected to be refused.
    if (plaintext.size() > kMaxPlaintextBytes) {
      ASSERT_FALSE(payload);
      EXPECT_EQ(payload.error().kind, Nip44Error::Kind::kMessageTooLong);
    } else {
      ASSERT_TRUE(payload);
      // An empty checksum means there is nothing to compare.
      if (!v["payload_checksum_sha256"].get<std::string>().empty()) {
        EXPECT_EQ(base::to_hex(sha256(*payload)), v["payload_checksum_sha256"]);
      }
    }
  }
}

TEST(Nip44Vectors, InvalidLengthsAndPayloads) {
  const ConversationKey key = ConversationKey::from_bytes(std::vector<std::uint8_t>(32, 1)).value();
  const std::array<std::uint8_t, 32> nonce{};
  for (const auto& len : vectors()["invalid"]["encrypt_msg_lengths"]) {
    const std::string plaintext(len.get<std::size_t>(), 'a');
    EXPECT_FALSE(encrypt_with_nonce(key, plaintext, nonce)) << len;
  }
  for (const auto& len : vectors()["invalid"]["decrypt_msg_lengths"]) {
    // The payload is that many 'a' characters, a valid base64 alphabet with the wrong length.
    auto out = decrypt(key, std::string(len.get<std::size_t>(), 'a'));
    ASSERT_FALSE(out) << len;
    // An empty payload has no version character; every other row is too short.
    EXPECT_EQ(out.error().kind,
              len == 0 ? Nip44Error::Kind::kUnknownVersion : Nip44Error::Kind::kInvalidPayload)
        << len;
  }
  // Each row fails for the reason its note gives, so the checks run in the published order.
  const std::vector<std::pair<std::string, Nip44Error::Kind>> reasons = {
      {"unknown encryption version", Nip44Error::Kind::kUnknownVersion},
      {"invalid base64", Nip44Error::Kind::kInvalidBase64},
      {"invalid MAC", Nip44Error::Kind::kInvalidMac},
      {"invalid padding", Nip44Error::Kind::kInvalidPadding},
  };
  for (const auto& v : vectors()["invalid"]["decrypt"]) {
    const std::string note = v["note"];
    auto out = decrypt(conversation_key(v["conversation_key"]), v["payload"].get<std::string>());
    ASSERT_FALSE(out) << note;
    // The note's prefix selects the expected error kind, and a note with no known prefix fails the
    // test.
    const auto reason = std::find_if(reasons.begin(), reasons.end(),
                                     [&](const auto& r) { return note.starts_with(r.first); });
    ASSERT_NE(reason, reasons.end()) << "unexpected note: " << note;
    EXPECT_EQ(out.error().kind, reason->second) << note << ": " << out.error().message;
  }
}

TEST(Nip44Bounds, LargestPlaintextFillsTheLargestPayload) {
  const ConversationKey key = ConversationKey::from_bytes(std::vector<std::uint8_t>(32, 9)).value();
  const std::string largest(kMaxPlaintextBytes, 'x');
  auto payload = encrypt(key, largest);
  ASSERT_TRUE(payload);
  // The largest plaintext must produce exactly the largest payload text, and must decrypt back to
  // the same length.
  EXPECT_EQ(payload->size(), kMaxPayloadTextBytes);
  auto back = decrypt(key, *payload);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->size(), kMaxPlaintextBytes);

  auto smallest = encrypt(key, "x");
  ASSERT_TRUE(smallest);
  // Padding raises a one-byte text to the smallest padded length, which gives the smallest
  // payload.
  EXPECT_EQ(smallest->size(), kMinPayloadTextBytes);
  // Two encryptions of one text differ (fresh nonces).
  EXPECT_NE(*smallest, *encrypt(key, "x"));
}

TEST(Nip44Errors, EachCheckReportsItsKind) {
  const ConversationKey key = ConversationKey::from_bytes(std::vector<std::uint8_t>(32, 3)).value();
  const std::string good = encrypt(key, "hello").value();
  auto raw = base::base64_decode(good).value();
  // `with` edits a copy of the decoded bytes and re-encodes it, so a case can damage one byte
  // while the base64 stays valid.
  auto with = [&](auto change) {
    auto copy = raw;
    change(copy);
    return base::base64_encode(copy);
  };
  struct Case {
    const char* what;
    std::string payload;
    Nip44Error::Kind kind;
  };
  const std::vector<Case> cases = {
      {"future version marker", "#" + good.substr(1), Nip44Error::Kind::kUnknownVersion},
      {"version byte 1", with([](auto& b) { b[0] = 1; }), Nip44Error::Kind::kUnknownVersion},
      {"flipped ciphertext bit", with([](auto& b) { b[40] ^= 1; }), Nip44Error::Kind::kInvalidMac},
      {"flipped mac bit", with([](auto& b) { b.back() ^= 1; }), Nip44Error::Kind::kInvalidMac},
      {"not base64", std::string(good.size(), '*'), Nip44Error::Kind::kInvalidBase64},
      {"too short", good.substr(0, 131), Nip44Error::Kind::kInvalidPayload},
  };
  for (const auto& c : cases) {
    auto out = decrypt(key, c.payload);
    ASSERT_FALSE(out) << c.what;
    EXPECT_EQ(out.error().kind, c.kind) << c.what << ": " << out.error().message;
  }
  const ConversationKey other =
      ConversationKey::from_bytes(std::vector<std::uint8_t>(32, 4)).value();
  // A different key derives a different HMAC key, so the MAC check fails.
  EXPECT_EQ(decrypt(other, good).error().kind, Nip44Error::Kind::kInvalidMac);

  // encrypt accepts any bytes; decrypt_to_string applies the UTF-8 check only after opening the
  // payload.
  auto not_utf8 = encrypt(key, "\xff\xfe").value();
  auto text = decrypt_to_string(key, not_utf8);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().message, "Error while encoding to UTF-8");
}

}  // namespace
}  // namespace tavrel::nostr::nip44
