/*
 * Adds steer events the turn accepted to a batch's event list, skipping any already present, and
 * keeps the list ordered by creation time.
 */
#include "pool/agents/steer_merge.hpp"

#include <algorithm>

namespace tavrel::pool {

void merge_accepted_steer_events(std::vector<queue::BatchEvent>& events,
                                 const std::vector<queue::BatchEvent>& accepted) {
  for (const auto& event : accepted) {
    // Duplicates are judged by event id alone.
    const bool held = std::any_of(events.begin(), events.end(), [&](const queue::BatchEvent& e) {
      return e.event.id == event.event.id;
    });
    if (!held) events.push_back(event);
  }
  // The stable sort keeps events with equal creation times in their existing order, with the
  // batch's own events ahead of the appended ones.
  if (events.size() >= 2) {
    std::stable_sort(events.begin(), events.end(),
                     [](const queue::BatchEvent& a, const queue::BatchEvent& b) {
                       return a.event.created_at < b.event.created_at;
                     });
  }
}

}  // namespace tavrel::pool
