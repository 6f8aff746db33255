// The relay observer mirror's publish queue, between the observer bus and the relay. The
// publisher task puts every bus record in (`ingest`) and takes the next frame out once a second
// (`next_frame`). On the way the queue merges the streamed chunk records of one message into one
// record, keeps what it holds under a byte budget by dropping the oldest records (with a
// warning), and packs consecutive records of one channel into one "batch" record that still
// fits a frame.
//
// Owned by the publisher task alone: no lock, no waiting, no I/O apart from the budget warning.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "observer.hpp"

namespace tavrel {

// Merging stops before a message's text reaches this many bytes.
inline constexpr std::size_t kObserverMergedTextLimitBytes = 60000;
// What the queue may hold, as serialised records.
inline constexpr std::size_t kObserverQueueBudgetBytes = 4 * 1024 * 1024;

// Which streamed message a chunk record belongs to.
struct ObserverChunkKey {
  std::optional<std::size_t> agent_index;
  std::string update_kind;  // the "sessionUpdate" value
  std::optional<std::string> message_id;
  std::optional<std::string> channel_id;
  std::optional<std::string> session_id;
  std::optional<std::string> turn_id;

  bool operator==(const ObserverChunkKey&) const = default;
};

struct PendingObserverChunk {
  ObserverChunkKey key;
  observer::ObserverEvent event;  // the first chunk, with the latest chunk's seq and timestamp
  std::string text;               // the merged text
  std::size_t bytes = 0;          // serialised first record plus the merged text
  std::uint64_t chunks = 1;
};

// A chunk record's key and text: a "session/update" of a user message, agent message or agent
// thought chunk whose content carries a text.
struct ObserverChunk {
  ObserverChunkKey key;
  std::string text;
};
std::optional<ObserverChunk> observer_chunk_of(const observer::ObserverEvent& event);

// Sets the chunk text of a payload: params.update.content.text, when content is an object.
void set_observer_chunk_text(nlohmann::json& payload, std::string text);

// One record of kind "batch" holding the events in order; the last one gives the envelope's
// fields. `events` must not be empty (std::logic_error "batch envelope needs at least 1 event").
observer::ObserverEvent batch_envelope(const std::vector<observer::ObserverEvent>& events);

class ObserverChunkCoalescer {
 public:
  struct Flushed {
    std::uint64_t chunks;
    observer::ObserverEvent event;
  };

  void push_pending(ObserverChunkKey key, observer::ObserverEvent event, std::string text);
  // The pending entry of this key, or nullptr.
  PendingObserverChunk* find(const ObserverChunkKey& key);
  void grow(PendingObserverChunk& entry, const observer::ObserverEvent& chunk, std::string_view text);
  // Every pending entry as a record with its merged text, oldest first; nothing stays pending.
  std::vector<Flushed> flush();
  // Drops the oldest entry; its chunk count.
  std::uint64_t drop_oldest();

  bool empty() const { return pending_.empty(); }
  std::size_t size() const { return pending_.size(); }
  std::size_t held_bytes() const { return held_bytes_; }

 private:
  std::deque<PendingObserverChunk> pending_;
  std::size_t held_bytes_ = 0;
};

class ObserverPublishQueue {
 public:
  void ingest(observer::ObserverEvent event);
  std::optional<observer::ObserverEvent> next_frame();

  bool empty() const { return ready_.empty() && coalescer_.empty(); }
  std::size_t ready_bytes() const { return ready_bytes_; }
  std::size_t held_bytes() const { return coalescer_.held_bytes(); }
  std::size_t ready_len() const { return ready_.size(); }
  std::uint64_t dropped_total() const { return dropped_total_; }

 private:
  struct Ready {
    std::size_t bytes;
    std::uint64_t chunks;
    observer::ObserverEvent event;
  };

  void make_ready(std::vector<ObserverChunkCoalescer::Flushed> items);
  void enforce_budget();

  ObserverChunkCoalescer coalescer_;
  std::deque<Ready> ready_;
  std::size_t ready_bytes_ = 0;
  std::uint64_t dropped_total_ = 0;
};

}  // namespace tavrel
