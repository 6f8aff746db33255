/*
 * Builds the unsigned NIP-98 event with its kind and the u, method and nonce tags, plus an
 * optional payload hash tag. Once the event is signed, authorization_header_value turns its JSON
 * into a header value.
 */
#include "nostr/nip98.hpp"

#include "base/base64.hpp"
#include "base/hex.hpp"
#include "nostr/hash.hpp"

namespace tavrel::nostr::nip98 {

EventTemplate http_auth_template(std::string_view url, std::string_view method,
                                 std::string_view nonce,
                                 std::optional<std::span<const std::uint8_t>> body) {
  EventTemplate out;
  out.kind = kHttpAuthKind;
  out.tags.push_back(Tag{"u", std::string(url)});
  out.tags.push_back(Tag{"method", std::string(method)});
  out.tags.push_back(Tag{"nonce", std::string(nonce)});
  // An empty body still adds a tag holding the hash of zero bytes; only nullopt omits it.
  if (body) out.tags.push_back(Tag{"payload", base::to_hex(sha256(*body))});
  return out;
}

std::string authorization_header_value(const Event& signed_event) {
  return "Nostr " + base::base64_encode(signed_event.as_json());
}

}  // namespace tavrel::nostr::nip98
