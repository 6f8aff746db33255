// What inbound routing needs of the main loop that owns it: the running turns, the idle agents,
// the saved conversations, the shutdown watch, the relay's subscriptions, the event queue and the
// background reaction and typing work. The loop implements this over its own state; routing
// calls it from the loop's task only, so nothing here needs a lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/expected.hpp"
#include "base/uuid.hpp"
#include "pool/agents/steer.hpp"
#include "queue/batch.hpp"
#include "relay/relay_error.hpp"
#include "relay/tavrel_event.hpp"
#include "runtime/poll.hpp"

namespace tavrel {

class RoutingPorts {
 public:
  virtual ~RoutingPorts() = default;

  // Hands the signal to the turn in flight in the channel; false when no turn runs there.
  virtual bool signal_in_flight_task(base::Uuid channel, pool::ControlSignal signal) = 0;
  // Drops the channel's session on every agent sitting idle in a pool slot (none while the pool
  // is not ready); the number of agents that had one.
  virtual std::size_t invalidate_idle_sessions(base::Uuid channel) = 0;
  // The number of slots whose agent is out in a running turn and will forget the channel's
  // session when it comes back.
  virtual std::size_t defer_channel_reset(base::Uuid channel) = 0;
  // Resets the channel's saved conversation.
  virtual void forget_conversation(base::Uuid channel) = 0;
  // Fires the shutdown watch; the loop ends at its next wait.
  virtual void request_shutdown() = 0;

  virtual runtime::awaitable<expected<void, relay::RelayError>> subscribe_channel_from(
      base::Uuid channel, std::optional<std::vector<std::uint16_t>> kinds, bool mention_filter,
      std::uint64_t since) = 0;
  virtual runtime::awaitable<expected<void, relay::RelayError>> unsubscribe_channel(
      base::Uuid channel) = 0;
  // Everything queued for the channel goes; the ids of the dropped events.
  virtual std::vector<std::string> drain_queue(base::Uuid channel) = 0;
  // Queues the event; false when the queue refuses it.
  virtual bool push_event(queue::QueuedEvent event) = 0;
  // Stops the channel's typing indicator.
  virtual void stop_typing(base::Uuid channel) = 0;
  // Starts a background task that removes the agent's "👀" reaction from each event.
  virtual void remove_eyes(base::Uuid channel, std::vector<std::string> event_ids) = 0;
  // Starts a background claim of a room post that names nobody; a claimed post comes back
  // through the loop's room-post channel.
  virtual void start_room_claim(relay::TavrelEvent event, std::string event_id) = 0;
};

}  // namespace tavrel
