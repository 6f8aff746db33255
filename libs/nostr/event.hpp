// Nostr events: tags, unsigned event templates, the canonical serialisation and id, signing and
// verification, and the JSON form of a signed event.
//
// Contract:
// - The id is the SHA-256 of the canonical serialisation [0,"<pubkey hex>",created_at,kind,
//   tags,"content"], written compactly with the same string escaping as JavaScript's
//   JSON.stringify (\" \\ \b \f \n \r \t, other characters below U+0020 as \u00xx in lower-case
//   hex, everything else verbatim: DEL, U+2028 and emoji included). Every Nostr implementation
//   hashes this exact text, so the rule must not change.
// - `sign_event` stamps the author key, the creation time (the template's own, else now), the id
//   and a BIP-340 signature, and drops every "p" tag whose second value equals the signer's
//   public key in lower-case hex (an event never mentions its own author).
// - Texts must be valid UTF-8: signing refuses anything else, and reading JSON refuses it too.
// - Pure functions apart from the clock and the random source used when signing; no logging;
//   failures are `EventError` values.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/expected.hpp"
#include "nostr/keys.hpp"

namespace tavrel::nostr {

struct EventError {
  std::string message;
};

// The event library's text for a tag made of no values.
inline constexpr std::string_view kEmptyTagText = "Empty tag";

// A tag: a non-empty ordered list of texts; value 0 is its name.
class Tag {
 public:
  // Fails with "Empty tag" on an empty list.
  static expected<Tag, EventError> parse(std::vector<std::string> values);
  // For literal tags written in code; an empty list is a programming error (throws).
  Tag(std::initializer_list<std::string> values);

  const std::vector<std::string>& values() const { return values_; }
  std::size_t size() const { return values_.size(); }
  const std::string& name() const { return values_.front(); }
  const std::string& operator[](std::size_t i) const { return values_[i]; }
  // The value at an index, or nothing when the tag is shorter.
  std::optional<std::string_view> get(std::size_t i) const;

  friend bool operator==(const Tag&, const Tag&) = default;

 private:
  explicit Tag(std::vector<std::string> values, int) : values_(std::move(values)) {}
  std::vector<std::string> values_;
};

struct EventId {
  static constexpr std::size_t kSize = 32;
  std::array<std::uint8_t, kSize> bytes{};

  // Exactly 64 hex digits, either letter case.
  static expected<EventId, EventError> from_hex(std::string_view text);
  std::string to_hex() const;  // lower case

  friend auto operator<=>(const EventId&, const EventId&) = default;
  friend bool operator==(const EventId&, const EventId&) = default;
};

// What a subsystem wants to publish, before signing.
struct EventTemplate {
  std::uint16_t kind = 0;
  std::string content;
  std::vector<Tag> tags;
  // Seconds since the Unix epoch; nothing means "now" at signing.
  std::optional<std::uint64_t> created_at;
};

// A signed (or received) event. Fields as NIP-01 names them.
struct Event {
  EventId id;
  PublicKey pubkey;
  std::uint64_t created_at = 0;
  std::uint16_t kind = 0;
  std::vector<Tag> tags;
  std::string content;
  Signature sig;

  // Compact JSON text in NIP-01 member order: id, pubkey, created_at, kind, tags, content, sig.
  std::string as_json() const;
  nlohmann::json to_json_value() const;

  // Reads an event from JSON text (strict: a member given twice and trailing text are refused)
  // or from a parsed value. Checks form only: neither the id nor the signature is verified.
  // The id, pubkey and sig must be lower-case hex, as NIP-01 writes them. Members other than
  // the seven NIP-01 ones are ignored.
  static expected<Event, EventError> from_json(std::string_view text);
  static expected<Event, EventError> from_json_value(const nlohmann::json& value);

  // The first tag with this name, or nullptr.
  const Tag* find_tag(std::string_view name) const;
};

// The NIP-01 canonical serialisation (the exact text whose SHA-256 is the id).
std::string canonical_serialisation(const PublicKey& pubkey, std::uint64_t created_at,
                                    std::uint16_t kind, const std::vector<Tag>& tags,
                                    std::string_view content);
EventId compute_event_id(const PublicKey& pubkey, std::uint64_t created_at, std::uint16_t kind,
                         const std::vector<Tag>& tags, std::string_view content);
// The id recomputed from the event's own fields.
EventId compute_event_id(const Event& event);

// Signs a template with the keys (see the contract above for what signing stamps and drops).
// Fails only on text that is not valid UTF-8.
expected<Event, EventError> sign_event(EventTemplate event_template, const Keys& keys);

// Id check and signature check, separately; the callers choose the order and the error texts.
bool has_valid_id(const Event& event);
// True when the author key is a curve point and the signature over the id bytes holds.
bool has_valid_signature(const Event& event);

// Writes a JSON string literal (with quotes) using the escaping described above.
void append_json_string(std::string& out, std::string_view text);

}  // namespace tavrel::nostr
