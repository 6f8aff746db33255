/*
 * Carries out a turn's session steps directly on the agent's session registry: the managed-grant
 * check, the sections for a new session, the saved conversation, and the lookup or creation of the
 * session. Callers gather sections with `gather_new_session_sections` and pass them to
 * `resolve_session`, which consumes them. A fetched memory core is parked in `pending_core` right
 * away, so a later turn on the same channel reuses it. A freshly fetched canvas is stored in
 * `session_canvas` only once a session is actually created.
 */
#include "pool/turn/session_phase.hpp"

#include <utility>
#include <vector>

#include "base/log.hpp"
#include "conversation.hpp"
#include "engram_fetch.hpp"
#include "pool/context/context_fetch.hpp"
#include "pool/session/orv_close.hpp"
#include "pool/session/orv_grant.hpp"
#include "pool/turn/turn_state.hpp"
#include "runtime/time.hpp"

namespace tavrel::pool {
namespace {

// The conversion truncates toward zero: 3 s gives 3000, and 1.9 ms gives 1.
std::uint64_t whole_ms(runtime::Clock::duration d) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// The agent-memory core of a channel without a session; stored in `pending_core` when found.
runtime::awaitable<void> fetch_core(OwnedAgent& agent, SharedPromptContext context,
                                    base::Uuid channel, runtime::Clock::duration limit) {
  const std::string channel_text = channel.to_string();
  // The fetch gets its own shared copy of the keys, made with clone, rather than the context's
  // keys.
  auto keys = std::make_shared<const nostr::Keys>(context->keys.clone());
  auto fetch = engram_fetch::build_core_section(context->rest_client, std::move(keys),
                                                *context->owner_pubkey);
  // An empty outer result means the limit passed. An empty inner result means the fetch finished
  // without a section and logged the reason itself.
  auto section = co_await runtime::with_timeout(limit, std::move(fetch));
  if (!section) {
    LOG_WARN(engram_fetch::kEngramLogTarget, "core fetch timed out — emitting no section",
             {"channel", channel_text}, {"timeout_ms", whole_ms(limit)});
    co_return;
  }
  if (!*section) co_return;  // the fetch logged why
  LOG_INFO(engram_fetch::kEngramLogTarget, "injected NIP-AE core section into system prompt",
           {"channel", channel_text},
           {"section_len", static_cast<std::uint64_t>((*section)->size())});
  // An existing parked core for the channel is overwritten.
  agent.sessions.pending_core.insert_or_assign(channel, std::move(**section));
}

// Turns a relay answer into warning text: an empty answer is the timeout, an inner error gives its
// own text, and a success gives none.
std::optional<std::string> text_of_relay_error(const TimedAnswer& answer) {
  if (!answer) return std::string("timed out");
  if (!*answer) return answer->error().to_string();
  return std::nullopt;
}

}  // namespace

runtime::awaitable<expected<void, acp::AcpError>> check_managed_grant(OwnedAgent& agent,
                                                                      base::Uuid channel,
                                                                      base::SystemTime now) {
  // A channel with no session has nothing to close, so the check passes.
  if (!agent.sessions.sessions.contains(channel)) co_return expected<void, acp::AcpError>{};
  std::optional<base::SystemTime> expiry;
  if (auto found = agent.sessions.grant_expiry.find(channel);
      found != agent.sessions.grant_expiry.end()) {
    expiry = found->second;
  }
  // `orv_grant_usable` decides whether the expiry, or its absence, is still good. When it is not,
  // the close's result is returned as is, so a failed close reaches the caller as an error.
  if (orv_grant_usable(expiry, now)) co_return expected<void, acp::AcpError>{};
  co_return co_await close_orv_session_before_invalidation(agent, channel);
}

runtime::awaitable<NewSessionSections> gather_new_session_sections(OwnedAgent& agent,
                                                                   SharedPromptContext context,
                                                                   PromptSource source,
                                                                   SessionPhaseLimits limits) {
  NewSessionSections out;
  const auto channel = source.channel_id();
  // The heartbeat, which has no channel, and a channel that already has a session both get an
  // empty set of sections.
  if (!channel || agent.sessions.sessions.contains(*channel)) co_return out;

  // The core is fetched at most once per parked entry: a core left in `pending_core` by an earlier
  // turn is reused. The owner pubkey is needed, so its presence is checked here before
  // `fetch_core` dereferences it.
  if (context->memory && context->owner_pubkey && !agent.sessions.pending_core.contains(*channel)) {
    co_await fetch_core(agent, context, *channel, limits.core_fetch);
  }

  auto resolving = context->channel_info.resolve(*channel);
  const auto info = co_await std::move(resolving);
  // A failed lookup or a "dm" channel gets no canvas. A name of "unknown" counts as no name. For
  // example, type "group" with name "unknown" sets the type and allows a canvas, but leaves the
  // name empty.
  bool canvas_allowed = false;
  if (info) {
    out.channel_type = info->channel_type;
    if (info->channel_type != "dm") {
      canvas_allowed = true;
      if (info->name != "unknown") out.channel_name = info->name;
    }
  }
  // The canvas is fetched only when none is kept for the channel yet, so a kept canvas is never
  // fetched again.
  if (canvas_allowed && !agent.sessions.session_canvas.contains(*channel)) {
    auto fetching = fetch_canvas_section(context->rest_client, *channel, limits.canvas_fetch);
    out.fresh_canvas = co_await std::move(fetching);
  }

  if (auto core = agent.sessions.pending_core.find(*channel);
      core != agent.sessions.pending_core.end()) {
    out.core_section = core->second;
  }
  // A kept canvas takes priority. Otherwise the section is this turn's fresh fetch, which may
  // itself be empty.
  if (auto kept = agent.sessions.session_canvas.find(*channel);
      kept != agent.sessions.session_canvas.end()) {
    out.canvas_section = kept->second;
  } else {
    out.canvas_section = out.fresh_canvas;
  }
  co_return out;
}

runtime::awaitable<std::optional<keelbrook::conversation::ConversationMeta>>
conversation_for_new_session(SharedPromptContext context, base::Uuid channel,
                             std::optional<std::string> channel_type,
                             std::optional<keelbrook::ContextScope> grounded_scope,
                             runtime::Clock::duration reset_query_limit) {
  // Only the platform's own agent without a managed provider has saved conversations; every other
  // agent starts with none.
  if (context->agent_identity != kPlatformAgentName || context->managed_provider) {
    co_return std::nullopt;
  }
  std::optional<std::uint64_t> not_before;
  // An unknown channel type is treated like a direct chat. The filter asks for one event of the
  // reset kind tagged with the channel id, meaning the newest marker.
  if (!channel_type || *channel_type == "dm") {
    nostr::Filter filter;
    filter.with_kinds({kConversationResetKind}).with_limit(1);
    filter.tag('h', {channel.to_string()});
    std::vector<nostr::Filter> filters{std::move(filter)};
    auto asking = query_within(context->rest_client, std::move(filters), reset_query_limit);
    const TimedAnswer answer = co_await std::move(asking);
    // A timeout or relay error leaves `not_before` empty, the same as when no marker exists, so
    // the turn goes on instead of failing.
    if (auto error = text_of_relay_error(answer)) {
      LOG_WARN(kSessionLogTarget,
               "could not ask the relay for a conversation reset; continuing as if there were none",
               {"channel_id", channel.to_string()}, {"error", *error});
    } else {
      not_before = conversation::newest_created_at(**answer);
    }
  }
  // The scope's precedence is: this turn's grounded scope first, then an unverified project
  // context when the process holds a grant, otherwise no project context.
  conversation::SessionScope scope = conversation::NoProjectContext{};
  if (grounded_scope) {
    scope = std::move(*grounded_scope);
  } else if (context->process_grant) {
    scope = conversation::UnverifiedProjectContext{};
  }
  co_return context->conversations.for_new_session(channel, scope, not_before);
}

runtime::awaitable<expected<ResolvedSession, PromptOutcome>> resolve_session(
    OwnedAgent& agent, SharedPromptContext context, PromptSource source,
    NewSessionSections sections, std::optional<keelbrook::ContextScope> grounded_scope,
    SessionPhaseLimits limits) {
  // A channel reuses its registered session, and a channel-less source reuses the heartbeat
  // session. Neither case touches the sections.
  const auto channel = source.channel_id();
  if (channel) {
    if (auto found = agent.sessions.sessions.find(*channel);
        found != agent.sessions.sessions.end()) {
      co_return ResolvedSession{found->second, false};
    }
  } else if (agent.sessions.heartbeat_session) {
    co_return ResolvedSession{*agent.sessions.heartbeat_session, false};
  }

  // A heartbeat creation gets a default target with no route, conversation or sections.
  SessionTarget target;
  if (channel) {
    auto conversing = conversation_for_new_session(context, *channel, sections.channel_type,
                                                   std::move(grounded_scope), limits.reset_query);
    target.conversation = co_await std::move(conversing);
    target.route = *channel;
    target.core_section = std::move(sections.core_section);
    target.canvas_section = std::move(sections.canvas_section);
    target.channel_name = std::move(sections.channel_name);
    target.channel_type = std::move(sections.channel_type);
  }
  auto creating =
      create_session_and_apply_model(agent, *context, std::move(target), limits.creation);
  auto created = co_await std::move(creating);
  if (!created) {
    // An exited agent has lost every session, so all of them are forgotten before reporting
    // Exited. Any other creation error is returned as Error and leaves the registry as it was.
    if (created.error().get_if<acp::AcpError::AgentExited>() != nullptr) {
      agent.sessions.invalidate_all();
      co_return unexpected(PromptOutcome{PromptOutcome::Exited{}});
    }
    co_return unexpected(PromptOutcome{PromptOutcome::Error{std::move(created).error()}});
  }
  // The session is registered only after creation succeeds, and only then is the fresh canvas
  // kept. A failed creation therefore leaves no canvas pinned to the channel.
  if (channel) {
    LOG_INFO(kSessionLogTarget,
             "created session " + *created + " for channel " + channel->to_string());
    agent.sessions.sessions.insert_or_assign(*channel, *created);
    context->conversations.session_created(*channel);
    if (sections.fresh_canvas) {
      agent.sessions.session_canvas.insert_or_assign(*channel, std::move(*sections.fresh_canvas));
    }
  } else {
    LOG_INFO(kSessionLogTarget,
             "created heartbeat session " + *created + " for agent " + std::to_string(agent.slot));
    agent.sessions.heartbeat_session = *created;
  }
  co_return ResolvedSession{std::move(*created), true};
}

}  // namespace tavrel::pool
