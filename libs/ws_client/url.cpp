#include "ws_client/url.hpp"

#include <cctype>
#include <charconv>

#include "base/ascii.hpp"

namespace tavrel::ws_client {
namespace {

bool is_scheme_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '+' || c == '-' || c == '.';
}

}  // namespace

expected<WsTarget, Error> parse_ws_url(std::string_view url) {
  const auto colon = url.find(':');
  if (colon == 0 || colon == std::string_view::npos ||
      std::isalpha(static_cast<unsigned char>(url[0])) == 0) {
    return unexpected(Error::url("not an absolute URL"));
  }
  const std::string_view scheme = url.substr(0, colon);
  for (char c : scheme) {
    if (!is_scheme_char(c)) return unexpected(Error::url("not an absolute URL"));
  }
  std::string_view rest = url.substr(colon + 1);
  if (!rest.starts_with("//")) return unexpected(Error::url(std::string(kMissingHostText)));
  rest.remove_prefix(2);

  const auto authority_end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, authority_end);
  std::string_view after = authority_end == std::string_view::npos ? std::string_view{}
                                                                   : rest.substr(authority_end);
  // Everything up to the last '@' is dropped, so "u@h:8443" becomes "h:8443" for both the host and
  // the Host header.
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }

  WsTarget target;
  std::string_view host;
  std::string_view port_text;
  bool has_port = false;
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return unexpected(Error::url("invalid IPv6 literal"));
    // Example: "[::1]:9" gives host "::1" and tail ":9".
    host = authority.substr(1, close - 1);
    std::string_view tail = authority.substr(close + 1);
    if (!tail.empty()) {
      if (tail[0] != ':') return unexpected(Error::url("invalid authority"));
      port_text = tail.substr(1);
      has_port = true;
    }
  } else {
    // Without brackets the first colon splits, so "a:b:c" leaves port text "b:c", which fails the
    // full-length check below.
    const auto port_colon = authority.find(':');
    host = authority.substr(0, port_colon);
    if (port_colon != std::string_view::npos) {
      port_text = authority.substr(port_colon + 1);
      has_port = true;
    }
  }
  if (host.empty()) return unexpected(Error::url(std::string(kMissingHostText)));
  if (has_port && port_text.empty()) has_port = false;  // "host:" names no port

  const bool wss = base::equal_ignoring_ascii_case(scheme, "wss");
  if (!wss && !base::equal_ignoring_ascii_case(scheme, "ws")) {
    return unexpected(Error::url(std::string(kUnsupportedSchemeText)));
  }
  target.tls = wss;
  if (has_port) {
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(),
                                           value);
    // The whole text must parse and the value must be at most 65535: "70000" and "80x" are
    // refused, while "08080" gives 8080.
    if (ec != std::errc{} || end != port_text.data() + port_text.size() || value > 65535 ||
        port_text[0] == '+' || port_text[0] == '-') {
      return unexpected(Error::url("invalid port number"));
    }
    target.port = static_cast<std::uint16_t>(value);
  } else {
    target.port = wss ? kDefaultWssPort : kDefaultWsPort;
  }
  target.host = std::string(host);
  // The Host header keeps the brackets and any explicit port, for example "[::1]:9". A bare
  // trailing colon is removed, as in "h:" becoming "h".
  target.host_header = std::string(authority);
  if (target.host_header.ends_with(':')) target.host_header.pop_back();

  const auto fragment = after.find('#');
  after = after.substr(0, fragment);
  if (after.empty()) {
    target.request_target = "/";
  } else if (after[0] == '?') {
    // A query without a path gets the root path: "?q" becomes "/?q".
    target.request_target = "/" + std::string(after);
  } else {
    target.request_target = std::string(after);
  }
  return target;
}

}  // namespace tavrel::ws_client
