// Putting batches back into the event queue: retries with back-off and dead letter, batches
// that never started, interrupted requests, and the housekeeping of retry state.
#include <algorithm>
#include <iterator>
#include <string>

#include "queue/event_queue.hpp"
#include "queue/queue_internal.hpp"

namespace tavrel::queue {

using detail::channel_field;
using detail::kLogTarget;

// Spreads retries by scaling the delay with a factor in [0.8, 1.2) taken from the sub-second part
// of the wall clock. E.g. 250,000,000 ns past the second gives 0.8 + 0.4 × 0.25 = 0.9. A wall
// clock before the epoch gives the low end, 0.8.
double retry_jitter_factor(std::chrono::system_clock::time_point wall) {
  const auto since_epoch = wall.time_since_epoch();
  if (since_epoch.count() < 0) return 0.8;
  const auto nanos =
      std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count() % 1'000'000'000;
  return 0.8 + 0.4 * (static_cast<double>(nanos) / 1'000'000'000.0);
}

// Attempts 0 and 1 both use the base delay, and each later attempt doubles it. There are at most
// kMaxBackoffDoublings doublings, and the result never exceeds kMaxRetryDelay. E.g. attempt 3
// gives kBaseRetryDelay × 4 before the cap.
std::chrono::seconds retry_base_delay(std::uint32_t attempt) {
  const std::uint32_t doublings = std::min(attempt == 0 ? 0 : attempt - 1, kMaxBackoffDoublings);
  return std::min(kBaseRetryDelay * (1 << doublings), std::chrono::seconds(kMaxRetryDelay));
}

void EventQueue::put_back_front(FlushBatch& batch, std::string_view overflow_message) {
  if (!batch.events.empty()) {
    Events& events = queues_[batch.channel];
    // Pushing from the last event to the first keeps the batch in its original order ahead of
    // events queued since, with their original queue times. The cap then drops from the back,
    // which holds the newest events.
    for (auto it = batch.events.rbegin(); it != batch.events.rend(); ++it) {
      events.push_front(QueuedEvent{std::move(it->event), std::move(it->prompt_tag), it->queued_at,
                                    batch.channel});
    }
    trim_back(batch.channel, events, overflow_message);
  }
  restore_interrupted(batch);
}

// The interrupted request a batch carried is still owed an answer: it goes back ahead of
// anything cut off since, and its steer flag is kept unless a later cancellation set one.
void EventQueue::restore_interrupted(FlushBatch& batch) {
  if (batch.interrupted.empty()) return;
  auto& list = interrupted_[batch.channel];
  list.insert(list.begin(), std::make_move_iterator(batch.interrupted.begin()),
              std::make_move_iterator(batch.interrupted.end()));
  batch.interrupted.clear();
  if (batch.steer && !interrupted_steer_.contains(batch.channel)) {
    interrupted_steer_[batch.channel] = *batch.steer;
  }
}

std::optional<FlushBatch> EventQueue::requeue(FlushBatch batch) {
  // The count is raised before the check, so the batch is dead-lettered on the call after the
  // kMaxRetries-th retry. A returned batch means it was discarded; nullopt means it was put back.
  const std::uint32_t attempt = ++retry_counts_[batch.channel];
  const std::size_t event_count = batch.events.size();
  if (attempt > kMaxRetries) {
    LOG_ERROR(kLogTarget,
              "dead-lettering batch after " + std::to_string(attempt) + " retries — discarding " +
                  std::to_string(event_count) + " events",
              channel_field(batch.channel), {"attempt", attempt}, {"events", event_count});
    retry_counts_.erase(batch.channel);
    retry_after_.erase(batch.channel);
    return batch;
  }
  const auto base = std::chrono::duration<double>(retry_base_delay(attempt));
  const auto delay = std::chrono::duration_cast<std::chrono::nanoseconds>(
      base * retry_jitter_factor(clock_.wall()));
  LOG_WARN(kLogTarget, "requeueing failed batch with backoff", channel_field(batch.channel),
           {"attempt", attempt}, {"max", kMaxRetries},
           {"delay_secs", std::chrono::duration<double>(delay).count()}, {"events", event_count});
  put_back_front(batch, "requeue overflow — dropped newest event to enforce cap");
  // The channel waits until this instant; `compact_expired_state` clears the entry once it has
  // passed.
  retry_after_[batch.channel] = clock_.monotonic() + delay;
  return std::nullopt;
}

// Puts the batch back at the head, leaving the retry count and back-off untouched.
void EventQueue::requeue_preserve_timestamps(FlushBatch batch) {
  put_back_front(batch, "requeue_preserve overflow — dropped newest event to enforce cap");
}

void EventQueue::requeue_as_cancelled(FlushBatch batch, bool steer) {
  // Cancelled work joins the end of the channel's interrupted list, the batch's own interrupted
  // events before its new ones. The steer flag is overwritten, unlike in `restore_interrupted`.
  if (batch.interrupted.empty() && batch.events.empty()) return;
  auto& list = interrupted_[batch.channel];
  list.insert(list.end(), std::make_move_iterator(batch.interrupted.begin()),
              std::make_move_iterator(batch.interrupted.end()));
  list.insert(list.end(), std::make_move_iterator(batch.events.begin()),
              std::make_move_iterator(batch.events.end()));
  interrupted_steer_[batch.channel] = steer;
}

void EventQueue::compact_expired_state() {
  const Instant now = clock_.monotonic();
  // Expired back-offs are erased first, so a retry count below is dropped only for a channel with
  // no live back-off, nothing queued and nothing in flight.
  std::erase_if(retry_after_, [&](const auto& entry) { return entry.second <= now; });
  std::erase_if(retry_counts_, [&](const auto& entry) {
    const base::Uuid& channel = entry.first;
    auto queued = queues_.find(channel);
    return !retry_after_.contains(channel) && (queued == queues_.end() || queued->second.empty()) &&
           !in_flight_.contains(channel);
  });
}

}  // namespace tavrel::queue
