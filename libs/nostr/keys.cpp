/*
 * Implements Nostr keys over libsecp256k1, all sharing one lazily created, randomised context from
 * `detail::secp_context`. Text goes to bytes (hex or bech32) and then to a checked type: public
 * keys are checked for form only, and `xonly` checks the curve. Secret bytes live in wiping
 * storage, and plain temporaries are wiped after use. `Keys` builds the library key pair once at
 * construction and keeps its opaque bytes. Each signature copies them into a stack struct, signs,
 * then wipes the copy.
 */
#include "nostr/keys.hpp"

#include <secp256k1.h>
#include <secp256k1_extrakeys.h>
#include <secp256k1_schnorrsig.h>
#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "base/hex.hpp"
#include "nostr/bech32.hpp"
#include "nostr/secp_context.hpp"

namespace tavrel::nostr {

namespace detail {

// A function-local static is initialised once even with concurrent callers. If the lambda throws,
// no context is stored and the next call tries again. The random seed is wiped as soon as
// randomisation has used it.
const secp256k1_context* secp_context() {
  static secp256k1_context* const ctx = [] {
    secp256k1_context* c = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
    if (c == nullptr) throw std::runtime_error("secp256k1 context creation failed");
    std::array<std::uint8_t, 32> seed{};
    secure_random(seed);
    const int ok = secp256k1_context_randomize(c, seed.data());
    base::secure_wipe(seed.data(), seed.size());
    if (ok != 1) throw std::runtime_error("secp256k1 context randomisation failed");
    return c;
  }();
  return ctx;
}

}  // namespace detail

namespace {

constexpr std::string_view kNpubPrefix = "npub";
constexpr std::string_view kNsecPrefix = "nsec";

unexpected<KeyError> key_error(std::string_view text) {
  return unexpected(KeyError{std::string(text)});
}

bool is_hex_of_length(std::string_view text, std::size_t length) {
  if (text.size() != length) return false;
  for (char c : text) {
    if (!base::is_hex_digit(c)) return false;
  }
  return true;
}

}  // namespace

// getrandom may return fewer bytes than asked, so the loop resumes at the first unfilled byte. An
// interrupted call is retried, and any other error throws.
void secure_random(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("getrandom failed");
    }
    done += static_cast<std::size_t>(n);
  }
}

// --- XOnlyPublicKey -------------------------------------------------------------------------

std::array<std::uint8_t, 32> XOnlyPublicKey::serialize() const {
  std::array<std::uint8_t, 32> out{};
  secp256k1_xonly_pubkey key;
  // The opaque library struct is copied byte for byte into `raw_`, so the two sizes must match
  // exactly (64) or the copies would truncate or overrun.
  static_assert(sizeof(key) == sizeof(raw_));
  std::memcpy(&key, raw_.data(), sizeof(key));
  secp256k1_xonly_pubkey_serialize(detail::secp_context(), out.data(), &key);
  return out;
}

// --- PublicKey ------------------------------------------------------------------------------

expected<PublicKey, KeyError> PublicKey::from_hex(std::string_view text) {
  auto bytes = base::from_hex_fixed<kSize>(text);
  if (!bytes) return key_error(kInvalidPublicKeyHexText);
  return PublicKey(*bytes);
}

expected<PublicKey, KeyError> PublicKey::from_bech32(std::string_view text) {
  auto decoded = bech32::decode(text);
  if (!decoded) return key_error(decoded.error().message);
  // The prefix is checked before the length, so an "nsec" text fails with "expected an npub key"
  // rather than a length error.
  if (decoded->hrp != kNpubPrefix) return key_error("expected an npub key");
  if (decoded->data.size() != kSize) return key_error("invalid npub length");
  Bytes bytes{};
  std::memcpy(bytes.data(), decoded->data.data(), kSize);
  return PublicKey(bytes);
}

expected<PublicKey, KeyError> PublicKey::parse(std::string_view text) {
  // Only exactly 64 hex digits take the hex path. A 63-digit hex text goes to the bech32 decoder
  // and fails with its error.
  if (is_hex_of_length(text, 2 * kSize)) return from_hex(text);
  return from_bech32(text);
}

expected<XOnlyPublicKey, KeyError> PublicKey::xonly() const {
  XOnlyPublicKey out;
  secp256k1_xonly_pubkey key;
  if (secp256k1_xonly_pubkey_parse(detail::secp_context(), &key, bytes_.data()) != 1) {
    return key_error(kMalformedPublicKeyText);
  }
  std::memcpy(out.raw_.data(), &key, sizeof(key));
  return out;
}

std::string PublicKey::to_hex() const { return base::to_hex(bytes_); }

std::string PublicKey::to_bech32() const { return bech32::encode(kNpubPrefix, bytes_); }

// --- SecretKey ------------------------------------------------------------------------------

expected<SecretKey, KeyError> SecretKey::from_bytes(std::span<const std::uint8_t> bytes) {
  // The size test comes first, and `||` stops there, so the library never reads 32 bytes from a
  // shorter span.
  if (bytes.size() != kSize ||
      secp256k1_ec_seckey_verify(detail::secp_context(), bytes.data()) != 1) {
    return key_error(kInvalidSecretKeyText);
  }
  return SecretKey(base::SecretBytes(bytes));
}

expected<SecretKey, KeyError> SecretKey::from_hex(std::string_view text) {
  if (!is_hex_of_length(text, 2 * kSize)) return key_error(kInvalidSecretKeyText);
  // Decoded straight into wiping storage: the plain hex decoder would leave the secret in a
  // freed scratch buffer.
  std::optional<base::SecretBytes> bytes = base::from_hex_secret(text);
  if (!bytes || secp256k1_ec_seckey_verify(detail::secp_context(), bytes->data()) != 1) {
    return key_error(kInvalidSecretKeyText);
  }
  return SecretKey(std::move(*bytes));
}

expected<SecretKey, KeyError> SecretKey::from_bech32(std::string_view text) {
  auto decoded = bech32::decode(text);
  if (!decoded) return key_error(decoded.error().message);
  // The result defaults to the prefix error. The decoded bytes sit in an ordinary vector, so they
  // are wiped on both paths, after `from_bytes` has copied them into wiping storage.
  expected<SecretKey, KeyError> out = key_error("expected an nsec key");
  if (decoded->hrp == kNsecPrefix) out = from_bytes(decoded->data);
  base::secure_wipe(decoded->data.data(), decoded->data.size());
  return out;
}

expected<SecretKey, KeyError> SecretKey::parse(std::string_view text) {
  if (is_hex_of_length(text, 2 * kSize)) return from_hex(text);
  return from_bech32(text);
}

SecretKey SecretKey::generate() {
  base::SecretBytes bytes(kSize);
  // Rejection sampling: a random 32-byte value is refused only when it is zero or not below the
  // group order. The loop then draws again, so a valid scalar is always returned.
  do {
    secure_random(bytes.mutable_span());
  } while (secp256k1_ec_seckey_verify(detail::secp_context(), bytes.data()) != 1);
  return SecretKey(std::move(bytes));
}

base::SecretString SecretKey::to_hex() const { return base::to_hex_secret(bytes_.span()); }

base::SecretString SecretKey::to_bech32() const {
  // The encoder returns a plain string, so its text is copied into wiping storage and the plain
  // copy is wiped before it is freed.
  std::string text = bech32::encode(kNsecPrefix, bytes_.span());
  base::SecretString out(text);
  base::secure_wipe(text.data(), text.size());
  return out;
}

// --- Signature ------------------------------------------------------------------------------

expected<Signature, KeyError> Signature::from_hex(std::string_view text) {
  auto bytes = base::from_hex_fixed<kSize>(text);
  if (!bytes) return key_error(kMalformedSignatureText);
  return Signature{*bytes};
}

std::string Signature::to_hex() const { return base::to_hex(bytes); }

// --- Keys -----------------------------------------------------------------------------------

Keys::Keys(SecretKey secret_key) : secret_key_(std::move(secret_key)) {
  const secp256k1_context* ctx = detail::secp_context();
  secp256k1_keypair keypair;
  // The 96-byte member must match the opaque key pair struct exactly for the later copy back in
  // `sign_schnorr_with_aux`.
  static_assert(sizeof(keypair) == sizeof(keypair_));
  if (secp256k1_keypair_create(ctx, &keypair, secret_key_.bytes().data()) != 1) {
    // A SecretKey is always a valid scalar, so this cannot happen on any input.
    throw std::logic_error("secp256k1 key pair creation failed for a valid secret key");
  }
  secp256k1_xonly_pubkey xonly;
  // The parity output is not needed, so null is passed. The x-only key is kept both in curve form
  // and, after `serialize`, as the 32-byte public key.
  if (secp256k1_keypair_xonly_pub(ctx, &xonly, nullptr, &keypair) != 1) {
    throw std::logic_error("secp256k1 x-only key derivation failed");
  }
  std::memcpy(keypair_.data(), &keypair, sizeof(keypair));
  // The key pair holds the secret, so the stack copy is wiped once the member holds it.
  base::secure_wipe(&keypair, sizeof(keypair));
  std::memcpy(xonly_.raw_.data(), &xonly, sizeof(xonly));
  public_key_ = PublicKey(xonly_.serialize());
}

Keys Keys::generate() { return Keys(SecretKey::generate()); }

expected<Keys, KeyError> Keys::parse(std::string_view text) {
  auto secret = SecretKey::parse(text);
  if (!secret) return unexpected(std::move(secret).error());
  return Keys(std::move(*secret));
}

Keys::~Keys() { base::secure_wipe(keypair_.data(), keypair_.size()); }

// The arrays are copied, then the source key pair is wiped so that only one object holds the
// secret-bearing bytes. The moved-from destructor then wipes zeros again, which is harmless.
Keys::Keys(Keys&& other) noexcept
    : secret_key_(std::move(other.secret_key_)),
      public_key_(other.public_key_),
      xonly_(other.xonly_),
      keypair_(other.keypair_) {
  base::secure_wipe(other.keypair_.data(), other.keypair_.size());
}

Keys& Keys::operator=(Keys&& other) noexcept {
  // Without this guard a self-move would wipe its own key pair after copying it.
  if (this != &other) {
    secret_key_ = std::move(other.secret_key_);
    public_key_ = other.public_key_;
    xonly_ = other.xonly_;
    keypair_ = other.keypair_;
    base::secure_wipe(other.keypair_.data(), other.keypair_.size());
  }
  return *this;
}

Signature Keys::sign_schnorr(std::span<const std::uint8_t, 32> message) const {
  std::array<std::uint8_t, 32> aux{};
  // Fresh auxiliary randomness for each signature. Both entry points sign through
  // `sign_schnorr_with_aux`.
  secure_random(aux);
  return sign_schnorr_with_aux(message, aux);
}

Signature Keys::sign_schnorr_with_aux(std::span<const std::uint8_t, 32> message,
                                      std::span<const std::uint8_t, 32> aux_rand) const {
  secp256k1_keypair keypair;
  std::memcpy(&keypair, keypair_.data(), sizeof(keypair));
  Signature sig;
  const int ok = secp256k1_schnorrsig_sign32(detail::secp_context(), sig.bytes.data(),
                                             message.data(), &keypair, aux_rand.data());
  // The stack copy of the key pair is wiped before the failure check, so it is cleared even when
  // signing throws.
  base::secure_wipe(&keypair, sizeof(keypair));
  if (ok != 1) throw std::logic_error("BIP-340 signing failed with a valid key pair");
  return sig;
}

bool verify_schnorr(const XOnlyPublicKey& key, std::span<const std::uint8_t> message,
                    const Signature& signature) {
  secp256k1_xonly_pubkey xonly;
  std::memcpy(&xonly, key.raw().data(), sizeof(xonly));
  // The message length is passed explicitly, so messages of any length are checked. Only a library
  // result of 1 counts as valid.
  return secp256k1_schnorrsig_verify(detail::secp_context(), signature.bytes.data(), message.data(),
                                     message.size(), &xonly) == 1;
}

}  // namespace tavrel::nostr
