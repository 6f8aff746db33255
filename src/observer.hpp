// The observer bus: the in-process channel on which the harness reports what it does (agent
// wire traffic, turns, sessions, agent life cycle, owner control results).
//
// Each report becomes one numbered, time-stamped `ObserverEvent`. The bus keeps the newest 1000
// events in a replay buffer for a late subscriber and hands every new event to whoever is
// subscribed at that moment (a broadcast channel of capacity 1000; a subscriber that falls
// further behind is told how many events it missed). Nothing is written to disk.
//
// One bus exists per process; `ObserverHandle` is a cheap shared reference to it that any task
// on any thread may copy and emit through. Emitting never fails toward the caller and never
// waits: the sequence number comes from one atomic increment, the replay buffer sits behind a
// plain mutex held only while appending or copying, and a send with nobody subscribed is simply
// dropped. If a holder of the buffer lock ever failed while holding it, emission skips the
// buffer (with a warning under the log target "observer") but still reaches subscribers.
//
// An emitted event is immutable and shared: the replay buffer and the subscriber hold the same
// `std::shared_ptr<const ObserverEvent>`, so emitting copies no event and a receive copies a
// pointer. `snapshot` hands out copies.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/uuid.hpp"
#include "runtime/broadcast.hpp"
#include "runtime/poisonable_mutex.hpp"

namespace tavrel::observer {

// Capacity of the broadcast channel and of the replay buffer.
inline constexpr std::size_t kObserverCapacity = 1000;

// Where an event belongs; copied into every event emitted with it.
struct ObserverContext {
  std::optional<std::string> channel_id;  // hyphenated lower-case UUID text
  std::optional<std::string> session_id;
  std::optional<std::string> turn_id;
  std::optional<std::string> started_at;  // the turn's start time
};

struct ObserverEvent {
  std::uint64_t seq = 0;
  std::string timestamp;  // RFC 3339, UTC, "+00:00"
  std::string kind;
  std::optional<std::size_t> agent_index;
  std::optional<std::string> channel_id;
  std::optional<std::string> session_id;
  std::optional<std::string> turn_id;
  std::optional<std::string> started_at;
  nlohmann::json payload;
};

// The JSON form: keys in the order seq, timestamp, kind, agentIndex, channelId, sessionId,
// turnId, startedAt, payload; the four after "kind" are null when absent, "startedAt" is left
// out when absent.
nlohmann::ordered_json to_json(const ObserverEvent& event);
// The same as compact text (used for sealing and for measuring an event's size).
std::string to_json_text(const ObserverEvent& event);

using SharedEvent = std::shared_ptr<const ObserverEvent>;

// A fixed-capacity ring of the newest events, oldest first; its room is reserved once.
class ReplayBuffer {
 public:
  explicit ReplayBuffer(std::size_t capacity);
  void push(SharedEvent event);
  std::vector<SharedEvent> copy() const;
  std::size_t size() const { return slots_.size(); }

 private:
  std::size_t capacity_;
  std::vector<SharedEvent> slots_;
  std::size_t oldest_ = 0;  // index of the oldest event once the ring is full
};

struct ObserverInner {
  ObserverInner();

  runtime::BroadcastSender<SharedEvent> sender;
  runtime::PoisonableMutex<ReplayBuffer> replay;
  std::atomic<std::uint64_t> next_seq{1};
};

class ObserverHandle {
 public:
  // Creates the bus, with no subscriber and an empty replay buffer.
  static ObserverHandle in_process();

  // Publishes one event. Never fails toward the caller.
  void emit(std::string_view kind, std::optional<std::size_t> agent_index,
            const ObserverContext& context, nlohmann::json payload) const;
  // A copy of the replay buffer, oldest event first (empty when its lock is broken).
  std::vector<ObserverEvent> snapshot() const;
  // A receiver of every event sent after this call.
  runtime::BroadcastReceiver<SharedEvent> subscribe() const;

  // The shared state, for the few places (and tests) that need it directly.
  const std::shared_ptr<ObserverInner>& inner() const { return inner_; }

 private:
  explicit ObserverHandle(std::shared_ptr<ObserverInner> inner) : inner_(std::move(inner)) {}
  std::shared_ptr<ObserverInner> inner_;
};

// A context for events outside a running turn: no start time.
ObserverContext context_for(std::optional<base::Uuid> channel,
                            std::optional<std::string> session_id,
                            std::optional<std::string> turn_id);
// A context for events of a running turn.
ObserverContext context_for_turn(std::optional<base::Uuid> channel,
                                 std::optional<std::string> session_id, std::string turn_id,
                                 std::string started_at);

}  // namespace tavrel::observer
