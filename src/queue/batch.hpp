// The records that travel between the event queue, the main loop and a turn: one queued event,
// one event of a dispatched batch, and the batch one turn answers.
//
// Plain, movable values. A batch leaves the queue by value (`EventQueue::flush_next`), travels
// into the turn task and comes back inside the turn result; the main loop then hands it back to
// the queue (`requeue`, `requeue_preserve_timestamps`, `requeue_as_cancelled`) and settles it
// with `mark_complete(batch.channel, batch.generation)`. Nothing here is shared or locked.
//
// Instants are read from the queue's monotonic clock (`EventQueue::now`); they mean nothing
// across a restart and are never written anywhere.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/uuid.hpp"
#include "nostr/event.hpp"

namespace tavrel::queue {

using Instant = std::chrono::steady_clock::time_point;

// Numbers the batches `flush_next` hands out, starting at 1; 0 names no dispatch. A channel in
// flight remembers the generation of its batch so that only that batch's completion settles it.
using DispatchGeneration = std::uint64_t;

// One event waiting in a channel's queue.
struct QueuedEvent {
  nostr::Event event;
  // The tag the rule filter gave the event when it admitted it; carried into the prompt.
  std::string prompt_tag;
  // When the event first entered the queue; an event put back keeps it.
  Instant received_at{};
  base::Uuid channel;
};

// One event of a dispatched batch: a queued event without its channel.
struct BatchEvent {
  nostr::Event event;
  std::string prompt_tag;
  // The `received_at` of the queued event it came from.
  Instant queued_at{};
};

// What one turn answers.
struct FlushBatch {
  // The events this turn answers: 1 to 50 queued events of the channel sorted by creation time
  // (oldest first, events of the same second in queue order), or the events of an interrupted
  // request served again on their own (then possibly more than 50).
  std::vector<BatchEvent> events;
  // Events of earlier turns of this channel that were cancelled before they finished and are
  // served again together with `events`, oldest part first; empty when there are none.
  std::vector<BatchEvent> interrupted;
  base::Uuid channel;
  // Recorded with the interrupted request: true when a steering message cut it short (the new
  // events arrived while the agent worked on it), false when the new events supersede it,
  // absent when nothing is recorded. On the way back from a cancelled turn the turn runner sets
  // it to whether the cancel was a steer.
  std::optional<bool> steer;
  // The dispatch this batch came from (see `DispatchGeneration`).
  DispatchGeneration generation = 0;
};

}  // namespace tavrel::queue
