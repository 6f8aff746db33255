// Agent memory records ("engrams"): addressable events that an agent signs for its owner, whose
// content is a NIP-44 v2 sealed JSON body and whose d tag is a keyed digest of the record's slug,
// so that only the agent and its owner can find or open a given record.
//
// This unit holds the reading side: the slug grammar, the conversation key, the d-tag digest,
// the body reader, and the full check that opens a fetched record. The envelope (kind, author,
// d and p tags) is checked completely before any key agreement or decryption runs. The event's
// id and signature are the caller's business. Pure functions over values: nothing is logged,
// failures are `EngramError` values, and the event is never modified.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "base/expected.hpp"
#include "core/kind.hpp"
#include "nostr/event.hpp"
#include "nostr/keys.hpp"
#include "nostr/nip44.hpp"

namespace tavrel::core::engram {

inline constexpr std::uint16_t kEngramKind = kind::kAgentMemory;
inline constexpr std::string_view kCoreSlug = "core";
inline constexpr std::string_view kMemorySlugPrefix = "mem/";
inline constexpr std::size_t kMaxSlugBytes = 255;
inline constexpr std::size_t kMaxSlugSegmentBytes = 64;
// The largest body a record can seal (the NIP-44 plaintext limit).
inline constexpr std::size_t kMaxBodyPlaintextBytes = 65535;

// Mixed into every d-tag digest ahead of a zero byte and the slug. Every reader and writer of
// memory records in one deployment must use the same label: changing it orphans every record.
inline constexpr std::string_view kDTagDomainLabel = "tavrel/engram/d-tag/1";
static_assert(kDTagDomainLabel.size() == 21);

struct EngramError {
  enum class Kind {
    InvalidSlug,      // "invalid slug: {detail}"
    InvalidBody,      // "invalid body: {detail}"
    InvalidEnvelope,  // "invalid envelope: {detail}"
    DecryptFailed,    // "decrypt failed"
    EncryptFailed,    // "encrypt failed: {detail}"
    BodyTooLarge,     // "body exceeds 65535-byte plaintext limit ({size} bytes)"
    SignFailed,       // "sign failed: {detail}"
  };
  Kind kind = Kind::InvalidBody;
  std::string detail;    // empty for DecryptFailed and BodyTooLarge
  std::size_t size = 0;  // BodyTooLarge only

  static EngramError invalid_slug(std::string detail) {
    return {Kind::InvalidSlug, std::move(detail)};
  }
  static EngramError invalid_body(std::string detail) {
    return {Kind::InvalidBody, std::move(detail)};
  }
  static EngramError invalid_envelope(std::string detail) {
    return {Kind::InvalidEnvelope, std::move(detail)};
  }
  static EngramError decrypt_failed() { return {Kind::DecryptFailed, {}}; }

  std::string to_string() const;
  friend bool operator==(const EngramError&, const EngramError&) = default;
};
std::ostream& operator<<(std::ostream& os, const EngramError& error);

// The agent's core profile (slug "core").
struct CoreBody {
  std::string profile;
  friend bool operator==(const CoreBody&, const CoreBody&) = default;
};

// One memory entry (slug "mem/...").
struct MemoryBody {
  std::string slug;
  std::optional<std::string> value;  // absent when the record holds null
  friend bool operator==(const MemoryBody&, const MemoryBody&) = default;
};

struct Body {
  std::variant<CoreBody, MemoryBody> form;

  // Reads a decrypted body: strict JSON (no repeated member name at any depth, nothing but
  // white space after the value) holding "slug" and, by slug, "profile" or "value".
  static expected<Body, EngramError> from_json_bytes(std::string_view plaintext);

  // "core" for a core body, the memory path otherwise.
  std::string_view slug() const;
  friend bool operator==(const Body&, const Body&) = default;
};

// "core", or "mem/" and one or more "/"-separated segments of [a-z0-9][a-z0-9_-]{0,63}; at
// most 255 bytes in all.
expected<void, EngramError> validate_slug(std::string_view slug);

// The NIP-44 v2 conversation key of the two keys (symmetric). Fails only when the public key is
// not a curve point.
expected<nostr::nip44::ConversationKey, nostr::nip44::Nip44Error> conversation_key(
    const nostr::SecretKey& secret_key, const nostr::PublicKey& public_key);

// The record's d tag: HMAC-SHA256(conversation key, label || 0x00 || slug) in lower-case hex.
// The slug is not validated here.
std::string d_tag(const nostr::nip44::ConversationKey& key, std::string_view slug);

// Opens a fetched record: checks kind, author and the d and p tags, then decrypts with the
// conversation key of `reader_secret` and `counterparty`, reads the body and checks that its
// slug re-derives to the record's d tag.
expected<Body, EngramError> validate_and_decrypt(const nostr::Event& event,
                                                 const nostr::PublicKey& expected_author,
                                                 const nostr::PublicKey& expected_owner,
                                                 const nostr::SecretKey& reader_secret,
                                                 const nostr::PublicKey& counterparty);

// The same check with the key agreement supplied by the caller; it is invoked only once the
// envelope has passed, and everything cryptographic follows from its key.
using KeyAgreement =
    std::function<expected<nostr::nip44::ConversationKey, nostr::nip44::Nip44Error>()>;
expected<Body, EngramError> validate_and_decrypt(const nostr::Event& event,
                                                 const nostr::PublicKey& expected_author,
                                                 const nostr::PublicKey& expected_owner,
                                                 const KeyAgreement& agree_key);

}  // namespace tavrel::core::engram
