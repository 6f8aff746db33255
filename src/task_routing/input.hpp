// What the hosted task router is asked: the router input of a batch (`input`) and of a message
// that arrives while a turn runs (`mid_turn_input`), who is who in a turn (`Turn`), and the
// tests around them: attachments, quoted messages, a message written to someone else, and the
// gate that lets a batch end without a turn.
//
// Pure functions of their arguments: no I/O, no state, no logging. Text cuts count Unicode
// scalar values and trim Unicode white space; keys are compared after ASCII lower-casing.
// Nothing here fails: a batch that gives no request gives no input, and callers then skip the
// router.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "keelbrook_protocol/task_routing.hpp"
#include "nostr/event.hpp"
#include "queue/batch.hpp"
#include "queue/prompt_records.hpp"

namespace tavrel::task_routing {

namespace wire = keelbrook::task_routing;

// Bounds of the router input.
inline constexpr std::size_t kMaxRequestChars = 1600;
inline constexpr std::size_t kMaxRelatedRequests = 8;
inline constexpr std::size_t kMaxHistoryLines = 8;
inline constexpr std::size_t kMaxLineChars = 480;
inline constexpr std::size_t kMaxAddressees = 6;
inline constexpr std::size_t kMaxNameChars = 80;

// Who is who in a turn. Borrows the profile lookup, which must outlive it.
struct Turn {
  std::string_view agent_key;  // 64 lower-case hex characters
  const queue::ProfileLookup* profiles = nullptr;
  bool direct_message = false;

  // The display name of a key (even an empty one), else its NIP-05 identifier; trimmed, cut to
  // 80 characters, line feeds shown as spaces; none when nothing remains or the key has no
  // profile.
  std::optional<std::string> name(std::string_view key) const;
  // "agent" when the key's profile says so, "person" otherwise.
  wire::Party party(std::string_view key) const;
};

// The router input of a batch: its last event is the request; the earlier ones (interrupted
// events first) are related requests; the conversation gives the history. None unless the last
// event is a chat message with text.
std::optional<wire::TaskInput> input(const queue::FlushBatch& batch,
                                     const queue::ConversationContext* conversation,
                                     const Turn& turn);

// The router input of a message that arrives during a turn: the new text and what the running
// turn works on (the text of its newest event that has any). None unless the new event is a
// chat message with text and some running event has text.
std::optional<wire::TaskInput> mid_turn_input(const nostr::Event& event,
                                              std::span<const queue::BatchEvent> running);

// A tag "imeta" or "attachment", or "kb" with a second value "media".
bool has_attachment(const nostr::Event& event);

// The ids of the messages an event quotes: every "q" tag whose second value is an event id
// (64 hex digits, either case), in tag order, lower-cased; duplicates kept.
std::vector<std::string> quoted_event_ids(const nostr::Event& event);

// Whether the event is written to another participant it tags rather than to the agent: the
// agent's own name is known and not addressed, and the text addresses a tagged person by name
// (or, when some tagged name is unknown, addresses anyone with "@").
bool written_to_another(const nostr::Event& event, const Turn& turn);

// One history line: "name: text" (or the text alone), trimmed, cut to 480 characters.
std::string said(const std::optional<std::string>& name, std::string_view text);

// Whether the batch may end without a turn: outside direct messages, one chat message in a
// thread, nothing interrupted, not a slash command.
bool may_stay_out(const queue::FlushBatch& batch, bool direct_message);

// Whether the event's seen reaction waits for its route: routing is enabled, `off` is clear,
// and the event is a chat message in a thread that is not a slash command.
bool defers_seen(const nostr::Event& event, bool off);

}  // namespace tavrel::task_routing
