// Absolute URLs read, changed and written as the WHATWG URL Standard does: the project's one URL
// reader. `parse_url` is the Standard's basic URL parser without a base URL (so a relative
// reference does not parse); `serialize_url` is its URL serialiser. Query texts can be read and
// written as application/x-www-form-urlencoded pairs, as `URLSearchParams` does.
//
// Special schemes (http, https, ws, wss, ftp, file) take an authority even without "//"
// ("ws:foo" has host "foo"), read backslashes as slashes, need a non-empty host (file excepted)
// and read their host as a domain (percent-decoded, mapped with UTS #46, forbidden characters
// refused) or as an IPv4 or IPv6 address. Other schemes have a host only after "//" and keep it
// opaque; without one their path may be opaque ("mailto:x@y").
//
// Input that is not valid UTF-8 is read with each bad sequence as U+FFFD. Pure; never throws.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/expected.hpp"

namespace tavrel::config {

struct Url {
  std::string scheme;                // lower case, without ":"
  std::string username;              // percent-encoded as serialised; empty when none
  std::string password;              // percent-encoded as serialised; empty when none
  std::optional<std::string> host;   // serialised host ("" is an empty host); none when absent
  std::optional<std::uint16_t> port; // none when absent, empty or the scheme's default
  bool opaque_path = false;          // the path is `opaque`, not `segments`
  std::string opaque;                // the opaque path ("x@y" of "mailto:x@y")
  std::vector<std::string> segments; // path segments, percent-encoded, dot segments resolved
  std::optional<std::string> query;     // percent-encoded, without "?"
  std::optional<std::string> fragment;  // percent-encoded, without "#"

  bool special() const;
  // The serialised path: the opaque path, or "/" before every segment.
  std::string path() const;
};

// `text` read as an absolute URL, or the reason it does not parse ("relative URL without a
// base", "empty host", "invalid port number", "invalid IPv6 address", ...).
expected<Url, std::string> parse_url(std::string_view text);

// The URL's text ("href").
std::string serialize_url(const Url& url);

// The name-value pairs of a form-urlencoded text: split at "&", empty pieces skipped, "+" read as
// a blank, percent escapes decoded, invalid UTF-8 replaced by U+FFFD.
std::vector<std::pair<std::string, std::string>> form_urlencoded_parse(std::string_view text);

// The pairs written form-urlencoded: "name=value" joined by "&", blanks as "+", every byte but
// ASCII letters, digits and "*-._" percent-encoded.
std::string form_urlencoded_serialize(const std::vector<std::pair<std::string, std::string>>& pairs);

// The serialised host of `input` (the part of an authority between user info and port), read as
// a special scheme's host when `special`, as an opaque host otherwise; or why it is not a host.
expected<std::string, std::string> parse_host(std::string_view input, bool special);

}  // namespace tavrel::config
