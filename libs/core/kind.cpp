/*
 * Reads an event's kind as a number and tests it against the two chat-message kinds.
 */
#include "core/kind.hpp"

namespace tavrel::core::kind {

std::uint32_t event_kind_u32(const nostr::Event& event) { return event.kind; }

std::int32_t event_kind_i32(const nostr::Event& event) { return event.kind; }

bool is_chat_message(const nostr::Event& event) {
  const std::uint32_t kind = event_kind_u32(event);
  return kind == kChatMessage || kind == kChatMessageAlt;
}

}  // namespace tavrel::core::kind
