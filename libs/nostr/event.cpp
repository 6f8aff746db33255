/*
 * Builds, signs, serialises and reads Nostr events. The event id is the SHA-256 of the canonical
 * serialisation [0,pubkey,created_at,kind,tags,content], written by hand with append_json_string
 * so the bytes do not depend on a JSON library's formatting. sign_event fills in the fields, then
 * computes the id, then signs its bytes, so the id must be computed only after every other field
 * is final. as_json writes the wire form with the same hand-made escaping, while to_json_value
 * builds an nlohmann::json tree. from_json and from_json_value share read_event, which checks the
 * seven members in a fixed order and returns the first failure.
 */
#include "nostr/event.hpp"

#include <cstring>
#include <stdexcept>

#include "base/hex.hpp"
#include "base/json.hpp"
#include "base/json_member.hpp"
#include "base/time_text.hpp"
#include "base/utf8.hpp"
#include "nostr/hash.hpp"

namespace tavrel::nostr {
namespace {

unexpected<EventError> event_error(std::string message) {
  return unexpected(EventError{std::move(message)});
}

// Writes tags as nested arrays with no spaces, for example [["p","ab"],["t","x"]]. An empty tag
// list gives [].
void append_tags(std::string& out, const std::vector<Tag>& tags) {
  out.push_back('[');
  bool first_tag = true;
  for (const Tag& tag : tags) {
    if (!first_tag) out.push_back(',');
    first_tag = false;
    out.push_back('[');
    bool first_value = true;
    for (const std::string& value : tag.values()) {
      if (!first_value) out.push_back(',');
      first_value = false;
      append_json_string(out, value);
    }
    out.push_back(']');
  }
  out.push_back(']');
}

std::size_t estimated_size(const std::vector<Tag>& tags, std::string_view content) {
  // 160 bytes cover the fixed parts, such as the 64-character key and the punctuation. Each tag
  // value adds its quotes and a comma. Escapes may run past this estimate; it is only a reserve
  // hint.
  std::size_t n = 160 + content.size();
  for (const Tag& tag : tags) {
    for (const std::string& v : tag.values()) n += v.size() + 3;
  }
  return n;
}

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t run_start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // Ordinary bytes only extend the current run, which is appended in one piece when an escape or
    // the end is reached.
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text.data() + run_start, i - run_start);
    run_start = i + 1;
    switch (c) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\b':
        out.append("\\b");
        break;
      case '\f':
        out.append("\\f");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\t':
        out.append("\\t");
        break;
      default: {
        const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
        out.append(esc, sizeof(esc));
      }
    }
  }
  out.append(text.data() + run_start, text.size() - run_start);
  out.push_back('"');
}

// --- Tag ------------------------------------------------------------------------------------

expected<Tag, EventError> Tag::parse(std::vector<std::string> values) {
  // Input from outside gets an error for an empty tag instead of an exception.
  if (values.empty()) return event_error(std::string(kEmptyTagText));
  return Tag(std::move(values), 0);
}

Tag::Tag(std::initializer_list<std::string> values) : values_(values) {
  // The literal-list constructor throws on an empty list, because an empty literal tag is a
  // mistake in code rather than bad input.
  if (values_.empty()) throw std::logic_error("a tag needs at least one value");
}

std::optional<std::string_view> Tag::get(std::size_t i) const {
  // Bounds-checked: an index past the last value gives none rather than failing.
  if (i >= values_.size()) return std::nullopt;
  return std::string_view(values_[i]);
}

// --- EventId --------------------------------------------------------------------------------

expected<EventId, EventError> EventId::from_hex(std::string_view text) {
  auto bytes = base::from_hex_fixed<kSize>(text);
  if (!bytes) return event_error("invalid event id hex");
  return EventId{*bytes};
}

std::string EventId::to_hex() const { return base::to_hex(bytes); }

// --- Serialisation and id -------------------------------------------------------------------

std::string canonical_serialisation(const PublicKey& pubkey, std::uint64_t created_at,
                                    std::uint16_t kind, const std::vector<Tag>& tags,
                                    std::string_view content) {
  std::string out;
  out.reserve(estimated_size(tags, content));
  // The leading 0 and the fixed member order form the canonical form hashed for the id. Any extra
  // byte here changes every event id.
  out.append("[0,\"");
  out.append(pubkey.to_hex());
  out.append("\",");
  // Numbers are written as plain decimal with no sign, spaces or exponent.
  out.append(std::to_string(created_at));
  out.push_back(',');
  out.append(std::to_string(kind));
  out.push_back(',');
  append_tags(out, tags);
  out.push_back(',');
  append_json_string(out, content);
  out.push_back(']');
  return out;
}

EventId compute_event_id(const PublicKey& pubkey, std::uint64_t created_at, std::uint16_t kind,
                         const std::vector<Tag>& tags, std::string_view content) {
  return EventId{sha256(canonical_serialisation(pubkey, created_at, kind, tags, content))};
}

EventId compute_event_id(const Event& event) {
  return compute_event_id(event.pubkey, event.created_at, event.kind, event.tags, event.content);
}

bool has_valid_id(const Event& event) { return compute_event_id(event) == event.id; }

// Checks only the signature over event.id. has_valid_id is the check that ties the id to the other
// fields, so both are needed to trust an event.
bool has_valid_signature(const Event& event) {
  auto xonly = event.pubkey.xonly();
  // A key that has no x-only form makes the event invalid instead of raising an error.
  if (!xonly) return false;
  return verify_schnorr(*xonly, event.id.bytes, event.sig);
}

// --- Signing --------------------------------------------------------------------------------

expected<Event, EventError> sign_event(EventTemplate event_template, const Keys& keys) {
  // Content and every tag value must be valid UTF-8 before anything is built, so a failure leaves
  // no partly filled event.
  if (!base::is_valid_utf8(event_template.content)) {
    return event_error("event content is not valid UTF-8");
  }
  const std::string own_key = keys.public_key().to_hex();
  Event event;
  event.tags.reserve(event_template.tags.size());
  for (Tag& tag : event_template.tags) {
    for (const std::string& value : tag.values()) {
      if (!base::is_valid_utf8(value)) return event_error("event tag is not valid UTF-8");
    }
    // Drops any "p" tag whose second value equals the signer's own key hex. A "p" tag with only a
    // name is kept.
    if (tag.size() >= 2 && tag.name() == "p" && tag[1] == own_key) continue;
    event.tags.push_back(std::move(tag));
  }
  event.pubkey = keys.public_key();
  // Uses the template's time when one is given, otherwise the current Unix time in seconds.
  event.created_at = event_template.created_at
                         ? *event_template.created_at
                         : static_cast<std::uint64_t>(base::unix_seconds_now());
  event.kind = event_template.kind;
  event.content = std::move(event_template.content);
  // The id covers the final tags, time, kind and content, and the signature covers the id bytes,
  // so this order is required.
  event.id = compute_event_id(event);
  event.sig = keys.sign_schnorr(event.id.bytes);
  return event;
}

// --- JSON -----------------------------------------------------------------------------------

std::string Event::as_json() const {
  std::string out;
  // The extra 200 bytes cover the id and signature hex and the member names.
  out.reserve(estimated_size(tags, content) + 200);
  out.append("{\"id\":\"");
  out.append(id.to_hex());
  out.append("\",\"pubkey\":\"");
  out.append(pubkey.to_hex());
  out.append("\",\"created_at\":");
  out.append(std::to_string(created_at));
  out.append(",\"kind\":");
  out.append(std::to_string(kind));
  out.append(",\"tags\":");
  append_tags(out, tags);
  out.append(",\"content\":");
  append_json_string(out, content);
  out.append(",\"sig\":\"");
  out.append(sig.to_hex());
  out.append("\"}");
  return out;
}

// nlohmann::json keeps object keys in sorted order, so member order here may differ from as_json.
nlohmann::json Event::to_json_value() const {
  nlohmann::json tag_array = nlohmann::json::array();
  for (const Tag& tag : tags) tag_array.push_back(tag.values());
  return nlohmann::json{
      {"id", id.to_hex()},  {"pubkey", pubkey.to_hex()},    {"created_at", created_at},
      {"kind", kind},       {"tags", std::move(tag_array)}, {"content", content},
      {"sig", sig.to_hex()}};
}

// Returns the first tag with that name, or nullptr when there is none. The pointer is valid only
// while `tags` is unchanged.
const Tag* Event::find_tag(std::string_view name) const {
  for (const Tag& tag : tags) {
    if (tag.name() == name) return &tag;
  }
  return nullptr;
}

namespace {

// A string member's text: moved out of a value the reader owns, copied from one it does not.
std::string take_text(nlohmann::json& value) {
  // Moves the string out, leaving the parsed value's text emptied. This overload is used only when
  // the reader owns a non-const value.
  return std::move(value.get_ref<std::string&>());
}
std::string take_text(const nlohmann::json& value) { return value.get<std::string>(); }

// Reads the seven NIP-01 members; `Json` is `nlohmann::json` when the texts may be moved out.
template <class Json>
expected<Event, EventError> read_event(Json& value) {
  if (!value.is_object()) return event_error("event must be a JSON object");
  // With a const Json, find and the returned pointer stay const, so a const Json selects the
  // copying take_text.
  auto member = [&](const char* name) -> Json* {
    auto it = value.find(name);
    return it == value.end() ? nullptr : &*it;
  };
  auto missing = [](std::string_view name) {
    return event_error("missing field `" + std::string(name) + "`");
  };
  auto invalid = [](std::string_view name) {
    return event_error("invalid field `" + std::string(name) + "`");
  };
  // NIP-01 writes these in lower-case hex only: one event has one spelling.
  auto hex_text = [&](const char* name) -> expected<std::string_view, EventError> {
    // The lower-case hex check comes before decoding. "AB" is refused here even though it is valid
    // hex, and from_hex then checks the length.
    const nlohmann::json* m = member(name);
    if (m == nullptr) return missing(name);
    if (!m->is_string()) return invalid(name);
    const auto& text = m->template get_ref<const std::string&>();
    if (!base::is_lower_hex(text)) return invalid(name);
    return std::string_view(text);
  };

  Event event;
  // Members are checked in a fixed order: id, pubkey, created_at, kind, tags, content, then sig.
  // When several are wrong, the first in this order is reported.
  auto id_text = hex_text("id");
  if (!id_text) return unexpected(id_text.error());
  auto id = EventId::from_hex(*id_text);
  if (!id) return invalid("id");
  event.id = *id;

  auto pubkey_text = hex_text("pubkey");
  if (!pubkey_text) return unexpected(pubkey_text.error());
  auto pubkey = PublicKey::from_hex(*pubkey_text);
  if (!pubkey) return invalid("pubkey");
  event.pubkey = *pubkey;

  const nlohmann::json* created_at = member("created_at");
  if (created_at == nullptr) return missing("created_at");
  const auto created_at_value = base::json_unsigned(*created_at);
  if (!created_at_value) return invalid("created_at");
  event.created_at = *created_at_value;

  const nlohmann::json* kind = member("kind");
  if (kind == nullptr) return missing("kind");
  const auto kind_value = base::json_unsigned(*kind);
  // Values above 0xffff are refused, so the cast below loses nothing. For example, kind 65536 is
  // invalid.
  if (!kind_value || *kind_value > 0xffff) return invalid("kind");
  event.kind = static_cast<std::uint16_t>(*kind_value);

  Json* tags = member("tags");
  if (tags == nullptr) return missing("tags");
  if (!tags->is_array()) return invalid("tags");
  event.tags.reserve(tags->size());
  // A non-array tag or a non-string value fails as "invalid field `tags`". An empty inner array
  // fails with Tag::parse's own message instead.
  for (Json& tag : *tags) {
    if (!tag.is_array()) return invalid("tags");
    std::vector<std::string> values;
    values.reserve(tag.size());
    for (Json& v : tag) {
      if (!v.is_string()) return invalid("tags");
      values.push_back(take_text(v));
    }
    auto parsed = Tag::parse(std::move(values));
    if (!parsed) return unexpected(parsed.error());
    event.tags.push_back(std::move(*parsed));
  }

  Json* content = member("content");
  if (content == nullptr) return missing("content");
  if (!content->is_string()) return invalid("content");
  // Content is not checked for UTF-8 here, unlike in sign_event.
  event.content = take_text(*content);

  auto sig_text = hex_text("sig");
  if (!sig_text) return unexpected(sig_text.error());
  auto sig = Signature::from_hex(*sig_text);
  if (!sig) return invalid("sig");
  event.sig = *sig;
  return event;
}

}  // namespace

expected<Event, EventError> Event::from_json(std::string_view text) {
  auto value = base::parse_json_strict(text);
  if (!value) return event_error(value.error().message);
  // The parsed value is a local non-const object, so the non-const read_event is used and strings
  // are moved out rather than copied.
  return read_event(*value);
}

expected<Event, EventError> Event::from_json_value(const nlohmann::json& value) {
  // The caller's value is const, so every string is copied and the value is left unchanged.
  return read_event(value);
}

}  // namespace tavrel::nostr
