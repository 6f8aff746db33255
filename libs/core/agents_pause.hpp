// Space-wide pause orders: an addressable event (d tag "agents", no channel tag) whose JSON
// content says whether every agent of the space is paused, with an optional short note.
//
// `validate_pause_event` checks one event and returns the order or one fixed sentence;
// `newest_pause` picks the order in force from a set of events. Pure functions over values:
// nothing is logged, ids and signatures are the caller's business, and who may publish an order
// is enforced elsewhere (the order carries its publisher's key for that purpose).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "base/expected.hpp"
#include "core/kind.hpp"
#include "nostr/event.hpp"

namespace tavrel::core::agents_pause {

inline constexpr std::uint16_t kAgentsPauseKind = kind::kAgentsPause;
inline constexpr std::string_view kAgentsPauseDTag = "agents";
inline constexpr std::size_t kMaxPauseContentBytes = 2048;
inline constexpr std::size_t kMaxPauseNoteUtf16 = 280;

struct AgentsPause {
  std::string pubkey;               // the publisher, 64 lower-case hex digits
  std::optional<std::string> note;  // trimmed; absent when missing or blank
  std::uint64_t created_at = 0;     // seconds since the Unix epoch
  bool paused = false;

  friend bool operator==(const AgentsPause&, const AgentsPause&) = default;
};

// The order carried by one event, or the sentence naming the first rule it breaks.
expected<AgentsPause, std::string> validate_pause_event(const nostr::Event& event);

// The order in force: the valid order with the greatest (created_at, paused), a pause beating a
// lift at the same second and the later event in the list winning a full tie. Invalid events
// are skipped silently; nothing when none is valid.
std::optional<AgentsPause> newest_pause(std::span<const nostr::Event> events);

}  // namespace tavrel::core::agents_pause
