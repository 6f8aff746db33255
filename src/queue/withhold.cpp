// Mid-turn messages in the event queue: separate marks, events withheld while a native steer
// of them is pending, deadline extension for an accepted steer, and removal of events.
#include <algorithm>
#include <string>

#include "queue/event_queue.hpp"
#include "queue/queue_internal.hpp"

namespace tavrel::queue {

using detail::channel_field;
using detail::kLogTarget;

namespace {

// Longest extension honoured; larger values are held here so that no instant overflows.
constexpr std::uint64_t kMaxExtensionSecs = std::uint64_t{1} << 32;

}  // namespace

void EventQueue::mark_separate(const base::Uuid& channel, std::string_view event_id,
                               std::string key) {
  // Only an event still in the channel's queue can be marked; the mark is keyed by the id text as
  // given.
  if (!is_queued(channel, event_id)) return;
  separate_marks_[channel][std::string(event_id)] = std::move(key);
}

// Moves the event out of the queue into the withheld list, so it is not dispatched while its steer
// is pending. Returns false when the id text is malformed or the event is not queued. An emptied
// queue entry is removed.
bool EventQueue::mark_native_steer_pending(const base::Uuid& channel, std::string_view event_id) {
  auto id = detail::id_from_text(event_id);
  auto queue_it = queues_.find(channel);
  if (!id || queue_it == queues_.end()) return false;
  Events& events = queue_it->second;
  auto found = std::find_if(events.begin(), events.end(),
                            [&](const QueuedEvent& e) { return detail::has_id(e, id); });
  if (found == events.end()) return false;
  QueuedEvent event = std::move(*found);
  events.erase(found);
  if (events.empty()) queues_.erase(queue_it);
  withheld_[channel].push_back(std::move(event));
  return true;
}

// Undoes `mark_native_steer_pending`: the event returns to the head of its queue, ahead of events
// queued since, and the cap then drops from the back. An unknown or malformed id does nothing.
void EventQueue::release_native_steer(const base::Uuid& channel, std::string_view event_id) {
  auto id = detail::id_from_text(event_id);
  auto withheld_it = withheld_.find(channel);
  if (!id || withheld_it == withheld_.end()) return;
  Events& list = withheld_it->second;
  auto found = std::find_if(list.begin(), list.end(),
                            [&](const QueuedEvent& e) { return detail::has_id(e, id); });
  if (found == list.end()) return;
  QueuedEvent event = std::move(*found);
  list.erase(found);
  if (list.empty()) withheld_.erase(withheld_it);
  Events& events = queues_[channel];
  events.push_front(std::move(event));
  trim_back(channel, events, "release_native_steer overflow — dropped newest event to enforce cap");
}

void EventQueue::extend_in_flight_deadline(const base::Uuid& channel, std::uint64_t seconds) {
  auto it = in_flight_.find(channel);
  if (it == in_flight_.end()) return;
  // The request is clamped to 2^32 seconds, the buffer is added on top, and the sum is held at the
  // clock's last instant, so a huge value cannot overflow. A candidate no later than the current
  // deadline is ignored, so deadlines only move later.
  const auto extension = std::chrono::seconds(std::min(seconds, kMaxExtensionSecs));
  const Instant candidate = detail::saturating_add(
      clock_.monotonic(),
      std::chrono::duration_cast<std::chrono::nanoseconds>(extension + kInFlightDeadlineBuffer));
  if (candidate <= it->second.deadline) return;
  LOG_INFO(kLogTarget,
           "extending in-flight deadline by " + std::to_string(seconds) + "s + " +
               std::to_string(kInFlightDeadlineBuffer.count()) + "s buffer",
           channel_field(channel));
  it->second.deadline = candidate;
}

std::optional<BatchEvent> EventQueue::withheld_event(const base::Uuid& channel,
                                                     std::string_view event_id) const {
  // Returns a copy of the event, its tag and its receive time; the event itself stays withheld.
  auto id = detail::id_from_text(event_id);
  auto it = withheld_.find(channel);
  if (!id || it == withheld_.end()) return std::nullopt;
  for (const QueuedEvent& e : it->second) {
    if (detail::has_id(e, id)) return BatchEvent{e.event, e.prompt_tag, e.received_at};
  }
  return std::nullopt;
}

// An id text that is not 64 lower-case hex characters matches no withheld or queued event. Its
// separate mark is keyed by the raw text, though, so it is still erased. Map entries left empty
// are removed.
void EventQueue::remove_event(const base::Uuid& channel, std::string_view event_id) {
  auto id = detail::id_from_text(event_id);
  auto matches = [&](const QueuedEvent& e) { return detail::has_id(e, id); };
  if (auto it = withheld_.find(channel); it != withheld_.end()) {
    std::erase_if(it->second, matches);
    if (it->second.empty()) withheld_.erase(it);
  }
  if (auto it = queues_.find(channel); it != queues_.end()) {
    std::erase_if(it->second, matches);
    if (it->second.empty()) queues_.erase(it);
  }
  if (auto it = separate_marks_.find(channel); it != separate_marks_.end()) {
    it->second.erase(std::string(event_id));
    if (it->second.empty()) separate_marks_.erase(it);
  }
}

// Returns the hex ids of queued events only. Withheld and interrupted events, retry state and
// marks are dropped without being listed, and the in-flight entry is left as it is.
std::vector<std::string> EventQueue::drain_channel(const base::Uuid& channel) {
  std::vector<std::string> ids;
  if (auto it = queues_.find(channel); it != queues_.end()) {
    ids.reserve(it->second.size());
    for (const auto& e : it->second) ids.push_back(e.event.id.to_hex());
    queues_.erase(it);
  }
  retry_after_.erase(channel);
  retry_counts_.erase(channel);
  interrupted_.erase(channel);
  interrupted_steer_.erase(channel);
  withheld_.erase(channel);
  separate_marks_.erase(channel);
  return ids;
}

}  // namespace tavrel::queue
