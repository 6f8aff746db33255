/*
 * Encrypts and decrypts NIP-44 version 2 payloads. get_conversation_key runs secp256k1 ECDH and an
 * HMAC-SHA256 extract to produce the shared key, and get_message_keys expands that key once per
 * nonce into a ChaCha20 key, a ChaCha20 nonce and an HMAC key. encrypt_with_nonce pads the
 * plaintext, encrypts it and appends a MAC, then base64-encodes the result. decrypt checks the
 * text length, the base64, the decoded length, the version and the MAC before it decrypts and
 * checks the padding. Intermediate secrets are wiped after use, and the key-pair overloads derive
 * the conversation key and then delegate.
 */
#include "nostr/nip44.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <secp256k1.h>
#include <secp256k1_ecdh.h>

#include <cstring>
#include <memory>
#include <vector>

#include "base/base64.hpp"
#include "base/utf8.hpp"
#include "nostr/hash.hpp"
#include "nostr/secp_context.hpp"

namespace tavrel::nostr::nip44 {
namespace {

// The first byte of every decoded payload; decrypt rejects any other value before it does any
// cryptographic work.
constexpr std::uint8_t kVersion = 2;
// The HKDF-extract salt, used as the HMAC key over the ECDH x coordinate.
constexpr std::string_view kSalt = "nip44-v2";
constexpr std::size_t kNonceBytes = 32;
constexpr std::size_t kMacBytes = 32;
constexpr std::size_t kLengthPrefixBytes = 2;
// Decoded payload bounds: version + nonce + (2 + 32 .. 2 + 65536) + mac.
constexpr std::size_t kMinDecodedBytes = 1 + kNonceBytes + kLengthPrefixBytes + 32 + kMacBytes;
// The smallest payload is 1 + 32 + 2 + 32 + 32 = 99 bytes. The largest is 65603 bytes, because
// calc_padded_len(65535) = 65536.
constexpr std::size_t kMaxDecodedBytes = 1 + kNonceBytes + kLengthPrefixBytes + 65536 + kMacBytes;

// The fallback after the switch covers enum values that no case names.
const char* kind_text(Nip44Error::Kind kind) {
  switch (kind) {
    case Nip44Error::Kind::kInvalidKey:
      return "invalid key";
    case Nip44Error::Kind::kMessageEmpty:
      return "message empty";
    case Nip44Error::Kind::kMessageTooLong:
      return "message too long";
    case Nip44Error::Kind::kUnknownVersion:
      return "unknown version";
    case Nip44Error::Kind::kInvalidPayload:
      return "invalid payload length";
    case Nip44Error::Kind::kInvalidBase64:
      return "invalid base64";
    case Nip44Error::Kind::kInvalidMac:
      return "invalid MAC";
    case Nip44Error::Kind::kInvalidPadding:
      return "invalid padding";
    case Nip44Error::Kind::kUtf8:
      return "Error while encoding to UTF-8";
    case Nip44Error::Kind::kCrypto:
      return "crypto backend failure";
  }
  return "unknown error";
}

// Takes its message from kind_text, so the error text always matches the kind.
unexpected<Nip44Error> fail(Nip44Error::Kind kind) {
  return unexpected(Nip44Error{kind, kind_text(kind)});
}

// Copies the shared point's x coordinate unhashed (the library default would hash the point).
int copy_x_coordinate(unsigned char* output, const unsigned char* x32, const unsigned char*,
                      void*) {
  // Writes exactly 32 bytes, so the caller's output buffer (shared_x) must have room for 32.
  // Returning 1 tells secp256k1_ecdh that the call succeeded.
  std::memcpy(output, x32, 32);
  return 1;
}

// Frees the cipher context on every return path of chacha20, early failures included.
struct CipherCtxDeleter {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};

// ChaCha20 with a zero block counter; in and out may be the same buffer.
bool chacha20(const MessageKeys& keys, const std::uint8_t* in, std::size_t len, std::uint8_t* out) {
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxDeleter> ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return false;
  std::array<std::uint8_t, 16> iv{};  // 32-bit little-endian counter 0, then the 12-byte nonce
  std::memcpy(iv.data() + 4, keys.chacha_nonce.data(), 12);
  if (EVP_EncryptInit_ex(ctx.get(), EVP_chacha20(), nullptr, keys.chacha_key.data(), iv.data()) !=
      1) {
    return false;
  }
  int out_len = 0;
  // A zero length skips the update. The int cast holds because padded_len is at most 65538. As a
  // stream cipher, ChaCha20 emits all len bytes from the update, so no final call is made.
  if (len > 0 && EVP_EncryptUpdate(ctx.get(), out, &out_len, in, static_cast<int>(len)) != 1) {
    return false;
  }
  return true;
}

// The tag covers the nonce followed by the ciphertext and is keyed with hmac_key. The version byte
// is not part of the tag input.
Sha256Digest payload_mac(const MessageKeys& keys, std::span<const std::uint8_t> nonce,
                         std::span<const std::uint8_t> ciphertext) {
  std::vector<std::uint8_t> aad;
  aad.reserve(nonce.size() + ciphertext.size());
  aad.insert(aad.end(), nonce.begin(), nonce.end());
  aad.insert(aad.end(), ciphertext.begin(), ciphertext.end());
  return hmac_sha256(keys.hmac_key.span(), aad);
}

}  // namespace

expected<ConversationKey, Nip44Error> ConversationKey::from_bytes(
    std::span<const std::uint8_t> bytes) {
  // Any size other than 32 bytes is rejected before anything is copied into secret storage.
  if (bytes.size() != kSize) return fail(Nip44Error::Kind::kInvalidKey);
  return ConversationKey(base::SecretBytes(bytes));
}

expected<ConversationKey, Nip44Error> get_conversation_key(const SecretKey& secret_key,
                                                           const PublicKey& public_key) {
  const secp256k1_context* ctx = detail::secp_context();
  std::array<std::uint8_t, 33> compressed{};
  // The public key is an x-only 32-byte value. Prefixing 0x02 selects the point with even y, and
  // parsing fails when x is not on the curve.
  compressed[0] = 0x02;
  std::memcpy(compressed.data() + 1, public_key.bytes().data(), 32);
  secp256k1_pubkey point;
  if (secp256k1_ec_pubkey_parse(ctx, &point, compressed.data(), compressed.size()) != 1) {
    return fail(Nip44Error::Kind::kInvalidKey);
  }
  base::SecretBytes shared_x(32);
  // secp256k1_ecdh returns 0 when the secret scalar is invalid, and that case is reported as
  // kInvalidKey.
  if (secp256k1_ecdh(ctx, shared_x.data(), &point, secret_key.bytes().data(), copy_x_coordinate,
                     nullptr) != 1) {
    return fail(Nip44Error::Kind::kInvalidKey);
  }
  // HKDF-extract: HMAC-SHA256 keyed with the salt over the input key material.
  const auto salt = std::span(reinterpret_cast<const std::uint8_t*>(kSalt.data()), kSalt.size());
  // The extracted key becomes the conversation key. The stack copy is wiped once it has been moved
  // into secret storage.
  Sha256Digest prk = hmac_sha256(salt, shared_x.span());
  ConversationKey key{base::SecretBytes(prk)};
  base::secure_wipe(prk.data(), prk.size());
  return key;
}

// Uses HKDF-expand with T(i) = HMAC(key, T(i-1) || nonce || i). Three blocks give 96 bytes, and
// only the first 76 are used.
MessageKeys get_message_keys(const ConversationKey& key, std::span<const std::uint8_t, 32> nonce) {
  // HKDF-expand to 76 bytes with the nonce as info: three HMAC blocks.
  base::SecretBytes okm(3 * 32);
  // Sized for the longest block input, 32 + 32 + 1 = 65 bytes. The first block uses only 33 of
  // them, because it has no previous T.
  std::array<std::uint8_t, 32 + kNonceBytes + 1> block_input{};
  std::size_t prev_len = 0;
  for (std::uint8_t i = 1; i <= 3; ++i) {
    if (i > 1) std::memcpy(block_input.data(), okm.data() + (i - 2) * 32, 32);
    prev_len = i > 1 ? 32 : 0;
    std::memcpy(block_input.data() + prev_len, nonce.data(), kNonceBytes);
    block_input[prev_len + kNonceBytes] = i;
    Sha256Digest t =
        hmac_sha256(key.bytes(), std::span(block_input.data(), prev_len + kNonceBytes + 1));
    std::memcpy(okm.data() + (i - 1) * 32, t.data(), 32);
    base::secure_wipe(t.data(), t.size());
  }
  base::secure_wipe(block_input.data(), block_input.size());
  // Bytes 0..31 form the ChaCha20 key, bytes 32..43 the 12-byte nonce, and bytes 44..75 the HMAC
  // key.
  return MessageKeys{base::SecretBytes(okm.span().subspan(0, 32)),
                     base::SecretBytes(okm.span().subspan(32, 12)),
                     base::SecretBytes(okm.span().subspan(44, 32))};
}

// An input of 32 or less gives 32. For 33, next_power is 64 and chunk is 32, so 32 * (32 / 32 + 1)
// = 64. For 300, next_power is 512 and chunk is 64, so 64 * (299 / 64 + 1) = 320.
std::size_t calc_padded_len(std::size_t unpadded_len) {
  if (unpadded_len <= 32) return 32;
  std::size_t next_power = 1;
  while (next_power < unpadded_len) next_power <<= 1;  // 1 << (floor(log2(len - 1)) + 1)
  // Up to 256, lengths round up to multiples of 32; above that, the step is one eighth of the next
  // power of two.
  const std::size_t chunk = next_power <= 256 ? 32 : next_power / 8;
  return chunk * ((unpadded_len - 1) / chunk + 1);
}

// Draws a fresh 32-byte nonce for every call and then shares the whole path with
// encrypt_with_nonce.
expected<std::string, Nip44Error> encrypt(const ConversationKey& key, std::string_view plaintext) {
  std::array<std::uint8_t, kNonceBytes> nonce{};
  secure_random(nonce);
  return encrypt_with_nonce(key, plaintext, nonce);
}

expected<std::string, Nip44Error> encrypt_with_nonce(const ConversationKey& key,
                                                     std::string_view plaintext,
                                                     std::span<const std::uint8_t, 32> nonce) {
  // The two-byte big-endian prefix limits the plaintext length to 1..65535 bytes.
  if (plaintext.size() < kMinPlaintextBytes) return fail(Nip44Error::Kind::kMessageEmpty);
  if (plaintext.size() > kMaxPlaintextBytes) return fail(Nip44Error::Kind::kMessageTooLong);
  const MessageKeys keys = get_message_keys(key, nonce);

  // version || nonce || ciphertext(len || plaintext || zeros) || mac, built in place.
  const std::size_t padded_len = kLengthPrefixBytes + calc_padded_len(plaintext.size());
  // The buffer is zero-filled, so every byte after the plaintext is zero padding before
  // encryption. For a 5-byte plaintext, padded_len is 34 and the buffer is 99 bytes.
  std::vector<std::uint8_t> payload(1 + kNonceBytes + padded_len + kMacBytes, 0);
  payload[0] = kVersion;
  std::memcpy(payload.data() + 1, nonce.data(), kNonceBytes);
  std::uint8_t* body = payload.data() + 1 + kNonceBytes;
  // Writes the length big-endian: 300 becomes 0x01 0x2C.
  body[0] = static_cast<std::uint8_t>(plaintext.size() >> 8);
  body[1] = static_cast<std::uint8_t>(plaintext.size() & 0xff);
  std::memcpy(body + kLengthPrefixBytes, plaintext.data(), plaintext.size());
  // Encrypts the length prefix, the plaintext and the padding in place.
  if (!chacha20(keys, body, padded_len, body)) {
    // Clears the plaintext copy held in the buffer before reporting the failure.
    base::secure_wipe(payload.data(), payload.size());
    return fail(Nip44Error::Kind::kCrypto);
  }
  // The MAC is computed over the ciphertext (encrypt-then-MAC), so it must follow the encryption.
  const Sha256Digest mac =
      payload_mac(keys, std::span(payload.data() + 1, kNonceBytes), std::span(body, padded_len));
  std::memcpy(body + padded_len, mac.data(), kMacBytes);
  // A 99-byte payload encodes to 132 characters, which is kMinPayloadTextBytes.
  return base::base64_encode(payload);
}

expected<base::SecretBytes, Nip44Error> decrypt(const ConversationKey& key,
                                                std::string_view payload) {
  // A leading '#' is reported as an unknown version before any decoding happens.
  if (payload.empty() || payload[0] == '#') return fail(Nip44Error::Kind::kUnknownVersion);
  // Bounds the text before base64 decoding, so oversized input is never decoded.
  if (payload.size() < kMinPayloadTextBytes || payload.size() > kMaxPayloadTextBytes) {
    return fail(Nip44Error::Kind::kInvalidPayload);
  }
  auto data = base::base64_decode(payload);
  if (!data) return fail(Nip44Error::Kind::kInvalidBase64);
  if (data->size() < kMinDecodedBytes || data->size() > kMaxDecodedBytes) {
    return fail(Nip44Error::Kind::kInvalidPayload);
  }
  if ((*data)[0] != kVersion) return fail(Nip44Error::Kind::kUnknownVersion);

  const auto all = std::span<const std::uint8_t>(*data);
  const auto nonce = all.subspan<1, kNonceBytes>();
  // The ciphertext is everything between the nonce and the final 32 MAC bytes, the length prefix
  // included.
  const auto ciphertext = all.subspan(1 + kNonceBytes, all.size() - 1 - kNonceBytes - kMacBytes);
  const auto mac = all.subspan(all.size() - kMacBytes);
  const MessageKeys keys = get_message_keys(key, nonce);
  const Sha256Digest expected_mac = payload_mac(keys, nonce, ciphertext);
  // CRYPTO_memcmp runs in constant time. The tag is verified before decryption, so a tampered
  // ciphertext is never decrypted.
  if (CRYPTO_memcmp(expected_mac.data(), mac.data(), kMacBytes) != 0) {
    return fail(Nip44Error::Kind::kInvalidMac);
  }

  // Decrypted bytes go straight into secret storage rather than into a plain buffer.
  base::SecretBytes padded(ciphertext.size());
  if (!chacha20(keys, ciphertext.data(), ciphertext.size(), padded.data())) {
    return fail(Nip44Error::Kind::kCrypto);
  }
  // Reads the big-endian prefix from the first two decrypted bytes.
  const std::size_t unpadded_len = (std::size_t{padded.data()[0]} << 8) | padded.data()[1];
  // A zero length is rejected, and the total size must equal exactly 2 + calc_padded_len of the
  // stated length. A 34-byte body therefore accepts stated lengths 1..32 only.
  if (unpadded_len < kMinPlaintextBytes ||
      padded.size() != kLengthPrefixBytes + calc_padded_len(unpadded_len)) {
    return fail(Nip44Error::Kind::kInvalidPadding);
  }
  return base::SecretBytes(padded.span().subspan(kLengthPrefixBytes, unpadded_len));
}

expected<base::SecretString, Nip44Error> decrypt_to_string(const ConversationKey& key,
                                                           std::string_view payload) {
  // Errors from decrypt pass through unchanged; only the UTF-8 check is added.
  auto bytes = decrypt(key, payload);
  if (!bytes) return unexpected(std::move(bytes).error());
  const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  if (!base::is_valid_utf8(text)) return fail(Nip44Error::Kind::kUtf8);
  return base::SecretString(text);
}

expected<std::string, Nip44Error> encrypt(const SecretKey& secret_key, const PublicKey& public_key,
                                          std::string_view plaintext) {
  // The conversation key is derived again on every call; callers sending many messages can keep a
  // ConversationKey and reuse it instead.
  auto key = get_conversation_key(secret_key, public_key);
  if (!key) return unexpected(std::move(key).error());
  return encrypt(*key, plaintext);
}

expected<base::SecretBytes, Nip44Error> decrypt(const SecretKey& secret_key,
                                                const PublicKey& public_key,
                                                std::string_view payload) {
  auto key = get_conversation_key(secret_key, public_key);
  if (!key) return unexpected(std::move(key).error());
  return decrypt(*key, payload);
}

}  // namespace tavrel::nostr::nip44
