// The ACP handshake and the agent's own login, as values: the fixed "initialize" parameters, and
// the check of the sign-in page an agent asks the user to open during "authenticate" (a URL-mode
// elicitation). The conversation itself is `AcpClient::initialize` and
// `AcpClient::authenticate_with_url_elicitation`.
//
// A sign-in URL comes from the agent and is shown to a person, so it must pass a strict policy:
// HTTPS with a host, no user name or password, at most 4096 bytes, no fragment, and no query
// parameter that carries a credential (a token, a secret, a user or device code). Pure
// functions; they never log or throw.
#pragma once

#include <cstddef>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "acp/error.hpp"
#include "base/expected.hpp"

namespace tavrel::acp {

// Longest sign-in URL accepted, in bytes as the agent wrote it.
inline constexpr std::size_t kMaxElicitationUrlBytes = 4096;
// Longest elicitation message kept, in characters.
inline constexpr std::size_t kMaxElicitationMessageChars = 512;

// The "initialize" parameters: the client's capabilities (Goose's custom notifications, terminal
// login, URL elicitation), its name "tavrel-acp" and version "0.1.0", protocol version 2.
nlohmann::json build_initialize_params();

// A checked URL elicitation: the sign-in URL (normalised) and its optional message.
struct UrlElicitation {
  std::string url;
  std::optional<std::string> message;
};

// Checks one "elicitation/create" request. Fails with the protocol errors "URL elicitation params
// are missing", "only URL-mode elicitation is supported during authentication", "URL
// elicitation is missing its URL", "URL elicitation URL is invalid" and "URL elicitation URL did
// not pass the HTTPS safety policy".
expected<UrlElicitation, AcpError> parse_url_elicitation(const nlohmann::json& request);

// Shows a sign-in URL, with the user code when the agent gave one; reports success or the error
// that ends the login.
using LoginPresenter = std::function<expected<void, AcpError>(
    const std::string& url, const std::optional<std::string>& user_code)>;

}  // namespace tavrel::acp
