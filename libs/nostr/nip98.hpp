// NIP-98 HTTP authorization: the kind 27235 event that proves which key sends an HTTP request,
// and the "Authorization" header value that carries it.
//
// The relay's HTTP client builds a fresh event per attempt: tags "u" (full URL), "method",
// "nonce" (a fresh UUID text supplied by the caller), then "payload" (lower-case hex SHA-256 of
// the exact body bytes) whenever a body is given, an empty body included. Pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "nostr/event.hpp"

namespace tavrel::nostr::nip98 {

inline constexpr std::uint16_t kHttpAuthKind = 27235;

// The unsigned event (empty content, no creation time: signing stamps the current time).
EventTemplate http_auth_template(std::string_view url, std::string_view method,
                                 std::string_view nonce,
                                 std::optional<std::span<const std::uint8_t>> body);

// "Nostr " followed by the standard base64 (with padding) of the event's compact JSON.
std::string authorization_header_value(const Event& signed_event);

}  // namespace tavrel::nostr::nip98
