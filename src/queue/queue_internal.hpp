// Helpers shared by the event queue's source files: the log target, channel fields, and the
// matching of event ids given as text. Internal to the queue module.
#pragma once

#include <optional>
#include <string_view>

#include "base/hex.hpp"
#include "base/log.hpp"
#include "base/uuid.hpp"
#include "nostr/event.hpp"
#include "queue/batch.hpp"

namespace tavrel::queue::detail {

inline constexpr std::string_view kLogTarget = "tavrel_acp::queue";

inline log::Field channel_field(const base::Uuid& channel) {
  return log::Field("channel_id", channel.to_string());
}

// The id an event id text names: only 64 lower-case hexadecimal characters name one, so a text
// in any other form matches no event (ids are compared as their lower-case text).
inline std::optional<nostr::EventId> id_from_text(std::string_view text) {
  if (text.size() != 2 * nostr::EventId::kSize || !base::is_lower_hex(text)) return std::nullopt;
  auto bytes = base::from_hex_fixed<nostr::EventId::kSize>(text);
  if (!bytes) return std::nullopt;
  return nostr::EventId{*bytes};
}

inline bool has_id(const QueuedEvent& queued, const std::optional<nostr::EventId>& id) {
  return id && queued.event.id == *id;
}

// `at` + `d`, held at the clock's last instant instead of overflowing.
inline Instant saturating_add(Instant at, std::chrono::nanoseconds d) {
  if (d.count() > 0 && at > Instant::max() - d) return Instant::max();
  return at + d;
}

}  // namespace tavrel::queue::detail
