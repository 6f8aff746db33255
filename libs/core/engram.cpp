/*
 * Checks memory slugs, parses decrypted record bodies and validates encrypted memory records. A
 * slug is either the core slug or the memory prefix followed by slash-separated segments. A body
 * is strict JSON carrying a slug plus either a profile for core or a nullable value for memory.
 * d_tag derives a record's address as hex HMAC-SHA256, keyed with the NIP-44 conversation key,
 * over a domain label, a NUL byte and the slug. validate_and_decrypt checks the kind, author, d
 * tag and p tag before obtaining a key, then decrypts, parses the body and requires its slug to
 * re-derive to the record's d tag.
 */
#include "core/engram.hpp"

#include <cstdio>
#include <nlohmann/json.hpp>
#include <vector>

#include "base/ascii.hpp"
#include "base/debug_text.hpp"
#include "base/hex.hpp"
#include "base/json.hpp"
#include "base/utf8.hpp"
#include "nostr/hash.hpp"

namespace tavrel::core::engram {
namespace {

namespace nip44 = nostr::nip44;

// Segments allow lower-case letters, digits, underscore and hyphen, but must not start with
// underscore or hyphen.
bool is_slug_lead_byte(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
bool is_slug_byte(char c) { return is_slug_lead_byte(c) || c == '_' || c == '-'; }

// The reason a memory path segment is refused, or nothing when it is acceptable.
std::optional<std::string_view> segment_fault(std::string_view segment) {
  // Checks run in order and only the first failure is reported: "Notes" fails on its first byte
  // and "a.b" fails on the dot.
  if (segment.empty()) return "empty";
  if (segment.size() > kMaxSlugSegmentBytes) return "longer than 64 bytes";
  if (!is_slug_lead_byte(segment.front())) return "first byte must be [a-z0-9]";
  for (char c : segment.substr(1)) {
    if (!is_slug_byte(c)) return "only [a-z0-9_-] allowed after the first byte";
  }
  return std::nullopt;
}

// Strict JSON (a repeated member name at any depth, or anything but white space after the value,
// is refused), with the reader's description of the fault. The description never quotes the
// body: it is decrypted memory, and an error text may end up in a log.
expected<nlohmann::json, EngramError> read_strict_json(std::string_view text) {
  auto parsed = base::parse_json_strict(text);
  if (parsed) return std::move(*parsed);
  base::JsonError& error = parsed.error();
  // Syntax and depth faults share the generic message below. Only duplicate members and trailing
  // data get their own prefix.
  switch (error.kind) {
    case base::JsonError::Kind::kDuplicateMember:
      return unexpected(EngramError::invalid_body(
          "invalid JSON body: duplicate object member name: " + *error.duplicate_member));
    case base::JsonError::Kind::kTrailingData:
      return unexpected(
          EngramError::invalid_body("trailing data after JSON body: " + std::move(error.message)));
    case base::JsonError::Kind::kSyntax:
    case base::JsonError::Kind::kTooDeep:
      break;
  }
  return unexpected(EngramError::invalid_body("invalid JSON body: " + std::move(error.message)));
}

// The value of the only tag named `name`, or the envelope fault ("missing {name} tag",
// "multiple {name} tags").
expected<std::string_view, EngramError> single_tag_value(const nostr::Event& event,
                                                         std::string_view name) {
  const nostr::Tag* first = nullptr;
  // A first matching tag without a value is reported as missing at once. A second tag of the same
  // name is refused even when the first one had a value.
  for (const nostr::Tag& tag : event.tags) {
    if (tag.name() != name) continue;
    if (first == nullptr) {
      if (!tag.get(1)) {
        return unexpected(EngramError::invalid_envelope("missing " + std::string(name) + " tag"));
      }
      first = &tag;
    } else {
      return unexpected(EngramError::invalid_envelope("multiple " + std::string(name) + " tags"));
    }
  }
  if (first == nullptr) {
    return unexpected(EngramError::invalid_envelope("missing " + std::string(name) + " tag"));
  }
  return *first->get(1);
}

}  // namespace

std::string EngramError::to_string() const {
  switch (kind) {
    case Kind::InvalidSlug:
      return "invalid slug: " + detail;
    case Kind::InvalidBody:
      return "invalid body: " + detail;
    case Kind::InvalidEnvelope:
      return "invalid envelope: " + detail;
    // This is the only kind whose text carries neither detail nor size.
    case Kind::DecryptFailed:
      return "decrypt failed";
    case Kind::EncryptFailed:
      return "encrypt failed: " + detail;
    case Kind::BodyTooLarge:
      return "body exceeds " + std::to_string(kMaxBodyPlaintextBytes) + "-byte plaintext limit (" +
             std::to_string(size) + " bytes)";
    case Kind::SignFailed:
      return "sign failed: " + detail;
  }
  // Reached only for a kind value outside the enumerators, and yields empty text.
  return {};
}

std::ostream& operator<<(std::ostream& os, const EngramError& error) {
  return os << error.to_string();
}

expected<void, EngramError> validate_slug(std::string_view slug) {
  // The core slug is accepted before any other check runs.
  if (slug == kCoreSlug) return {};
  // The length limit applies to the whole slug, before the prefix and segments are examined.
  if (slug.size() > kMaxSlugBytes) {
    return unexpected(EngramError::invalid_slug("length " + std::to_string(slug.size()) +
                                                " exceeds " + std::to_string(kMaxSlugBytes)));
  }
  if (!slug.starts_with(kMemorySlugPrefix)) {
    return unexpected(
        EngramError::invalid_slug("expected `core` or `mem/\u2026`, got " + base::debug_quoted(slug)));
  }
  std::string_view rest = slug.substr(kMemorySlugPrefix.size());
  if (rest.empty()) return unexpected(EngramError::invalid_slug("empty after `mem/`"));

  std::size_t number = 1;
  // Each pass checks the text before the next slash and numbers it from 1. "mem/a/B" fails at
  // segment 2, and both "mem/a/" and "mem/a//b" produce an empty segment 2. The loop ends only by
  // returning.
  while (true) {
    const auto slash = rest.find('/');
    const std::string_view segment = rest.substr(0, slash);
    if (auto fault = segment_fault(segment)) {
      return unexpected(EngramError::invalid_slug("segment " + std::to_string(number) + " (" +
                                                  base::debug_quoted(segment) + "): " + std::string(*fault)));
    }
    if (slash == std::string_view::npos) return {};
    rest.remove_prefix(slash + 1);
    ++number;
  }
}

std::string_view Body::slug() const {
  if (const auto* memory = std::get_if<MemoryBody>(&form)) return memory->slug;
  return kCoreSlug;
}

expected<Body, EngramError> Body::from_json_bytes(std::string_view plaintext) {
  auto parsed = read_strict_json(plaintext);
  if (!parsed) return unexpected(std::move(parsed.error()));
  nlohmann::json& value = *parsed;  // its texts are moved out, not copied
  if (!value.is_object()) return unexpected(EngramError::invalid_body("top-level not an object"));

  const auto slug = value.find("slug");
  if (slug == value.end()) return unexpected(EngramError::invalid_body("missing `slug`"));
  if (!slug->is_string()) return unexpected(EngramError::invalid_body("`slug` is not a string"));
  const auto& slug_text = slug->get_ref<const std::string&>();
  if (auto valid = validate_slug(slug_text); !valid) return unexpected(std::move(valid.error()));

  // A core body needs a string profile, and its other members are not inspected. A memory body
  // needs a value member that is a string or null, and null gives a memory with no value.
  if (slug_text == kCoreSlug) {
    const auto profile = value.find("profile");
    if (profile == value.end()) {
      return unexpected(EngramError::invalid_body("core missing `profile`"));
    }
    if (!profile->is_string()) {
      return unexpected(EngramError::invalid_body("`profile` is not a string"));
    }
    return Body{CoreBody{std::move(profile->get_ref<std::string&>())}};
  }

  const auto entry = value.find("value");
  if (entry == value.end()) return unexpected(EngramError::invalid_body("memory missing `value`"));
  if (entry->is_null()) return Body{MemoryBody{slug_text, std::nullopt}};
  if (!entry->is_string()) return unexpected(EngramError::invalid_body("`value` is not a string"));
  return Body{MemoryBody{slug_text, std::move(entry->get_ref<std::string&>())}};
}

expected<nip44::ConversationKey, nip44::Nip44Error> conversation_key(
    const nostr::SecretKey& secret_key, const nostr::PublicKey& public_key) {
  return nip44::get_conversation_key(secret_key, public_key);
}

std::string d_tag(const nip44::ConversationKey& key, std::string_view slug) {
  std::string message;
  // The NUL byte marks where the label ends and the slug begins within the HMAC message.
  message.reserve(kDTagDomainLabel.size() + 1 + slug.size());
  message.append(kDTagDomainLabel);
  message.push_back('\0');
  message.append(slug);
  // An HMAC-SHA256 is 32 bytes, so the hex text has 64 characters, the length validate_and_decrypt
  // demands of a d tag.
  return base::to_hex(nostr::hmac_sha256(key.bytes(), message));
}

expected<Body, EngramError> validate_and_decrypt(const nostr::Event& event,
                                                 const nostr::PublicKey& expected_author,
                                                 const nostr::PublicKey& expected_owner,
                                                 const KeyAgreement& agree_key) {
  // The envelope first: no cryptography runs for a record of the wrong shape.
  if (event.kind != kEngramKind) {
    return unexpected(EngramError::invalid_envelope("wrong kind: " + std::to_string(event.kind)));
  }
  if (event.pubkey != expected_author) {
    return unexpected(EngramError::invalid_envelope("pubkey != expected_agent"));
  }
  auto record_d_tag = single_tag_value(event, "d");
  if (!record_d_tag) return unexpected(std::move(record_d_tag.error()));
  if (record_d_tag->size() != 64 || !base::is_lower_hex(*record_d_tag)) {
    return unexpected(EngramError::invalid_envelope("d tag must be 64 lowercase hex chars"));
  }
  auto owner_tag = single_tag_value(event, "p");
  if (!owner_tag) return unexpected(std::move(owner_tag.error()));
  // The p tag is compared without regard to letter case, unlike the d tag, which must already be
  // lower-case hex.
  if (!base::equal_ignoring_ascii_case(*owner_tag, expected_owner.to_hex())) {
    return unexpected(EngramError::invalid_envelope("p tag != expected_owner"));
  }

  // agree_key runs only after every envelope check passes. Both its failure and a decryption
  // failure produce the same detail-free decrypt error.
  auto key = agree_key();
  if (!key) return unexpected(EngramError::decrypt_failed());
  auto plaintext = nip44::decrypt_to_string(*key, event.content);
  if (!plaintext) return unexpected(EngramError::decrypt_failed());

  // Body faults found in the decrypted text are passed on unchanged.
  auto body = Body::from_json_bytes(plaintext->expose());
  if (!body) return unexpected(std::move(body.error()));
  // Re-deriving the d tag from the decrypted slug ties the body to the address it is stored under.
  // A body whose slug does not produce this d tag is refused even though it decrypted.
  if (d_tag(*key, body->slug()) != *record_d_tag) {
    return unexpected(EngramError::invalid_envelope("body slug does not re-derive to d tag"));
  }
  return body;
}

expected<Body, EngramError> validate_and_decrypt(const nostr::Event& event,
                                                 const nostr::PublicKey& expected_author,
                                                 const nostr::PublicKey& expected_owner,
                                                 const nostr::SecretKey& reader_secret,
                                                 const nostr::PublicKey& counterparty) {
  // The lambda captures by reference and is called only inside this call, so the referenced keys
  // outlive it.
  return validate_and_decrypt(event, expected_author, expected_owner,
                              [&] { return conversation_key(reader_secret, counterparty); });
}

}  // namespace tavrel::core::engram
