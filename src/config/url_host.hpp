// The host of an absolute URL, read as the WHATWG URL Standard reads it.
//
// This is not a general URL library: it follows the Standard's basic URL parser without a base
// far enough to decide whether a text is an absolute URL and what its host is. Special schemes
// (http, https, ws, wss, ftp, file) take an authority even without "//" ("ws:foo" has host
// "foo"), ignore backslashes like slashes, need a non-empty host (file excepted), and have their
// host read as a domain (percent-decoded, mapped with UTS #46, forbidden characters refused) or
// as an IPv4 or IPv6 address. Other schemes have a host only after "//" and keep it opaque.
// Pure; never throws.
#pragma once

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

}  // namespace tavrel::config
