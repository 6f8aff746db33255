/*
 * Obtains a managed Orv grant in two broker exchanges run in order: open_broker_session opens a
 * broker session with a token scoped to the channel, and request_orv_grant then asks under that
 * session for a grant naming a freshly drawn Orv session id. The grant is checked against that id
 * and the expected audience, and the raw token in the broker's answer is wiped once the grant has
 * been read. orv_grant_expiry and orv_grant_usable then decide whether a recorded grant is still
 * long enough lived to reuse.
 */
#include "pool/session/orv_grant.hpp"

#include <utility>

#include "base/secret.hpp"
#include "keelbrook_preflight/ground.hpp"

namespace tavrel::pool {

namespace {

using keelbrook::BrokerAction;
using keelbrook::BrokerRequest;
using keelbrook::BrokerResponse;

acp::AcpError protocol(std::string_view text) { return acp::AcpError::protocol(std::string(text)); }

// The code and message are moved out, so the answer must not be read afterwards.
acp::AcpError refused(BrokerResponse& answer) {
  return acp::AcpError(
      acp::AcpError::BrokerError{std::move(answer.code), std::move(answer.message)});
}

// The broker session the grant is asked under.
struct OpenedSession {
  base::Uuid id;
  base::SecretString token;
};

// The caller must have checked that process_grant is set; it is dereferenced without a check.
runtime::awaitable<expected<OpenedSession, acp::AcpError>> open_broker_session(
    const OrvGrantRequest& request, const base::Uuid& channel) {
  const KeelbrookProcessGrant& grant = *request.process_grant;
  const std::string channel_id = channel.to_string();
  BrokerRequest open = BrokerRequest::make(
      BrokerAction::OpenSession,
      keelbrook::ScopedGrantAuth{.grant_id = grant.grant_id(),
                                 .token = grant.scoped_token(channel_id, request.channel_type),
                                 .channel_id = channel_id,
                                 .channel_type = request.channel_type},
      nullptr);
  keelbrook::BrokerResult answer = co_await keelbrook::exchange_broker_request(
      grant.broker_endpoint(), std::move(open), request.exchange_limit);
  // A transport failure becomes Protocol with the exchange's error text.
  if (!answer) co_return unexpected(acp::AcpError::protocol(std::move(answer).error()));
  if (!answer->ok) {
    // A refusal without a code is treated as a malformed answer rather than a broker refusal.
    if (answer->code.empty()) co_return unexpected(acp::AcpError::protocol(answer->message));
    co_return unexpected(refused(*answer));
  }
  // The session id, the next token and the scope must all be present; the scope is checked only
  // for presence and is not used further.
  if (!answer->session_id)
    co_return unexpected(protocol(keelbrook_preflight::kMissingSessionIdText));
  if (!answer->next_token) {
    co_return unexpected(protocol(keelbrook_preflight::kMissingSessionTokenText));
  }
  if (!answer->scope) co_return unexpected(protocol(keelbrook_preflight::kMissingSessionScopeText));
  co_return OpenedSession{*answer->session_id, std::move(*answer->next_token)};
}

// The answer's copy of the bearer token; the grant read from it keeps its own wiping copy.
void wipe_grant_token(nlohmann::json& data) {
  // Any answer without a string "grantToken" is left untouched.
  if (!data.is_object()) return;
  auto token = data.find("grantToken");
  if (token == data.end() || !token->is_string()) return;
  auto& text = token->get_ref<std::string&>();
  base::secure_wipe(text.data(), text.size());
}

}  // namespace

runtime::awaitable<expected<keelbrook::OrvGrant, acp::AcpError>> request_orv_grant(
    OrvGrantRequest request) {
  // The agent, route and process grant are checked before any broker exchange, so a failed
  // precondition never opens a session.
  if (request.agent_name != kPlatformAgentName) {
    co_return unexpected(protocol(orv_text::kNotPlatformAgent));
  }
  if (!request.route) co_return unexpected(protocol(orv_text::kNoRoute));
  if (!request.process_grant) co_return unexpected(protocol(orv_text::kNoProcessGrant));
  // The id is drawn before asking so the grant can be matched against it below.
  const base::Uuid orv_session = base::Uuid::v4();

  auto session = co_await open_broker_session(request, *request.route);
  if (!session) co_return unexpected(std::move(session).error());

  nlohmann::json params = nlohmann::json::object();
  params["sessionId"] = orv_session.to_string();
  BrokerRequest ask = BrokerRequest::make(
      BrokerAction::OrvGrant,
      keelbrook::SessionAuth{.session_id = session->id, .token = std::move(session->token)},
      std::move(params));
  keelbrook::BrokerResult answer = co_await keelbrook::exchange_broker_request(
      request.process_grant->broker_endpoint(), std::move(ask), request.exchange_limit);
  if (!answer) co_return unexpected(acp::AcpError::protocol(std::move(answer).error()));
  if (!answer->ok) co_return unexpected(refused(*answer));
  auto grant = keelbrook::read_orv_grant(answer->data);
  // The wipe runs after the read and before the result is checked, so the token text is cleared
  // even when the grant turns out invalid.
  wipe_grant_token(answer->data);
  if (!grant) co_return unexpected(protocol(orv_text::kInvalidGrant));
  // Both the audience and the session id must match; a grant for another session is refused even
  // when it parses.
  if (grant->audience != kOrvGrantAudience || grant->session_id != orv_session) {
    co_return unexpected(protocol(orv_text::kMismatchedGrant));
  }
  co_return std::move(*grant);
}

expected<base::SystemTime, acp::AcpError> orv_grant_expiry(const keelbrook::OrvGrant& grant) {
  auto expiry = base::parse_rfc3339(grant.expires_at);
  if (!expiry) return unexpected(protocol(orv_text::kInvalidExpiry));
  return *expiry;
}

bool orv_grant_usable(std::optional<base::SystemTime> expiry, base::SystemTime now) {
  // With the 285-second margin, an expiry 300 seconds ahead is reusable, one exactly 285 seconds
  // ahead is not, and no recorded expiry is never reusable.
  return expiry && *expiry > now + kOrvGrantReuseMargin;
}

}  // namespace tavrel::pool
