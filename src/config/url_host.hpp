// Two narrow views of an absolute URL read by the project's URL reader (config/url.hpp, the
// WHATWG URL Standard's parser): its scheme and host, and a network URL in full. Pure; never
// throws.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/expected.hpp"

namespace tavrel::config {

struct UrlHost {
  std::string scheme;               // lower case
  std::optional<std::string> host;  // serialised host; none when the URL has none (or an empty one)
};

// The scheme and host of `text` as an absolute URL, or the reason it does not parse
// ("relative URL without a base", "empty host", "invalid port number", ...).
expected<UrlHost, std::string> parse_url_host(std::string_view text);

// An absolute URL of a network scheme (http, https, ws, wss, ftp), read in full.
struct SpecialUrl {
  std::string scheme;    // lower case
  std::string username;  // percent-encoded as serialised; empty when none
  std::string password;  // percent-encoded as serialised; empty when none
  std::string host;      // serialised: a domain in ASCII, a dotted IPv4 address, or "[v6]"
  std::optional<std::uint16_t> port;    // none when absent, empty or the scheme's default
  std::string path;                     // serialised, dot segments resolved; at least "/"
  std::optional<std::string> query;     // percent-encoded as serialised, without "?"
  std::optional<std::string> fragment;  // percent-encoded as serialised, without "#"
};

// Reads `text` as the Standard does for a special scheme other than file: "http://127.1/v1"
// has host "127.0.0.1", "HTTP://h:80/a/../v1" has scheme "http", no port and path "/v1".
// Other schemes fail with "not a network URL".
expected<SpecialUrl, std::string> parse_special_url(std::string_view text);

}  // namespace tavrel::config
