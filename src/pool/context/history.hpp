// The conversation history of a turn, read from the relay's HTTP search: the thread around the
// triggering message, the channel's recent top-level messages, or a direct-message conversation
// since its newest reset marker; and the readers that turn a search answer into a
// `queue::ConversationContext`.
//
// Each read is one search per attempt under the attempt limit, with one more attempt after the
// retry pause (`fetch_with_retry`) when the first timed out, failed or, for the thread and DM
// reads, found no usable message; an empty channel answer is final. Every failed attempt logs a
// warning (target "tavrel_acp::pool", field `channel_id`; the thread read also `root`). A read
// never fails: it gives nothing.
//
// The readers never fail either: an answer that is not a JSON array gives nothing, and events
// that cannot be read (not objects, members of the wrong type, no text) are skipped. Sorting by
// creation time is stable, so events of the same second keep the relay's order. Pure functions
// over values, safe on any thread.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/uuid.hpp"
#include "nostr/event.hpp"
#include "nostr/filter.hpp"
#include "nostr/keys.hpp"
#include "pool/context/context_fetch.hpp"
#include "queue/prompt_records.hpp"
#include "relay/rest_client.hpp"
#include "runtime/poll.hpp"

namespace tavrel::pool {

// The platform's conversation messages: chat messages and thread messages.
inline constexpr std::uint16_t kChatMessageKind = 9;
inline constexpr std::uint16_t kThreadMessageKind = 40002;
// The marker that resets a direct-message conversation.
inline constexpr std::uint16_t kDmResetKind = 41013;

// A thread context and whether the answer held the root event itself.
struct ThreadRead {
  queue::ConversationContext context;
  bool root_found = false;
};

// One event object of an answer as a history message: its text ("content" must be a string),
// its author ("pubkey", else "unknown") and its time ("created_at": a string as it stands; an
// integer from the minimum of a signed 64-bit number to its maximum as RFC 3339 in UTC with
// "+00:00" (years past 9999 or before 0 in the expanded "+10000" form), or its decimal text
// outside the calendar's years -262143 to 262142; anything else "unknown").
std::optional<queue::ContextMessage> json_to_context_message(const nlohmann::json& event);

// Whether the event carries a NIP-10 marked "e" tag ("root" or "reply" as its fourth value).
bool is_thread_reply_json(const nlohmann::json& event);

// The channel's newest `n` top-level messages, oldest first. Truncated when more candidates
// were found than `n`, or the answer held at least 3n events (the query's limit).
std::optional<queue::ConversationContext> parse_nostr_channel_response(const nlohmann::json& reply,
                                                                       std::uint32_t n);

// The messages at or after the newest reset marker's second, oldest first; truncated when
// there are at least `n` (the query's limit).
std::optional<queue::ConversationContext> parse_nostr_dm_response(const nlohmann::json& reply,
                                                                  std::uint32_t n);

// The root message (the event whose id equals `root_id` byte for byte) and the newest `n`
// distinct replies, oldest first, keeping the agent's own latest reply in view in place of the
// oldest kept one. The total counts every distinct reply found, plus the root when present.
std::optional<ThreadRead> parse_nostr_thread_response_with_meta(const nlohmann::json& reply,
                                                                std::string_view root_id,
                                                                std::uint32_t n,
                                                                const nostr::PublicKey& agent);

// The filter of the thread total: the thread's messages in the channel, limit 0.
nostr::Filter thread_total_filter(const base::Uuid& channel, const nostr::EventId& root);

// Raises the total of a truncated thread context to the relay's count of replies (plus one for
// the root when it was found); never lowers it.
void raise_thread_total(queue::ConversationContext& context, std::uint64_t count, bool root_found);

// The thread read: the root, the newest n + 1 replies and the agent's own newest n + 1 replies,
// in one search. `root_id` is 64 hex digits (checked by the caller); the search and the reader
// use its lower-case form.
runtime::awaitable<std::optional<ThreadRead>> fetch_thread_context(
    relay::RestClient rest, base::Uuid channel, std::string root_id, std::uint32_t n,
    nostr::PublicKey agent, ContextLimits limits = {});

// The relay's count of the thread's replies ("/count" of `thread_total_filter`) under the
// thread-total limit; nothing when the count failed or came too late (logged at debug level)
// or the answer holds no non-negative integer "count" (not logged).
runtime::awaitable<std::optional<std::uint64_t>> fetch_thread_total(relay::RestClient rest,
                                                                    nostr::Filter filter,
                                                                    ContextLimits limits = {});

// The channel read: the newest 3n messages of the channel.
runtime::awaitable<std::optional<queue::ConversationContext>> fetch_channel_context(
    relay::RestClient rest, base::Uuid channel, std::uint32_t n, ContextLimits limits = {});

// The direct-message read: the newest n messages and reset markers of the channel.
runtime::awaitable<std::optional<queue::ConversationContext>> fetch_dm_context(
    relay::RestClient rest, base::Uuid channel, std::uint32_t n, ContextLimits limits = {});

}  // namespace tavrel::pool
