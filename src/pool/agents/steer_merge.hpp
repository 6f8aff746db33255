// The steer events a turn's agent accepted, merged into the turn's events: the completed-turn
// post, the stop notice and the turn-result hand-back all answer the batch together with them.
#pragma once

#include <vector>

#include "queue/batch.hpp"

namespace tavrel::pool {

// Appends a copy of each accepted event whose id is not in `events` yet, then sorts the events
// stably by creation time, oldest first (also when nothing was appended).
void merge_accepted_steer_events(std::vector<queue::BatchEvent>& events,
                                 const std::vector<queue::BatchEvent>& accepted);

}  // namespace tavrel::pool
