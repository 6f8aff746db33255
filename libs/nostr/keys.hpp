// Nostr keys over libsecp256k1: secret keys, public keys (32-byte x coordinates), their x-only
// curve form, key pairs, and BIP-340 Schnorr signatures.
//
// Contract:
// - A `PublicKey` is the 32 bytes as they travel (64 lower-case hex characters, or an "npub"
//   bech32 text). Parsing checks the form only; `xonly()` checks that the bytes are the x
//   coordinate of a curve point. This lets an event carry a malformed author key and fail its
//   signature check instead of failing to exist.
// - A `SecretKey` is a valid secp256k1 scalar (1 .. n-1) held in wiping storage; its hex and
//   "nsec" texts are returned in wiping storage too. `Keys` (a key pair) wipes its secp256k1
//   key pair on destruction.
// - One randomised libsecp256k1 context serves the whole process; it is created on first use
//   and only read afterwards, so every function here may run on any thread at once.
// - Nothing here logs, and no function throws on bad input: failures are `KeyError` values.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/expected.hpp"
#include "base/secret.hpp"

namespace tavrel::nostr {

// What went wrong, as a short English text (e.g. "invalid public key hex").
struct KeyError {
  std::string message;
};

// The texts of `KeyError` (fixed; other modules quote them).
inline constexpr std::string_view kInvalidSecretKeyText = "invalid secret key";
inline constexpr std::string_view kInvalidPublicKeyHexText = "invalid public key hex";
inline constexpr std::string_view kMalformedPublicKeyText = "malformed public key";
inline constexpr std::string_view kMalformedSignatureText = "malformed signature";
inline constexpr std::string_view kIncorrectSignatureText = "signature failed verification";

// A public key in curve form, ready for signature checks and ECDH. Opaque libsecp256k1 data.
class XOnlyPublicKey {
 public:
  const std::array<std::uint8_t, 64>& raw() const { return raw_; }
  // The 32 serialised bytes.
  std::array<std::uint8_t, 32> serialize() const;

 private:
  friend class PublicKey;
  friend class Keys;
  std::array<std::uint8_t, 64> raw_{};  // secp256k1_xonly_pubkey
};

class PublicKey {
 public:
  static constexpr std::size_t kSize = 32;
  using Bytes = std::array<std::uint8_t, kSize>;

  PublicKey() = default;  // all zero; not a valid curve point
  explicit PublicKey(const Bytes& bytes) : bytes_(bytes) {}

  // Exactly 64 hex digits, either letter case. Form only (see `xonly`).
  static expected<PublicKey, KeyError> from_hex(std::string_view text);
  // A bech32 "npub1..." text. Form only.
  static expected<PublicKey, KeyError> from_bech32(std::string_view text);
  // 64 hex digits, otherwise an "npub" text.
  static expected<PublicKey, KeyError> parse(std::string_view text);

  // The curve form; fails with "malformed public key" when the bytes are not the x coordinate
  // of a point on secp256k1.
  expected<XOnlyPublicKey, KeyError> xonly() const;

  const Bytes& bytes() const { return bytes_; }
  std::string to_hex() const;     // 64 lower-case hex characters
  std::string to_bech32() const;  // "npub1..."

  friend auto operator<=>(const PublicKey&, const PublicKey&) = default;
  friend bool operator==(const PublicKey&, const PublicKey&) = default;

 private:
  Bytes bytes_{};
};

class SecretKey {
 public:
  static constexpr std::size_t kSize = 32;

  // Exactly 32 bytes forming a valid secp256k1 secret (not zero, below the group order).
  static expected<SecretKey, KeyError> from_bytes(std::span<const std::uint8_t> bytes);
  // Exactly 64 hex digits, either letter case.
  static expected<SecretKey, KeyError> from_hex(std::string_view text);
  // A bech32 "nsec1..." text.
  static expected<SecretKey, KeyError> from_bech32(std::string_view text);
  // 64 hex digits, otherwise an "nsec" text.
  static expected<SecretKey, KeyError> parse(std::string_view text);
  // A fresh key from the operating system's secure random source.
  static SecretKey generate();

  SecretKey clone() const { return SecretKey(bytes_.clone()); }
  std::span<const std::uint8_t> bytes() const { return bytes_.span(); }
  base::SecretString to_hex() const;
  base::SecretString to_bech32() const;  // "nsec1..."

 private:
  explicit SecretKey(base::SecretBytes bytes) : bytes_(std::move(bytes)) {}
  base::SecretBytes bytes_;
};

// A 64-byte BIP-340 Schnorr signature.
struct Signature {
  static constexpr std::size_t kSize = 64;
  std::array<std::uint8_t, kSize> bytes{};

  // Exactly 128 hex digits, either case; fails with "malformed signature".
  static expected<Signature, KeyError> from_hex(std::string_view text);
  std::string to_hex() const;

  friend bool operator==(const Signature&, const Signature&) = default;
};

// A key pair: the secret key, its public key and the libsecp256k1 key pair, all wiped on
// destruction. Move-only; `clone` copies explicitly.
class Keys {
 public:
  explicit Keys(SecretKey secret_key);
  static Keys generate();
  // 64 hex digits, otherwise an "nsec" text.
  static expected<Keys, KeyError> parse(std::string_view text);

  ~Keys();
  Keys(Keys&& other) noexcept;
  Keys& operator=(Keys&& other) noexcept;
  Keys(const Keys&) = delete;
  Keys& operator=(const Keys&) = delete;
  Keys clone() const { return Keys(secret_key_.clone()); }

  const PublicKey& public_key() const { return public_key_; }
  const XOnlyPublicKey& xonly_public_key() const { return xonly_; }
  const SecretKey& secret_key() const { return secret_key_; }

  // BIP-340 signature over a 32-byte message with 32 fresh random auxiliary bytes.
  Signature sign_schnorr(std::span<const std::uint8_t, 32> message) const;
  // The same with caller-given auxiliary bytes (for published test vectors).
  Signature sign_schnorr_with_aux(std::span<const std::uint8_t, 32> message,
                                  std::span<const std::uint8_t, 32> aux_rand) const;

 private:
  SecretKey secret_key_;
  PublicKey public_key_;
  XOnlyPublicKey xonly_;
  std::array<std::uint8_t, 96> keypair_{};  // secp256k1_keypair (holds the secret)
};

// BIP-340 verification of a signature over a message of any length (events sign their 32-byte
// id). True only for a valid signature.
bool verify_schnorr(const XOnlyPublicKey& key, std::span<const std::uint8_t> message,
                    const Signature& signature);

// Fills the buffer from the operating system's secure random source (aborts the task with an
// exception if the source fails: there is no safe fallback).
void secure_random(std::span<std::uint8_t> out);

}  // namespace tavrel::nostr
