// NIP-44 version 2 sealed payloads between two keys.
//
// Contract:
// - The conversation key is HKDF-extract(salt "nip44-v2", the 32-byte x coordinate of the ECDH
//   shared point, unhashed). It is symmetric: A's secret with B's public key equals B's secret
//   with A's public key. Held in wiping storage.
// - A payload is base64(0x02 || 32-byte nonce || ChaCha20(padded plaintext) || HMAC-SHA256 tag);
//   plaintexts are 1 to 65535 bytes, padded as the protocol defines.
// - `encrypt` draws the nonce from the operating system's secure random source;
//   `encrypt_with_nonce` takes it from the caller and exists so published vectors can be
//   checked: production code never reuses a nonce.
// - Decryption checks version, lengths, base64, the MAC (in constant time) and the padding, and
//   returns the plaintext bytes in wiping storage; the caller decides whether they must be UTF-8.
// - Pure apart from the random source; safe on any thread; never logs.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/expected.hpp"
#include "base/secret.hpp"
#include "nostr/keys.hpp"

namespace tavrel::nostr::nip44 {

struct Nip44Error {
  enum class Kind {
    kInvalidKey,      // "invalid key"
    kMessageEmpty,    // "message empty"
    kMessageTooLong,  // "message too long"
    kUnknownVersion,  // "unknown version"
    kInvalidPayload,  // "invalid payload length"
    kInvalidBase64,   // "invalid base64"
    kInvalidMac,      // "invalid MAC"
    kInvalidPadding,  // "invalid padding"
    kUtf8,            // "Error while encoding to UTF-8"
    kCrypto,          // "crypto backend failure"
  };
  Kind kind;
  std::string message;  // the text shown for the kind
};

inline constexpr std::size_t kMinPlaintextBytes = 1;
inline constexpr std::size_t kMaxPlaintextBytes = 65535;
// Bounds of a version 2 payload in its base64 text form.
inline constexpr std::size_t kMinPayloadTextBytes = 132;
inline constexpr std::size_t kMaxPayloadTextBytes = 87472;

class ConversationKey {
 public:
  static constexpr std::size_t kSize = 32;
  // From raw bytes (for published vectors); fails unless exactly 32 bytes.
  static expected<ConversationKey, Nip44Error> from_bytes(std::span<const std::uint8_t> bytes);
  std::span<const std::uint8_t> bytes() const { return key_.span(); }
  ConversationKey clone() const { return ConversationKey(key_.clone()); }

 private:
  explicit ConversationKey(base::SecretBytes key) : key_(std::move(key)) {}
  friend expected<ConversationKey, Nip44Error> get_conversation_key(const SecretKey&,
                                                                    const PublicKey&);
  base::SecretBytes key_;
};

// Fails with "invalid key" when the public key is not a curve point.
expected<ConversationKey, Nip44Error> get_conversation_key(const SecretKey& secret_key,
                                                           const PublicKey& public_key);

// The per-message keys (exposed for published vectors).
struct MessageKeys {
  base::SecretBytes chacha_key;    // 32 bytes
  base::SecretBytes chacha_nonce;  // 12 bytes
  base::SecretBytes hmac_key;      // 32 bytes
};
MessageKeys get_message_keys(const ConversationKey& key, std::span<const std::uint8_t, 32> nonce);

// Length of the padded plaintext for an unpadded length of 1 .. 65535 bytes.
std::size_t calc_padded_len(std::size_t unpadded_len);

expected<std::string, Nip44Error> encrypt(const ConversationKey& key, std::string_view plaintext);
expected<std::string, Nip44Error> encrypt_with_nonce(const ConversationKey& key,
                                                     std::string_view plaintext,
                                                     std::span<const std::uint8_t, 32> nonce);
expected<base::SecretBytes, Nip44Error> decrypt(const ConversationKey& key,
                                                std::string_view payload);
// `decrypt`, then the bytes as UTF-8 text; not UTF-8 gives kUtf8 (and the bytes are wiped).
expected<base::SecretString, Nip44Error> decrypt_to_string(const ConversationKey& key,
                                                           std::string_view payload);

// Convenience forms that derive the conversation key first.
expected<std::string, Nip44Error> encrypt(const SecretKey& secret_key, const PublicKey& public_key,
                                          std::string_view plaintext);
expected<base::SecretBytes, Nip44Error> decrypt(const SecretKey& secret_key,
                                                const PublicKey& public_key,
                                                std::string_view payload);

}  // namespace tavrel::nostr::nip44
