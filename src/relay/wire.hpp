// What travels on the relay websocket: the parsing of one inbound text frame into a
// `RelayMessage`, the exact text of every frame the harness sends (REQ, CLOSE, EVENT, AUTH), the
// three kinds of subscription id and the channel read back from them, the channel named by an
// event's "h" tag, and the relay texts the harness recognises (rate limits with their retry
// hint, authentication errors, revoked channel access).
//
// Every protocol frame is one JSON array whose first element is the message type; frames are
// written compactly. Inbound frames are read through the strict JSON reader. Relay texts are
// compared exactly and case-sensitively, as bytes.
//
// Pure functions apart from the wall clock read by the REQ "since" rule; nothing here logs or
// throws on input.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/expected.hpp"
#include "base/uuid.hpp"
#include "nostr/event.hpp"
#include "nostr/filter.hpp"
#include "nostr/keys.hpp"
#include "relay/relay_error.hpp"

namespace tavrel::relay {

// One parsed inbound frame.
struct RelayMessage {
  struct Event {
    std::string subscription_id;
    nostr::Event event;  // as received: neither id nor signature checked
  };
  struct Ok {
    std::string event_id;
    bool accepted = false;
    std::string message;
  };
  struct Eose {
    std::string subscription_id;
  };
  struct Closed {
    std::string subscription_id;
    std::string message;
  };
  struct Notice {
    std::string message;
  };
  struct Auth {
    std::string challenge;
  };

  std::variant<Event, Ok, Eose, Closed, Notice, Auth> value;

  template <class T>
  const T* get() const {
    return std::get_if<T>(&value);
  }
};

// Parses one text frame. Not JSON, trailing text or not an array: the Json error. An empty
// array or a first element that is no string: UnexpectedMessage with the whole frame text. An
// unknown type: UnexpectedMessage "unknown message type: {type}". Per type, see the .cpp.
expected<RelayMessage, RelayError> parse_relay_message(std::string_view text);

// ---- Subscription ids ----

inline constexpr std::string_view kChannelSubPrefix = "ch-";
inline constexpr std::string_view kMembershipSubId = "membership-notif";
inline constexpr std::string_view kObserverControlSubId = "agent-observer-control";

// Membership notifications addressed to the agent.
inline constexpr std::uint16_t kMembershipAddedKind = 44100;
inline constexpr std::uint16_t kMembershipRemovedKind = 44101;

// "ch-" followed by the hyphenated lower-case UUID.
std::string channel_sub_id(const base::Uuid& channel);
// The channel of a channel subscription id ("ch-" and any standard UUID form, digits of either
// case); nothing for every other id.
std::optional<base::Uuid> channel_id_from_sub_id(std::string_view sub_id);

// The UUID of the first "h" tag (with a value) whose value parses as a UUID; nothing otherwise.
std::optional<base::Uuid> extract_h_tag_uuid(const nostr::Event& event);

// ---- REQ filters ----

// Whole seconds since the Unix epoch now; 0 when the clock reads before 1970.
std::uint64_t now_unix_seconds();

// The "since" of a channel or membership REQ: S - 5 for a given S (0 when S is below 5),
// otherwise the current time.
std::uint64_t req_since(std::optional<std::uint64_t> since, std::uint64_t now);

// One channel: "#h" always, "#p" with the agent's key only when `mention_key` is given, "kinds"
// only when a list is given (in its order), "since" by the rule above.
nostr::Filter channel_filter(const base::Uuid& channel,
                             const std::optional<std::vector<std::uint16_t>>& kinds,
                             const std::optional<nostr::PublicKey>& mention_key,
                             std::optional<std::uint64_t> since,
                             std::uint64_t now = now_unix_seconds());
// Membership notifications: "#p" the agent, kinds [44100, 44101], "since" by the rule above.
nostr::Filter membership_filter(const nostr::PublicKey& agent, std::optional<std::uint64_t> since,
                                std::uint64_t now = now_unix_seconds());
// Owner control frames: "#p" the agent, kinds [24200], "since" the current time.
nostr::Filter observer_control_filter(const nostr::PublicKey& agent,
                                      std::uint64_t now = now_unix_seconds());

// ---- Outbound frames (compact text) ----

// ["REQ", sub_id, filter]: exactly one filter.
std::string req_frame(std::string_view sub_id, const nostr::Filter& filter);
// ["CLOSE", sub_id]
std::string close_frame(std::string_view sub_id);
// ["EVENT", event] with the event in its NIP-01 member order.
std::string event_frame(const nostr::Event& event);
// ["AUTH", event]: the signed NIP-42 authentication event, its members in sorted key order
// (content, created_at, id, kind, pubkey, sig, tags).
std::string auth_frame(const nostr::Event& event);

// ---- Recognised relay texts ----

inline constexpr std::string_view kRateLimitedPrefix = "rate-limited:";
inline constexpr std::string_view kAccessRevokedText = "restricted: channel access revoked";
inline constexpr std::string_view kNotChannelMemberText = "restricted: not a channel member";

// NOTICE or CLOSED: the message begins with "rate-limited:".
bool is_rate_limit_message(std::string_view message);
// CLOSED: exactly one of the two access texts.
bool is_access_revoked_message(std::string_view message);
// CLOSED: the message begins with "restricted" or contains "auth" anywhere.
bool is_auth_error_message(std::string_view message);
// OK: not accepted and the message begins with "auth".
bool is_auth_rejection(bool accepted, std::string_view message);

// The retry hint of a rate-limit text: the digits right after the first "retry in ", read as an
// unsigned 64-bit number (leading zeros allowed, 0 allowed); nothing when there are no digits
// there or they do not fit.
std::optional<std::uint64_t> parse_rate_limit_retry_secs(std::string_view message);

}  // namespace tavrel::relay
