/*
 * Runs the grounding preflight in two exchanges. open_session trades the channel-bound grant token
 * for a broker session and its verified scope, and request_brief asks for the brief under that
 * session. ground_route ties them together: it skips the brief when the verified scope plus this
 * turn's focus digest equals the remembered scope, opens a second session once on a reopen code,
 * and renders the brief from the grounded scope. Audience codes at either step become Withheld
 * rather than failures.
 */
#include "keelbrook_preflight/ground.hpp"

#include "keelbrook_preflight/brief.hpp"

namespace tavrel::keelbrook_preflight {
namespace {

using keelbrook::BrokerAction;
using keelbrook::BrokerRequest;
using keelbrook::BrokerResponse;

constexpr std::string_view kUnavailableSection =
    "[Keelbrook Grounding]\nShared project context was unavailable for this turn. Treat this "
    "availability state as internal harness metadata and continue only from context visible in "
    "this conversation and the workspace. Answer the human's current request normally. Do not "
    "mention unavailable grounding unless the human explicitly asks about prior/shared project "
    "context or the missing context makes the requested work impossible. Do not invent project "
    "history or claim Keelbrook was consulted.";
constexpr std::string_view kAudienceRestrictedSection =
    "[Keelbrook Grounding]\nShared project context is deliberately not in use for this turn: "
    "this conversation includes someone who may not have access to it. Answer only from what is "
    "visible in this conversation, its workspace files, and this channel's own history. Do not "
    "restate workspace or project knowledge from your core memory, from your sessions in other "
    "channels, or from earlier turns here, and do not name the project, describe its contents, "
    "or say who lacks access. Treat this as internal harness metadata rather than something to "
    "announce. If the request genuinely cannot be answered without that context, say plainly "
    "that you cannot use shared project context in this conversation and offer to continue "
    "somewhere everyone present has access.";

// Brief refusals that a fresh session may cure (asked again once).
constexpr std::string_view kReopenCodes[] = {"session_expired", "session_denied", "scope_changed",
                                             "grant_revoked"};

// Both audience codes lead to the same Withheld outcome; any other refusal code is either a reopen
// candidate or a plain failure.
bool is_audience_code(std::string_view code) {
  return code == kAudienceRestrictedCode || code == kAudienceUnverifiedCode;
}

bool is_reopen_code(std::string_view code) {
  for (std::string_view c : kReopenCodes) {
    if (code == c) return true;
  }
  return false;
}

}  // namespace

// Both views point at string literals with static storage, so they stay valid for the program's
// lifetime.
std::string_view unavailable_prompt_section() { return kUnavailableSection; }
std::string_view audience_restricted_prompt_section() { return kAudienceRestrictedSection; }

runtime::awaitable<expected<OpenedSession, std::string>> open_session(
    std::string broker_endpoint, base::Uuid grant_id, base::SecretString scoped_token,
    std::string channel_id, std::optional<std::string> channel_type,
    std::chrono::steady_clock::duration limit) {
  // No params are sent: the session is opened from the grant id, the token and the channel alone,
  // and the scope comes back in the answer.
  BrokerRequest request =
      BrokerRequest::make(BrokerAction::OpenSession,
                          keelbrook::ScopedGrantAuth{.grant_id = grant_id,
                                                     .token = std::move(scoped_token),
                                                     .channel_id = std::move(channel_id),
                                                     .channel_type = std::move(channel_type)},
                          nullptr);
  keelbrook::BrokerResult answer = co_await keelbrook::exchange_broker_request(
      std::move(broker_endpoint), std::move(request), limit);
  if (!answer) co_return unexpected(std::move(answer).error());
  BrokerResponse& response = *answer;
  if (!response.ok) {
    // The audience check runs before the generic failure, so such a refusal yields Withheld
    // instead of a text; any other refusal keeps only its message and drops the code.
    if (is_audience_code(response.code)) co_return OpenedSession(Withheld{});
    co_return unexpected(std::move(response.message));
  }
  // All three fields are required, checked in this order; the first one missing decides the
  // failure text.
  if (!response.session_id) co_return unexpected(std::string(kMissingSessionIdText));
  if (!response.next_token) co_return unexpected(std::string(kMissingSessionTokenText));
  if (!response.scope) co_return unexpected(std::string(kMissingSessionScopeText));
  co_return OpenedSession(BrokerSession{*response.session_id, std::move(*response.next_token),
                                        std::move(*response.scope)});
}

runtime::awaitable<keelbrook::BrokerResult> request_brief(
    std::string broker_endpoint, base::Uuid session_id, base::SecretString session_token,
    std::string task, std::vector<ScopeRef> refs, std::chrono::steady_clock::duration limit) {
  nlohmann::json params = nlohmann::json::object();
  // The task is bounded again here, so even raw caller text goes out as a non-empty query of at
  // most 1200 characters.
  params["query"] = bounded_task(task);
  params["mentions"] = mention_objects(refs);
  BrokerRequest request = BrokerRequest::make(
      BrokerAction::Brief,
      keelbrook::SessionAuth{.session_id = session_id, .token = std::move(session_token)},
      std::move(params));
  // The answer is returned unread, so a refusal arrives as a result whose ok is false, and
  // ground_route reads its code.
  co_return co_await keelbrook::exchange_broker_request(std::move(broker_endpoint),
                                                        std::move(request), limit);
}

runtime::awaitable<expected<RouteGrounding, std::string>> ground_route(
    std::shared_ptr<const pool::KeelbrookProcessGrant> grant, base::Uuid channel,
    std::optional<std::string> channel_type, std::string task,
    std::optional<keelbrook::ContextScope> remembered, std::optional<queue::FlushBatch> batch,
    PreflightOptions options) {
  const std::string channel_id = channel.to_string();
  // The token is derived once and cloned for each attempt, because open_session takes its copy by
  // value and moves it into the request.
  const base::SecretString scoped_token = grant->scoped_token(channel_id, channel_type);

  // With kMaxSessions at 2, session 1 may continue into a second open; on session 2 the reopen
  // test fails, so the refusal message is final.
  constexpr int kMaxSessions = 2;
  for (int session_number = 1;; ++session_number) {
    auto opened =
        co_await open_session(grant->broker_endpoint(), grant->grant_id(), scoped_token.clone(),
                              channel_id, channel_type, options.exchange_limit);
    if (!opened) co_return unexpected(std::move(opened).error());
    if (std::holds_alternative<Withheld>(*opened)) co_return RouteGrounding(Withheld{});
    BrokerSession session = std::get<BrokerSession>(std::move(*opened));

    // The refs and the digest are rebuilt on each attempt from the same batch and task, so both
    // sessions send the same mentions and digest.
    std::vector<ScopeRef> refs = scope_refs_from_batch(batch ? &*batch : nullptr);
    const std::string focus_digest = task_focus_digest(task, refs);

    keelbrook::ContextScope candidate = session.scope;
    candidate.focus_digest = focus_digest;
    // The skip requires a non-empty knowledge revision, so a scope without one is always briefed
    // again. Equality also covers the focus digest, so a new task or new refs force a brief even
    // when the project scope is unchanged.
    if (remembered && !candidate.knowledge_revision.empty() && *remembered == candidate) {
      co_return RouteGrounding(Unchanged{});
    }

    keelbrook::BrokerResult answer =
        co_await request_brief(grant->broker_endpoint(), session.session_id, session.token.clone(),
                               task, std::move(refs), options.exchange_limit);
    if (!answer) co_return unexpected(std::move(answer).error());
    BrokerResponse& response = *answer;
    if (!response.ok) {
      if (is_audience_code(response.code)) co_return RouteGrounding(Withheld{});
      // For example, "session_expired" on session 1 loops back to open session 2, while the same
      // code on session 2 returns the broker's message.
      if (session_number < kMaxSessions && is_reopen_code(response.code)) continue;
      co_return unexpected(std::move(response.message));
    }
    if (!response.scope) co_return unexpected(std::string(kMissingGroundedScopeText));
    keelbrook::ContextScope grounded = std::move(*response.scope);
    grounded.focus_digest = focus_digest;
    // A grounded scope that comes back without a pack revision takes the one verified when the
    // session was opened.
    if (grounded.pack_revision.empty()) grounded.pack_revision = session.scope.pack_revision;
    // The brief is rendered from the grounded scope, not the session's, so its header matches the
    // scope returned in Grounded.
    std::string brief = render_brief(response, grounded);
    co_return RouteGrounding(Grounded{std::move(brief), std::move(grounded)});
  }
}

}  // namespace tavrel::keelbrook_preflight
