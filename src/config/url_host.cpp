/*
 * Narrows the general URL reader's result: each function calls parse_url, passes its error text
 * through unchanged, and moves the wanted fields of the parsed Url into a smaller struct.
 */
#include "config/url_host.hpp"

#include <utility>

#include "config/url.hpp"

namespace tavrel::config {

expected<UrlHost, std::string> parse_url_host(std::string_view text) {
  auto url = parse_url(text);
  if (!url) return unexpected(std::move(url.error()));
  UrlHost result;
  result.scheme = std::move(url->scheme);
  // An empty host string is reported as no host, just like an absent one.
  if (url->host && !url->host->empty()) result.host = std::move(*url->host);
  return result;
}

expected<SpecialUrl, std::string> parse_special_url(std::string_view text) {
  auto url = parse_url(text);
  if (!url) return unexpected(std::move(url.error()));
  if (!url->special() || url->scheme == "file") {
    return unexpected(std::string("not a network URL"));
  }
  SpecialUrl result;
  result.path = url->path();
  result.scheme = std::move(url->scheme);
  result.username = std::move(url->username);
  result.password = std::move(url->password);
  // Dereferenced without a check because parse_url requires a non-empty host for every special
  // scheme except file, and file was refused above.
  result.host = std::move(*url->host);
  result.port = url->port;
  result.query = std::move(url->query);
  result.fragment = std::move(url->fragment);
  return result;
}

}  // namespace tavrel::config
