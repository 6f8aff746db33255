// The project-context preflight of a turn on a channel: with a grant token derived for exactly
// this channel, open a session with the local Keelbrook broker (which verifies the conversation's
// project scope), and ask it for a brief of the project evidence that fits the batch. The outcome
// decides the turn's project section: the brief, the fixed "withheld" section (someone in the
// conversation may lack access), the fixed "unavailable" section (any failure), or nothing when
// neither scope nor task changed since the conversation was last grounded.
//
// Contract:
// - The broker is reached only through `keelbrook::exchange_broker_request`: one connection, one
//   request line and one answer line per exchange, each exchange under `exchange_limit`. The
//   caller bounds the whole preflight (dropping the operation abandons an exchange in flight).
// - At most two sessions per preflight: a brief refused with a reopen code on the first session
//   opens a second one; whatever goes wrong on the second is final.
// - Failures are texts for the caller's logs; none of them is shown to the agent. Nothing here
//   logs, keeps state between calls, or shares anything but the read-only process grant.
// - Tokens (the scoped grant token and the session token) stay in wiping strings.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/expected.hpp"
#include "base/secret.hpp"
#include "base/uuid.hpp"
#include "keelbrook_preflight/task.hpp"
#include "keelbrook_protocol/broker.hpp"
#include "keelbrook_protocol/scope.hpp"
#include "pool/agents/process_grant.hpp"
#include "queue/batch.hpp"
#include "runtime/poll.hpp"

namespace tavrel::keelbrook_preflight {

inline constexpr std::string_view kMissingSessionIdText =
    "the broker omitted the scoped session id";
inline constexpr std::string_view kMissingSessionTokenText =
    "the broker omitted the scoped session token";
inline constexpr std::string_view kMissingSessionScopeText =
    "the broker omitted the scoped project context";
inline constexpr std::string_view kMissingGroundedScopeText =
    "the broker omitted the grounded project scope";

// Broker codes that refuse project context for this conversation's audience.
inline constexpr std::string_view kAudienceRestrictedCode = "context_audience_restricted";
inline constexpr std::string_view kAudienceUnverifiedCode = "context_audience_unverified";

struct PreflightOptions {
  // The limit of each broker exchange.
  std::chrono::steady_clock::duration exchange_limit = keelbrook::kSessionBrokerRequestLimit;
};

// The verified scope, with this turn's focus digest, equals the remembered one: no brief.
struct Unchanged {
  friend bool operator==(const Unchanged&, const Unchanged&) = default;
};
// The brief text and the scope it was grounded in.
struct Grounded {
  std::string brief;
  keelbrook::ContextScope scope;
  friend bool operator==(const Grounded&, const Grounded&) = default;
};
// The broker refused project context for this conversation's audience.
struct Withheld {
  friend bool operator==(const Withheld&, const Withheld&) = default;
};
using RouteGrounding = std::variant<Unchanged, Grounded, Withheld>;

// A broker session, valid for one preflight.
struct BrokerSession {
  base::Uuid session_id;
  base::SecretString token;
  keelbrook::ContextScope scope;  // as the broker verified it
};
using OpenedSession = std::variant<BrokerSession, Withheld>;

// Runs the preflight for one turn. `channel_type` is absent when unknown (the grant is then
// derived without it); `remembered` is the scope the channel's agent session runs in, if any.
runtime::awaitable<expected<RouteGrounding, std::string>> ground_route(
    std::shared_ptr<const pool::KeelbrookProcessGrant> grant, base::Uuid channel,
    std::optional<std::string> channel_type, std::string task,
    std::optional<keelbrook::ContextScope> remembered, std::optional<queue::FlushBatch> batch,
    PreflightOptions options = {});

// "open_session" with the channel's scoped grant token: the session, `Withheld` on an audience
// code, or a failure text (the exchange's, the broker's message, or a missing answer field).
runtime::awaitable<expected<OpenedSession, std::string>> open_session(
    std::string broker_endpoint, base::Uuid grant_id, base::SecretString scoped_token,
    std::string channel_id, std::optional<std::string> channel_type,
    std::chrono::steady_clock::duration limit);

// "brief" under the session: the broker's answer as it came (a refusal is an answer).
runtime::awaitable<keelbrook::BrokerResult> request_brief(
    std::string broker_endpoint, base::Uuid session_id, base::SecretString session_token,
    std::string task, std::vector<ScopeRef> refs, std::chrono::steady_clock::duration limit);

// The fixed sections of a turn without a brief.
std::string_view unavailable_prompt_section();
std::string_view audience_restricted_prompt_section();

}  // namespace tavrel::keelbrook_preflight
