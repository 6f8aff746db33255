/*
 * Turns relay websocket text into typed messages and builds the outbound frames, subscription ids
 * and REQ filters. Parsing reads the whole text with the strict JSON reader, then dispatches on
 * the first array element. The string pointers taken from the parsed value are copied into the
 * `RelayMessage` before that value goes out of scope.
 */
#include "relay/wire.hpp"

#include <chrono>
#include <limits>

#include "base/json.hpp"
#include "core/kind.hpp"

namespace tavrel::relay {
namespace {

// Keeps the whole received text, so the error shows the frame exactly as the relay sent it.
unexpected<RelayError> unexpected_frame(std::string_view text) {
  return unexpected(RelayError::unexpected_message(std::string(text)));
}

// The string at `index`, or nullptr when the element is missing or not a string.
const std::string* string_at(const nlohmann::json& array, std::size_t index) {
  if (index >= array.size() || !array[index].is_string()) return nullptr;
  return array[index].get_ptr<const std::string*>();
}

std::string string_or_empty(const nlohmann::json& array, std::size_t index) {
  const std::string* s = string_at(array, index);
  return s ? *s : std::string();
}

}  // namespace

expected<RelayMessage, RelayError> parse_relay_message(std::string_view text) {
  auto parsed = base::parse_json_strict(text);
  if (!parsed) return unexpected(RelayError::json(parsed.error()));
  const nlohmann::json& frame = *parsed;
  if (!frame.is_array()) return unexpected(RelayError::json("expected a JSON array"));
  if (frame.empty() || !frame[0].is_string()) return unexpected_frame(text);

  const std::string& type = frame[0].get_ref<const std::string&>();
  // An EVENT needs a string subscription id and a third element, and anything after the third is
  // ignored. An event object that fails to parse becomes a Json error carrying the event parser's
  // message.
  if (type == "EVENT") {
    const std::string* sub_id = string_at(frame, 1);
    if (sub_id == nullptr || frame.size() < 3) return unexpected_frame(text);
    auto event = nostr::Event::from_json_value(frame[2]);
    if (!event) return unexpected(RelayError::json(event.error().message));
    return RelayMessage{RelayMessage::Event{*sub_id, std::move(*event)}};
  }
  if (type == "OK") {
    const std::string* event_id = string_at(frame, 1);
    if (event_id == nullptr) return unexpected_frame(text);
    // Only a literal JSON true counts as accepted; a missing, null or non-boolean third element
    // reads as rejected. A missing message reads as empty.
    const bool accepted = frame.size() > 2 && frame[2].is_boolean() && frame[2].get<bool>();
    return RelayMessage{RelayMessage::Ok{*event_id, accepted, string_or_empty(frame, 3)}};
  }
  if (type == "EOSE") {
    const std::string* sub_id = string_at(frame, 1);
    if (sub_id == nullptr) return unexpected_frame(text);
    return RelayMessage{RelayMessage::Eose{*sub_id}};
  }
  if (type == "CLOSED") {
    const std::string* sub_id = string_at(frame, 1);
    if (sub_id == nullptr) return unexpected_frame(text);
    return RelayMessage{RelayMessage::Closed{*sub_id, string_or_empty(frame, 2)}};
  }
  if (type == "NOTICE") return RelayMessage{RelayMessage::Notice{string_or_empty(frame, 1)}};
  if (type == "AUTH") {
    const std::string* challenge = string_at(frame, 1);
    if (challenge == nullptr) return unexpected_frame(text);
    return RelayMessage{RelayMessage::Auth{*challenge}};
  }
  return unexpected(RelayError::unexpected_message("unknown message type: " + type));
}

std::string channel_sub_id(const base::Uuid& channel) {
  return std::string(kChannelSubPrefix) + channel.to_string();
}

// Ids without the prefix are refused before any parsing. With the prefix, the answer is whatever
// `base::Uuid::parse` returns for the rest of the id.
std::optional<base::Uuid> channel_id_from_sub_id(std::string_view sub_id) {
  if (!sub_id.starts_with(kChannelSubPrefix)) return std::nullopt;
  return base::Uuid::parse(sub_id.substr(kChannelSubPrefix.size()));
}

std::optional<base::Uuid> extract_h_tag_uuid(const nostr::Event& event) {
  for (const nostr::Tag& tag : event.tags) {
    // An "h" tag whose value does not parse does not end the search, so a later "h" tag can still
    // supply the channel.
    if (tag.size() < 2 || tag.name() != "h") continue;
    if (auto uuid = base::Uuid::parse(tag[1])) return uuid;
  }
  return std::nullopt;
}

std::uint64_t now_unix_seconds() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

std::uint64_t req_since(std::optional<std::uint64_t> since, std::uint64_t now) {
  if (!since) return now;
  // Example: a stored since of 100 gives 95, and one of 3 gives 0 instead of wrapping below zero.
  // With no stored value the REQ starts at `now`.
  return *since < 5 ? 0 : *since - 5;
}

nostr::Filter channel_filter(const base::Uuid& channel,
                             const std::optional<std::vector<std::uint16_t>>& kinds,
                             const std::optional<nostr::PublicKey>& mention_key,
                             std::optional<std::uint64_t> since, std::uint64_t now) {
  nostr::Filter filter;
  filter.tag('h', {channel.to_string()});
  if (mention_key) filter.tag('p', {mention_key->to_hex()});
  filter.kinds = kinds;
  filter.since = req_since(since, now);
  return filter;
}

nostr::Filter membership_filter(const nostr::PublicKey& agent, std::optional<std::uint64_t> since,
                                std::uint64_t now) {
  nostr::Filter filter;
  filter.tag('p', {agent.to_hex()});
  filter.kinds = std::vector<std::uint16_t>{kMembershipAddedKind, kMembershipRemovedKind};
  filter.since = req_since(since, now);
  return filter;
}

nostr::Filter observer_control_filter(const nostr::PublicKey& agent, std::uint64_t now) {
  nostr::Filter filter;
  filter.tag('p', {agent.to_hex()});
  filter.kinds = std::vector<std::uint16_t>{core::kind::kObserverFrame};
  filter.since = now;
  return filter;
}

std::string req_frame(std::string_view sub_id, const nostr::Filter& filter) {
  nlohmann::json frame = nlohmann::json::array({"REQ", sub_id, filter.to_json_value()});
  return base::dump_compact(frame);
}

std::string close_frame(std::string_view sub_id) {
  return base::dump_compact(nlohmann::json::array({"CLOSE", sub_id}));
}

// Built by concatenating the event's own serialisation rather than a JSON object, because the
// default object storage would re-sort the members.
std::string event_frame(const nostr::Event& event) { return "[\"EVENT\"," + event.as_json() + "]"; }

std::string auth_frame(const nostr::Event& event) {
  // The event goes out as a plain JSON object, so its members are in sorted key order.
  nlohmann::json frame = nlohmann::json::array({"AUTH", event.to_json_value()});
  // Compact output. The replace handler writes invalid UTF-8 in any string as the replacement
  // character instead of throwing.
  return frame.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

bool is_rate_limit_message(std::string_view message) {
  return message.starts_with(kRateLimitedPrefix);
}

bool is_access_revoked_message(std::string_view message) {
  return message == kAccessRevokedText || message == kNotChannelMemberText;
}

bool is_auth_error_message(std::string_view message) {
  // The substring test also matches "auth" inside a word, for example "blocked: unauthorized".
  return message.starts_with("restricted") || message.find("auth") != std::string_view::npos;
}

bool is_auth_rejection(bool accepted, std::string_view message) {
  // Unlike the CLOSED test above, "auth" must open the message, and an accepted OK never counts
  // whatever its text.
  return !accepted && message.starts_with("auth");
}

std::optional<std::uint64_t> parse_rate_limit_retry_secs(std::string_view message) {
  static constexpr std::string_view kMarker = "retry in ";
  // Only the first "retry in " is examined; for example, "rate-limited: retry in 30s" yields 30.
  const std::size_t at = message.find(kMarker);
  if (at == std::string_view::npos) return std::nullopt;
  std::size_t i = at + kMarker.size();
  if (i >= message.size() || message[i] < '0' || message[i] > '9') return std::nullopt;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t value = 0;
  for (; i < message.size() && message[i] >= '0' && message[i] <= '9'; ++i) {
    const auto digit = static_cast<std::uint64_t>(message[i] - '0');
    // Checked before multiplying, since value * 10 + digit exceeds the 64-bit maximum exactly when
    // value > (max - digit) / 10. An over-long number therefore gives nothing instead of wrapping.
    if (value > (kMax - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace tavrel::relay
