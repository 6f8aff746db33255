// Managed Orv grants: the short-lived credential that the local Keelbrook broker issues for one
// channel session of the platform's own agent when the harness runs agents for a managed
// provider, its expiry, and when a channel's managed session may still be reused.
//
// The grant request asks the broker twice over its Unix socket, one after the other: an
// "open_session" with a token derived from the process grant (never the process grant's secret
// itself), then an "orv_grant" under the session that answer opened. Each exchange is bounded
// (95 seconds). The grant that comes back is checked against the session id drawn for it and the
// expected audience before anyone sees it. Every failure is an `AcpError` value with a fixed
// text; nothing here logs, and no token leaves this unit except inside the returned grant, whose
// token is wiped when the grant goes.

#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "acp/error.hpp"
#include "base/expected.hpp"
#include "base/time_text.hpp"
#include "base/uuid.hpp"
#include "keelbrook_protocol/broker.hpp"
#include "keelbrook_protocol/grant.hpp"
#include "pool/agents/process_grant.hpp"
#include "runtime/runtime.hpp"

namespace tavrel::pool {

// The reported name of the platform's own agent, the only agent that takes managed grants.
inline constexpr std::string_view kPlatformAgentName = "tavrel-agent";
// The audience every Orv grant for this harness must name.
inline constexpr std::string_view kOrvGrantAudience = "orv-tavrel-v1";
// A managed session is reused only while its grant outlives now by more than this.
inline constexpr auto kOrvGrantReuseMargin = std::chrono::seconds(285);

// The fixed texts of the grant checks.
namespace orv_text {
inline constexpr std::string_view kNotPlatformAgent =
    "orv_invalid_runtime: managed Orv requires tavrel-agent";
inline constexpr std::string_view kNoRoute =
    "orv_scope_mismatch: managed Orv requires a channel route";
inline constexpr std::string_view kNoProcessGrant =
    "orv_auth_required: native Keelbrook broker grant is unavailable";
inline constexpr std::string_view kInvalidGrant =
    "orv_invalid_response: native broker returned invalid grant metadata";
inline constexpr std::string_view kMismatchedGrant =
    "orv_scope_mismatch: native broker returned mismatched grant metadata";
inline constexpr std::string_view kInvalidExpiry = "orv_invalid_response: invalid grant expiry";
}  // namespace orv_text

// What the grant request needs to know of the session being created.
struct OrvGrantRequest {
  std::string agent_name;                   // the agent's reported name, lower-cased
  std::optional<base::Uuid> route;          // the turn's channel; none for a heartbeat
  std::optional<std::string> channel_type;  // when known
  std::shared_ptr<const KeelbrookProcessGrant> process_grant;  // none when not configured
  std::chrono::steady_clock::duration exchange_limit = keelbrook::kSessionBrokerRequestLimit;
};

// Checks the preconditions, opens a broker session and asks it for a grant naming a fresh Orv
// session id; returns the checked grant. Failures: `Protocol` with the texts above, the
// exchange's error text or "the broker omitted the scoped {}"; `BrokerError` with the broker's
// code and message for a refusal (a refusal without a code is `Protocol` with the message).
runtime::awaitable<expected<keelbrook::OrvGrant, acp::AcpError>> request_orv_grant(
    OrvGrantRequest request);

// The grant's expiry in UTC, from its RFC 3339 "expiresAt"; `Protocol` "orv_invalid_response:
// invalid grant expiry" when that is not an RFC 3339 time.
expected<base::SystemTime, acp::AcpError> orv_grant_expiry(const keelbrook::OrvGrant& grant);

// Whether a channel's managed session may be reused: its recorded expiry is strictly later than
// `now` plus 285 seconds. A session without a recorded expiry counts as expiring.
bool orv_grant_usable(std::optional<base::SystemTime> expiry, base::SystemTime now);

}  // namespace tavrel::pool
