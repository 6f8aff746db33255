// Reading a websocket URL ("ws://host:port/path?query", "wss://...") into what opening the
// connection needs: whether TLS is used, the host to resolve, the port, and the Host header and
// request target of the upgrade request.
//
// The URL is read by RFC 3986's generic syntax: scheme ":" "//" authority path [? query] [# frag].
// The scheme is compared without regard to case (RFC 3986 section 3.1). Without an explicit port,
// "wss" means 443 and "ws" 80; every other scheme is refused here, with or without a port, since
// only those two can carry a websocket. User information in the authority is dropped, the
// square brackets around an IPv6 literal are removed from the host (they stay in the Host
// header), and the fragment is never sent.
//
// Pure; never throws. Failures are `Error`s of kind kUrl.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/expected.hpp"
#include "ws_client/error.hpp"

namespace tavrel::ws_client {

inline constexpr std::uint16_t kDefaultWssPort = 443;
inline constexpr std::uint16_t kDefaultWsPort = 80;

// Detail texts of the URL errors.
inline constexpr std::string_view kMissingHostText = "no host name in the URL";
inline constexpr std::string_view kUnsupportedSchemeText = "unsupported URL scheme";

struct WsTarget {
  bool tls = false;          // "wss"
  std::string host;          // without brackets: "relay.example", "127.0.0.1", "::1"
  std::uint16_t port = 0;    // explicit, or the scheme's default
  std::string host_header;   // the authority as written, without user information
  std::string request_target;  // path and query; "/" when the URL has neither
};

expected<WsTarget, Error> parse_ws_url(std::string_view url);

}  // namespace tavrel::ws_client
