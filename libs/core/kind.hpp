// The event kinds that the platform records define, and the reading of an event's kind as a
// plain number. Pure; safe on any thread.
#pragma once

#include <cstdint>

#include "nostr/event.hpp"

namespace tavrel::core::kind {

inline constexpr std::uint16_t kReactionDeletion = 5;  // withdraws one of the agent's reactions
inline constexpr std::uint16_t kReaction = 7;
inline constexpr std::uint16_t kChatMessage = 9;
// The platform's second chat-message kind; it counts like kind 9 wherever a request, a history
// message or a room post is looked for.
inline constexpr std::uint16_t kChatMessageAlt = 40002;
inline constexpr std::uint16_t kObserverFrame =
    24200;  // sealed telemetry or control, one recipient
inline constexpr std::uint16_t kAgentMemory = 30174;
inline constexpr std::uint16_t kAgentsPause = 30651;  // space-wide pause order

// The 16-bit kind, zero-extended; both forms give the same value for every kind.
std::uint32_t event_kind_u32(const nostr::Event& event);
std::int32_t event_kind_i32(const nostr::Event& event);

// Kind 9 or 40002: a conversation message.
bool is_chat_message(const nostr::Event& event);

}  // namespace tavrel::core::kind
