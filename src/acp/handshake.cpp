/*
 * Builds the constant ACP "initialize" parameters and validates the sign-in URL an agent sends in
 * a URL-mode elicitation. `parse_url_elicitation` finds the URL, either in params or in a nested
 * "request" object, and hands it to `checked_sign_in_url`. That function checks scheme and host
 * with one parser, splits the URL with a second, applies the policy checks and rebuilds the text
 * through `serialize` and `encode_query`. Query parameters are tested for credentials by
 * `reduced_name` and `carries_credential`.
 */
#include "acp/handshake.hpp"

#include <array>
#include <cstdio>

#include "base/ascii.hpp"
#include "base/hex.hpp"
#include "base/utf8.hpp"
#include "config/url.hpp"
#include "config/url_host.hpp"

namespace tavrel::acp {

namespace {

using nlohmann::json;

// Query parameter names (reduced to lower-case ASCII letters and digits) that carry a credential
// whatever their value.
constexpr std::array<std::string_view, 8> kCredentialParameters = {
    "token",      "secret",      "idtoken",      "usercode",
    "devicecode", "accesstoken", "refreshtoken", "clientsecret"};

// Every policy refusal shares this one message, whichever check failed.
AcpError policy_failure() {
  return AcpError::protocol("URL elicitation URL did not pass the HTTPS safety policy");
}

// Lower-cases ASCII and keeps only letters and digits: "Access-Token" becomes "accesstoken".
std::string reduced_name(std::string_view name) {
  std::string out;
  for (char c : name) {
    const char lower = base::ascii_lower(c);
    if ((lower >= 'a' && lower <= 'z') || (lower >= '0' && lower <= '9')) out += lower;
  }
  return out;
}

// A name must equal a listed name after reduction, not merely contain it, so "token_type"
// ("tokentype") passes. A "code" parameter is refused unless its value is "true" or "false" in any
// ASCII case: "code=abc123" fails, "code=TRUE" passes.
bool carries_credential(std::string_view name, std::string_view value) {
  const std::string reduced = reduced_name(name);
  for (auto credential : kCredentialParameters) {
    if (reduced == credential) return true;
  }
  if (reduced == "code") {
    const std::string lower = base::ascii_lowercase(value);
    return lower != "true" && lower != "false";
  }
  return false;
}

bool query_carries_credential(std::string_view query) {
  // One credential-carrying pair among those the form-urlencoded parser yields refuses the whole
  // URL.
  for (const auto& [name, value] : config::form_urlencoded_parse(query)) {
    if (carries_credential(name, value)) return true;
  }
  return false;
}

// The query as a URL serialises it: C0 controls, blank, quote, "#", "<", ">", apostrophe and
// every byte above "~" percent-encoded.
std::string encode_query(std::string_view query) {
  std::string out;
  for (char c : query) {
    const auto b = static_cast<unsigned char>(c);
    // Bytes below 0x21 or above 0x7e are escaped in upper-case hex: a blank becomes "%20", and
    // each byte of a multi-byte character is escaped separately, e.g. C3 A9 becomes "%C3%A9".
    if (b < 0x21 || b > 0x7e || c == '"' || c == '#' || c == '<' || c == '>' || c == '\'') {
      char escaped[4];
      // Four bytes hold "%XX" and the terminating zero.
      std::snprintf(escaped, sizeof escaped, "%%%02X", b);
      out += escaped;
    } else {
      out += c;
    }
  }
  return out;
}

// Rebuilds the URL from its parsed parts, re-encoding only the query. The policy lets through only
// an empty fragment, which is written as a bare "#".
std::string serialize(const config::SpecialUrl& url) {
  std::string out = url.scheme + "://" + url.host;
  if (url.port) out += ":" + std::to_string(*url.port);
  out += url.path;
  if (url.query) out += "?" + encode_query(*url.query);
  if (url.fragment) out += "#" + *url.fragment;
  return out;
}

// The sign-in URL when it is absolute and passes the policy, normalised.
expected<std::string, AcpError> checked_sign_in_url(std::string_view text) {
  // A text that fails either parser is "invalid"; an absolute URL that is not HTTPS or has no host
  // fails the policy instead.
  auto absolute = config::parse_url_host(text);
  if (!absolute) return unexpected(AcpError::protocol("URL elicitation URL is invalid"));
  if (absolute->scheme != "https" || !absolute->host) return unexpected(policy_failure());
  auto url = config::parse_special_url(text);
  if (!url) return unexpected(AcpError::protocol("URL elicitation URL is invalid"));
  // The 4096-byte limit applies to the text as received, not to the normalised form.
  if (!url->username.empty() || !url->password.empty() || text.size() > kMaxElicitationUrlBytes ||
      (url->fragment && !url->fragment->empty()) ||
      (url->query && query_carries_credential(*url->query))) {
    return unexpected(policy_failure());
  }
  return serialize(*url);
}

}  // namespace

// The result depends on no input: constant capabilities, client name, version and protocol version
// 2.
json build_initialize_params() {
  json capabilities = {
      {"_meta", {{"goose", {{"customNotifications", true}}}, {"terminal-auth", true}}},
      {"auth", {{"terminal", true}}},
      {"elicitation", {{"url", json::object()}}}};
  return json{{"clientCapabilities", std::move(capabilities)},
              {"clientInfo", {{"name", "tavrel-acp"}, {"version", "0.1.0"}}},
              {"protocolVersion", 2}};
}

expected<UrlElicitation, AcpError> parse_url_elicitation(const json& request) {
  // `find` runs only on an object; for any other request the end iterator stands for missing
  // params.
  const auto params = request.is_object() ? request.find("params") : request.end();
  if (!request.is_object() || params == request.end() || !params->is_object()) {
    return unexpected(AcpError::protocol("URL elicitation params are missing"));
  }
  const auto mode = params->find("mode");
  if (mode == params->end() || !mode->is_string() || mode->get_ref<const std::string&>() != "url") {
    return unexpected(
        AcpError::protocol("only URL-mode elicitation is supported during authentication"));
  }
  const json* source = &*params;
  // When params holds a "request" object, URL and message are read only from it, with no fallback
  // to params.
  if (auto nested = params->find("request"); nested != params->end() && nested->is_object()) {
    source = &*nested;
  }
  const auto url_text = source->find("url");
  if (url_text == source->end() || !url_text->is_string()) {
    return unexpected(AcpError::protocol("URL elicitation is missing its URL"));
  }
  auto url = checked_sign_in_url(url_text->get_ref<const std::string&>());
  if (!url) return unexpected(std::move(url).error());

  UrlElicitation elicitation{std::move(*url), std::nullopt};
  // The message is cut to 512 characters; a non-string or empty message is left out.
  if (auto message = source->find("message"); message != source->end() && message->is_string()) {
    const std::string_view cut = base::truncate_utf8_chars(message->get_ref<const std::string&>(),
                                                           kMaxElicitationMessageChars);
    if (!cut.empty()) elicitation.message = std::string(cut);
  }
  return elicitation;
}

}  // namespace tavrel::acp
