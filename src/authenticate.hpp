// What the one-shot login subcommands make of an agent's handshake and login: the agent's login
// methods, the user code shown beside a sign-in URL, and the login progress lines written on
// standard output.
//
// A progress line is one compact JSON object ({"type": "authorizationRequired", "url", "userCode"
// only when there is a code} or {"type": "progress", "message"}) written, with its newline and a
// flush, while the output stream is locked, so it is never interleaved with other output written
// through the same stream. Without JSON events the sign-in URL is shown as the plain lines
// "Open <url>" and "Enter code <code>".
#pragma once

#include <cstdio>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "acp/error.hpp"
#include "acp/handshake.hpp"
#include "base/expected.hpp"

namespace tavrel {

// Shortest and longest user code, in bytes.
inline constexpr std::size_t kMinUserCodeBytes = 4;
inline constexpr std::size_t kMaxUserCodeBytes = 64;

// The elements of the handshake result's "authMethods" (none when it is missing or not a list).
std::vector<nlohmann::json> extract_auth_methods(const nlohmann::json& initialize_result);

// The user code in an elicitation message: the first word after the last "enter this code:"
// (else the last "enter code:"), in any letter case, trimmed of everything but ASCII letters,
// digits and "-" at both ends; it must then be 4 to 64 of those characters.
std::optional<std::string> bounded_user_code(const std::optional<std::string>& message);

struct AuthorizationRequired {
  std::string url;
  std::optional<std::string> user_code;
};
struct LoginProgress {
  std::string message;
};
using AuthenticateEvent = std::variant<AuthorizationRequired, LoginProgress>;

// Writes one login progress line. Fails with the protocol error "could not encode
// authentication event" when the object cannot be written, or `Io` when the newline or the flush
// fails.
expected<void, acp::AcpError> emit_authenticate_event(const AuthenticateEvent& event,
                                                      std::FILE* out = stdout);

// The "authenticate" subcommand's way of showing a sign-in URL: a progress line with JSON events,
// otherwise "Open {url}\n" and, with a code, "Enter code {code}\n", then a flush.
acp::LoginPresenter authenticate_presenter(bool json_events, std::FILE* out = stdout);

}  // namespace tavrel
