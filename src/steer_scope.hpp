// Steering scope: whether a message that arrives in a channel while a turn runs there lies
// outside the running turn's conversation. A reply in the same thread, a reply to one of the
// posts the running turn made, or a message of the batch's own threads goes with the running
// turn; anything else is a candidate for a turn of its own (the main loop then asks the hosted
// task router).
//
// The posts of running turns live in one process-wide table (channel → at most 32 post ids,
// oldest first) behind a plain mutex held only for the table operation: turn tasks write it
// (`turn_started`, `note_post`), the main loop reads it (`scope` copies a list and compares
// outside the lock). Nothing here fails or logs.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/uuid.hpp"
#include "nostr/event.hpp"
#include "queue/batch.hpp"

namespace tavrel::steer_scope {

inline constexpr std::size_t kMaxTurnPosts = 32;

// A turn starts in the channel: forget the posts recorded there.
void turn_started(const base::Uuid& channel);

// The running turn published a post in the channel (kept lower-cased; the oldest goes once 32
// are kept).
void note_post(const base::Uuid& channel, std::string_view post_id);

// The conversation an event belongs to: its thread root (or parent), trimmed and lower-cased,
// else its own id.
std::string conversation_of(const nostr::Event& event);

// The event's conversation when it lies outside the running batch's conversations and is no
// reply to a post of the running turn; none otherwise.
std::optional<std::string> scope(const nostr::Event& event, const queue::FlushBatch& batch);

}  // namespace tavrel::steer_scope
