// Shared pieces of the prompt-text tests: fixed keys (one with its published NIP-19 form), a
// channel, and events built field by field (nothing here is signed: the prompt text never
// checks signatures).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/uuid.hpp"
#include "nostr/event.hpp"
#include "queue/batch.hpp"

namespace tavrel::queue::test {

// The NIP-19 example key and its npub.
inline const std::string kAlice =
    "3bf0c63fcb93463407af97a5e5ee64fa883d107ef9e558472c4eb9aaaefa459d";
inline const std::string kAliceNpub =
    "npub180cvv07tjdrrgpa0j7j7tmnyl2yr6yr7l8j4s3evf6u64th6gkwsyjh6w6";
inline const std::string kBob = "b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0";
inline const std::string kOwner =
    "0e0e0e0e0e0e0e0e0e0e0e0e0e0e0e0e0e0e0e0e0e0e0e0e0e0e0e0e0e0e0e0e";
inline const std::string kAgent =
    "a9e0a9e0a9e0a9e0a9e0a9e0a9e0a9e0a9e0a9e0a9e0a9e0a9e0a9e0a9e0a9e0";

inline const base::Uuid kChannel = *base::Uuid::parse("0f8e1c2a-3b4d-4e5f-8a9b-0c1d2e3f4a5b");
inline const std::string kChannelText = "0f8e1c2a-3b4d-4e5f-8a9b-0c1d2e3f4a5b";

// 2025-03-01T09:30:00+00:00
inline constexpr std::uint64_t kTime = 1740821400;

// An id made of one repeated hex digit pair ("ab" → "abab…ab").
inline std::string id_hex(const std::string& pair) {
  std::string out;
  for (int i = 0; i < 32; ++i) out += pair;
  return out;
}

inline nostr::Event make_event(const std::string& id_pair, const std::string& author,
                               std::string content, std::vector<nostr::Tag> tags = {},
                               std::uint64_t created_at = kTime, std::uint16_t kind = 9) {
  nostr::Event e;
  e.id = *nostr::EventId::from_hex(id_hex(id_pair));
  e.pubkey = *nostr::PublicKey::from_hex(author);
  e.created_at = created_at;
  e.kind = kind;
  e.tags = std::move(tags);
  e.content = std::move(content);
  return e;
}

inline BatchEvent batch_event(nostr::Event event, std::string tag = "mention") {
  return BatchEvent{std::move(event), std::move(tag), {}};
}

inline FlushBatch batch_of(std::vector<nostr::Event> events,
                           std::vector<nostr::Event> interrupted = {},
                           std::optional<bool> steer = std::nullopt) {
  FlushBatch batch;
  batch.channel = kChannel;
  for (auto& e : events) batch.events.push_back(batch_event(std::move(e)));
  for (auto& e : interrupted) batch.interrupted.push_back(batch_event(std::move(e)));
  batch.steer = steer;
  return batch;
}

// The agent's own scheduled task: posted under the agent key, dispatched to it, with a
// "schedule" tag; `extra` tags are appended.
inline nostr::Event schedule_task(std::vector<nostr::Tag> extra = {}) {
  std::vector<nostr::Tag> tags{nostr::Tag{"client", "tavrel-agent-run", "run-1", kAgent},
                               nostr::Tag{"schedule", "daily-digest"}};
  for (auto& t : extra) tags.push_back(std::move(t));
  return make_event("5c", kAgent, "Post the daily digest", std::move(tags));
}

}  // namespace tavrel::queue::test
