// The session steps of a turn: the check that takes an expiring managed session away, the
// context sections a new session needs (agent memory core, channel name and type, canvas), and
// the lookup or creation of the source's session.
//
// A channel's session is reused while the agent has one; a new one gets the sections gathered
// for it and, for the platform's own agent runtime, its saved conversation (asking the relay for
// the newest reset marker of a direct chat first). Fetches are bounded and optional: a missing
// piece only leaves its section out. Everything runs inside the turn task that owns the agent,
// so the agent's session registry is changed without locks.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "acp/error.hpp"
#include "base/expected.hpp"
#include "base/time_text.hpp"
#include "base/uuid.hpp"
#include "keelbrook_protocol/scope.hpp"
#include "pool/agents/records.hpp"
#include "pool/context/canvas.hpp"
#include "pool/context/prompt_context.hpp"
#include "pool/session/create.hpp"
#include "runtime/poll.hpp"
#include "runtime/task.hpp"

namespace tavrel::pool {

// A managed session whose grant expires within this margin is closed before the turn.
inline constexpr auto kManagedGrantMargin = std::chrono::seconds(285);
inline constexpr auto kCoreFetchLimit = std::chrono::seconds(3);
inline constexpr auto kResetMarkerQueryLimit = std::chrono::seconds(3);
// The conversation reset marker a direct chat's newest session starts after.
inline constexpr std::uint16_t kConversationResetKind = 41013;

struct SessionPhaseLimits {
  runtime::Clock::duration core_fetch = kCoreFetchLimit;
  runtime::Clock::duration canvas_fetch = kCanvasFetchLimit;
  runtime::Clock::duration reset_query = kResetMarkerQueryLimit;
  SessionCreationLimits creation;
};

// A managed channel session whose grant expires within 285 seconds of `now` (or has no recorded
// expiry) is closed and forgotten, so the turn opens a new one with a new grant. Does nothing
// without a session for the channel. The close's failure ends the turn.
runtime::awaitable<expected<void, acp::AcpError>> check_managed_grant(OwnedAgent& agent,
                                                                      base::Uuid channel,
                                                                      base::SystemTime now);

// What a new session of the source would carry.
struct NewSessionSections {
  std::optional<std::string> core_section;
  std::optional<std::string> canvas_section;
  std::optional<std::string> channel_name;
  std::optional<std::string> channel_type;
  // The canvas fetched by this turn, kept for the channel once its session is created.
  std::optional<std::string> fresh_canvas;
};

// The sections for a source without a session (a channel that has one, and the heartbeat, get
// none). A fetched memory core is kept in the agent's `pending_core` at once.
runtime::awaitable<NewSessionSections> gather_new_session_sections(OwnedAgent& agent,
                                                                   SharedPromptContext context,
                                                                   PromptSource source,
                                                                   SessionPhaseLimits limits = {});

struct ResolvedSession {
  std::string session_id;
  bool is_new = false;
};

// The source's session: reused, or created with the sections (`grounded_scope`: the scope this
// turn's grounding answered with, if any). A creation that fails ends the turn with the returned
// outcome (`Exited` with every session forgotten when the agent went away, else `Error`).
runtime::awaitable<expected<ResolvedSession, PromptOutcome>> resolve_session(
    OwnedAgent& agent, SharedPromptContext context, PromptSource source,
    NewSessionSections sections, std::optional<keelbrook::ContextScope> grounded_scope,
    SessionPhaseLimits limits = {});

// The saved conversation of a new channel session: none unless the agent is the platform's own
// runtime and the provider is not managed; a direct chat (or a channel of unknown type) first
// asks the relay for its newest reset marker.
runtime::awaitable<std::optional<keelbrook::conversation::ConversationMeta>>
conversation_for_new_session(SharedPromptContext context, base::Uuid channel,
                             std::optional<std::string> channel_type,
                             std::optional<keelbrook::ContextScope> grounded_scope,
                             runtime::Clock::duration reset_query_limit);

}  // namespace tavrel::pool
