/*
 * Implements the plain HTTP values declared in http.hpp: header lookup on a response, the reason
 * phrase and status text for a code, and splitting an absolute http or https URL into the parts a
 * request needs. `parse_url` works left to right: the scheme, a visible-ASCII check on the rest,
 * the split between authority and target, then either a bracketed IPv6 host or a name or IPv4
 * host, an optional port, and finally the target and the Host value built from those results. Each
 * rejection is returned as a short message through `unexpected`.
 */
#include "http/http.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <utility>

#include "base/ascii.hpp"

namespace tavrel::http {
namespace {

// Visible ASCII only: no space, no control character, no byte above 0x7e.
bool visible_ascii(std::string_view text) {
  // Bytes are compared as unsigned, so UTF-8 bytes (0x80 and up) fail along with space (0x20),
  // control characters and DEL (0x7f).
  return std::all_of(text.begin(), text.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u > 0x20 && u < 0x7f;
  });
}

// Allows letters, digits, '-', '.' and '_'. IPv4 literals pass because they are only digits and
// dots, and a port's colon never gets here because the host is cut before it.
bool host_name_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_';
}

}  // namespace

std::string Response::status_text() const { return http::status_text(status); }

// A linear scan that returns the first match, so when a name repeats, later values are not seen.
// The pointer is valid only while `headers` is unchanged.
const std::string* Response::header(std::string_view name) const {
  for (const Header& h : headers) {
    if (base::equal_ignoring_ascii_case(h.name, name)) return &h.value;
  }
  return nullptr;
}

// The standard reason phrases of HTTP/1.1 and its extensions.
constexpr std::pair<unsigned, std::string_view> kReasonPhrases[] = {
    {100, "Continue"},
    {101, "Switching Protocols"},
    {102, "Processing"},
    {103, "Early Hints"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non-Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {207, "Multi-Status"},
    {208, "Already Reported"},
    {226, "IM Used"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Payload Too Large"},
    {414, "URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {418, "I'm a teapot"},
    {421, "Misdirected Request"},
    {422, "Unprocessable Entity"},
    {423, "Locked"},
    {424, "Failed Dependency"},
    {425, "Too Early"},
    {426, "Upgrade Required"},
    {428, "Precondition Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {506, "Variant Also Negotiates"},
    {507, "Insufficient Storage"},
    {508, "Loop Detected"},
    {510, "Not Extended"},
    {511, "Network Authentication Required"},
};

// A linear search of the table. A code not in it, such as 299, gives nothing.
std::optional<std::string_view> reason_phrase(unsigned status) {
  for (const auto& [code, phrase] : kReasonPhrases) {
    if (code == status) return phrase;
  }
  return std::nullopt;
}

std::string status_text(unsigned status) {
  auto reason = reason_phrase(status);
  return std::to_string(status) + " " +
         std::string(reason ? *reason : std::string_view("<unknown status code>"));
}

expected<Url, std::string> parse_url(std::string_view text) {
  Url url;
  // Only the first "://" counts. Text without it is refused before anything else is read.
  const std::size_t scheme_end = text.find("://");
  if (scheme_end == std::string_view::npos) return unexpected(std::string("invalid URL"));
  const std::string scheme = base::ascii_lowercase(text.substr(0, scheme_end));
  if (scheme == "https") {
    url.tls = true;
  } else if (scheme != "http") {
    return unexpected(std::string("unsupported URL scheme"));
  }
  std::string_view rest = text.substr(scheme_end + 3);
  // The check covers the whole remainder, so a space in the path, query or fragment is refused as
  // well, not only one in the host.
  if (!visible_ascii(rest)) return unexpected(std::string("invalid character in URL"));

  // The authority ends at the first '/', '?' or '#'. When none is present the whole remainder is
  // the authority, and the target later becomes "/".
  const std::size_t authority_end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, authority_end);
  std::string_view path_and_more =
      authority_end == std::string_view::npos ? std::string_view() : rest.substr(authority_end);
  // Any '@' in the authority is refused, so "user@host" is never read as a host.
  if (authority.find('@') != std::string_view::npos) {
    return unexpected(std::string("URL with user information is not supported"));
  }

  std::string_view port_text;
  // For "[::1]:8080" the host becomes "::1" and is checked by inet_pton, and "8080" is kept as the
  // port text. Anything after ']' that does not start with ':' is refused.
  if (authority.starts_with('[')) {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return unexpected(std::string("invalid IPv6 host"));
    url.host = base::ascii_lowercase(authority.substr(1, close - 1));
    in6_addr addr{};
    if (inet_pton(AF_INET6, url.host.c_str(), &addr) != 1) {
      return unexpected(std::string("invalid IPv6 host"));
    }
    url.host_is_ip = true;
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return unexpected(std::string("invalid host"));
      port_text = after.substr(1);
    }
  } else {
    // Only the first colon splits host from port, so "a:1:2" leaves the port text "1:2", which the
    // digit check below rejects.
    const std::size_t colon = authority.find(':');
    url.host = base::ascii_lowercase(authority.substr(0, colon));
    if (colon != std::string_view::npos) port_text = authority.substr(colon + 1);
    if (url.host.empty()) return unexpected(std::string("empty host"));
    if (!std::all_of(url.host.begin(), url.host.end(), host_name_char)) {
      return unexpected(std::string("invalid host"));
    }
    in_addr addr{};
    // Only a dotted-quad IPv4 literal sets host_is_ip on this branch; a name leaves it false.
    url.host_is_ip = inet_pton(AF_INET, url.host.c_str(), &addr) == 1;
  }

  const std::uint16_t default_port = url.tls ? 443 : 80;
  url.port = default_port;
  // An empty port text, as in "host:", keeps the scheme's default port.
  if (!port_text.empty()) {
    // Allowing at most five digits keeps stoul far from overflow. Leading zeros pass, so "00080"
    // gives 80.
    if (port_text.size() > 5 || !std::all_of(port_text.begin(), port_text.end(),
                                             [](char c) { return c >= '0' && c <= '9'; })) {
      return unexpected(std::string("invalid port number"));
    }
    const unsigned long port = std::stoul(std::string(port_text));
    if (port == 0 || port > 65535) return unexpected(std::string("invalid port number"));
    url.port = static_cast<std::uint16_t>(port);
  }

  std::string_view target = path_and_more.substr(0, path_and_more.find('#'));
  url.target = target.starts_with('/') ? std::string(target) : "/" + std::string(target);
  url.host_header =
      url.host_is_ip && url.host.find(':') != std::string::npos ? "[" + url.host + "]" : url.host;
  if (url.port != default_port) url.host_header += ":" + std::to_string(url.port);
  return url;
}

}  // namespace tavrel::http
