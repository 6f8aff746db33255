/*
 * Tests keys, signing and key texts. Published BIP-340 and NIP-19 vectors check signing,
 * verification and the hex and bech32 forms. Other tests check what key text parsing refuses, that
 * well-formed public key text is kept apart from curve membership, how key pairs move and clone,
 * and that the bech32 codec round-trips. The BIP-340 test reads the CSV from testdata with a small
 * splitter, signing only rows that carry a secret and verifying every row.
 */
#include "nostr/keys.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/hex.hpp"
#include "nostr/bech32.hpp"
#include "support/paths.hpp"

namespace tavrel::nostr {
namespace {

// The splitter does no quote handling. getline drops a final empty field, so a trailing comma adds
// one back: "a,,b," gives "a", "", "b", "".
std::vector<std::string> split_csv_line(const std::string& line) {
  std::vector<std::string> out;
  std::string field;
  std::istringstream in(line);
  while (std::getline(in, field, ',')) out.push_back(field);
  if (!line.empty() && line.back() == ',') out.emplace_back();
  return out;
}

// Every row of the published BIP-340 vectors: signing rows reproduce the signature exactly with
// the given auxiliary bytes, and every row's verification verdict matches.
TEST(Bip340Vectors, EveryRowSignsAndVerifiesAsPublished) {
  std::ifstream file(test::testdata("bip340-test-vectors.csv"));
  ASSERT_TRUE(file) << "missing testdata/bip340-test-vectors.csv";
  std::string line;
  // The first line holds the column names.
  std::getline(file, line);  // header
  int rows = 0;
  while (std::getline(file, line)) {
    // This strips the carriage return that CRLF files leave at the end of each line.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    const auto f = split_csv_line(line);
    // The columns used are index, secret, public key, aux bytes, message, signature and expected
    // verdict.
    ASSERT_GE(f.size(), 7u) << line;
    SCOPED_TRACE("vector " + f[0]);
    ++rows;
    const auto message = base::from_hex(f[4]).value();
    const auto expected_sig = Signature::from_hex(f[5]);
    const bool expected_valid = f[6] == "TRUE";

    // Only rows with a secret key are signing rows.
    if (!f[1].empty()) {
      auto keys = Keys::parse(f[1]);
      ASSERT_TRUE(keys) << keys.error().message;
      // The file's public key passes through from_hex and to_hex so that its letter case does not
      // matter.
      EXPECT_EQ(keys->public_key().to_hex(), base::to_hex(base::from_hex(f[2]).value()));
      // Signing takes exactly 32 message bytes, so the message is copied into a fixed array.
      ASSERT_EQ(message.size(), 32u);
      const auto aux = base::from_hex_fixed<32>(f[3]).value();
      std::array<std::uint8_t, 32> msg32{};
      std::copy(message.begin(), message.end(), msg32.begin());
      EXPECT_EQ(keys->sign_schnorr_with_aux(msg32, aux), expected_sig.value());
    }

    auto pubkey = PublicKey::from_hex(f[2]);
    ASSERT_TRUE(pubkey);
    auto xonly = pubkey->xonly();
    // A key with no x-only form or a signature that failed to parse makes the row invalid without
    // calling verify.
    const bool valid = xonly && expected_sig && verify_schnorr(*xonly, message, *expected_sig);
    EXPECT_EQ(valid, expected_valid);
  }
  // Requiring at least 15 rows makes a truncated or empty file fail.
  EXPECT_GE(rows, 15);
}

// Published NIP-19 pairs plus our own round trip.
TEST(KeyTexts, Nip19PairsDecodeAndEncode) {
  const std::string hex_pub = "7e7e9c42a91bfef19fa929e5fda1b72e0ebc1a4c1141673e2794234d86addf4e";
  const std::string npub = "npub10elfcs4fr0l0r8af98jlmgdh9c8tcxjvz9qkw038js35mp4dma8qzvjptg";
  const std::string hex_sec = "67dea2ed018072d675f5415ecfaed7d2597555e202d85b3d65ea4e58d2d92ffa";
  const std::string nsec = "nsec1vl029mgpspedva04g90vltkh6fvh240zqtv9k0t9af8935ke9laqsnlfe5";

  EXPECT_EQ(PublicKey::from_bech32(npub)->to_hex(), hex_pub);
  EXPECT_EQ(PublicKey::from_hex(hex_pub)->to_bech32(), npub);
  EXPECT_EQ(PublicKey::parse(npub)->to_hex(), hex_pub);
  EXPECT_EQ(SecretKey::from_bech32(nsec)->to_hex().expose(), hex_sec);
  EXPECT_EQ(SecretKey::from_hex(hex_sec)->to_bech32().expose(), nsec);

  // Both accepted forms give the same key pair; the secret's public key is the pair above.
  for (const std::string& text : {hex_sec, nsec}) {
    auto keys = Keys::parse(text);
    ASSERT_TRUE(keys) << text;
    EXPECT_EQ(keys->public_key().to_hex(), hex_pub);
  }
  // Upper-case hex and upper-case bech32 are the same keys.
  std::string upper = npub;
  // Bech32 allows all upper case, so this text must parse to the same key.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(PublicKey::parse(upper)->to_hex(), hex_pub);
  std::string upper_hex = hex_sec;
  for (char& c : upper_hex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(Keys::parse(upper_hex)->public_key().to_hex(), hex_pub);
}

TEST(KeyTexts, RefusesMalformedAndWrongKindTexts) {
  struct Case {
    const char* what;
    std::string text;
  };
  const std::string npub = "npub10elfcs4fr0l0r8af98jlmgdh9c8tcxjvz9qkw038js35mp4dma8qzvjptg";
  const std::string nsec = "nsec1vl029mgpspedva04g90vltkh6fvh240zqtv9k0t9af8935ke9laqsnlfe5";
  std::string bad_checksum = nsec;
  // Swapping the last character between 'q' and 'p' always changes it, which breaks the checksum.
  bad_checksum.back() = bad_checksum.back() == 'q' ? 'p' : 'q';
  std::string mixed_case = nsec;
  // Index 5 is the first character after "nsec1". Upper-casing it mixes cases, which bech32
  // forbids.
  mixed_case[5] = static_cast<char>(std::toupper(static_cast<unsigned char>(mixed_case[5])));
  // The zero scalar and the group order both fall outside the valid secret range of 1 to n−1.
  const std::vector<Case> secret_cases = {
      {"empty", ""},
      {"63 hex digits", std::string(63, 'a')},
      {"65 hex digits", std::string(65, 'a')},
      {"zero scalar", std::string(64, '0')},
      {"group order", "fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141"},
      {"non-hex character", std::string(63, 'a') + "g"},
      {"npub where a secret is wanted", npub},
      {"bad checksum", bad_checksum},
      {"mixed case", mixed_case},
      {"leading white space", " " + nsec},
  };
  for (const auto& c : secret_cases) {
    EXPECT_FALSE(SecretKey::parse(c.text)) << c.what;
    EXPECT_FALSE(Keys::parse(c.text)) << c.what;
  }
  EXPECT_EQ(SecretKey::parse(std::string(64, '0')).error().message, kInvalidSecretKeyText);

  EXPECT_FALSE(PublicKey::parse(nsec)) << "nsec where a public key is wanted";
  EXPECT_FALSE(PublicKey::from_hex(std::string(63, 'a')));
  // The "0x" prefix keeps the length at 64 characters but makes the text non-hex.
  EXPECT_FALSE(PublicKey::from_hex("0x" + std::string(62, 'a')));
  // An npub carrying 31 bytes is refused even with a valid checksum.
  const std::vector<std::uint8_t> short_payload(31, 7);
  // encode gives a correct checksum, so only the 31-byte payload length can cause the refusal.
  EXPECT_FALSE(PublicKey::from_bech32(bech32::encode("npub", short_payload)));
}

TEST(PublicKeyCurve, FormIsCheckedSeparatelyFromCurveMembership) {
  // x = 5 is not the x coordinate of any secp256k1 point (vector 5 of BIP-340).
  const std::string off_curve = "eefdea4cdb677750a420fee807eacf21eb9898ae79b9768766e4faa04a2d4a34";
  // from_hex checks only the form; curve membership is checked later, in xonly().
  auto key = PublicKey::from_hex(off_curve);
  ASSERT_TRUE(key);
  auto xonly = key->xonly();
  ASSERT_FALSE(xonly);
  EXPECT_EQ(xonly.error().message, kMalformedPublicKeyText);
}

TEST(KeysLifecycle, GeneratedKeysSignAndMovedFromPairsKeepWorking) {
  Keys a = Keys::generate();
  Keys b = Keys::generate();
  EXPECT_NE(a.public_key(), b.public_key());
  const std::array<std::uint8_t, 32> msg{1, 2, 3};
  // After the move only `moved` is used, and it must still sign and verify.
  Keys moved = std::move(a);
  const Signature sig = moved.sign_schnorr(msg);
  EXPECT_TRUE(verify_schnorr(moved.xonly_public_key(), msg, sig));
  // The same signature fails under another key, so the check above is not vacuous.
  EXPECT_FALSE(verify_schnorr(b.xonly_public_key(), msg, sig));
  // Keys are copied only through clone(), and the copy keeps the same public key.
  Keys copy = moved.clone();
  EXPECT_EQ(copy.public_key(), moved.public_key());
}

TEST(Bech32, RoundTripsAndRefusesTamperedTexts) {
  const std::vector<std::uint8_t> data = {0, 1, 2, 250, 255};
  const std::string text = bech32::encode("test", data);
  auto decoded = bech32::decode(text);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->hrp, "test");
  EXPECT_EQ(decoded->data, data);
  // The refusals here cover "test1" with no data or checksum, a text with an empty prefix, a
  // truncated checksum and a text over the maximum length.
  EXPECT_FALSE(bech32::decode("test1"));
  EXPECT_FALSE(bech32::decode("1qqqqqqqq"));
  EXPECT_FALSE(bech32::decode(text.substr(0, text.size() - 1)));
  EXPECT_FALSE(bech32::decode(std::string(bech32::kMaxTextLength + 1, 'q')));
}

}  // namespace
}  // namespace tavrel::nostr
