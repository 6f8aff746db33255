// Intake, dispatch, in-flight deadlines and settling of the event queue.
#include "queue/event_queue.hpp"

#include <algorithm>
#include <iterator>

#include "queue/queue_internal.hpp"

namespace tavrel::queue {

using detail::channel_field;
using detail::kLogTarget;

// The monotonic clock is the standard steady clock, so queue times, back-offs and deadlines are
// unaffected by wall-clock changes; the system clock is read only for the retry jitter.
QueueClock QueueClock::system() {
  return QueueClock{[] { return std::chrono::steady_clock::now(); },
                    [] { return std::chrono::system_clock::now(); }};
}

// `log_repeats_` is built from `clock_.monotonic` after `clock_` has been moved in, which works
// because `clock_` is declared before `log_repeats_`; reordering those members would hand it a
// moved-from clock.
EventQueue::EventQueue(config::DedupMode dedup_mode, QueueClock clock)
    : dedup_mode_(dedup_mode), clock_(std::move(clock)), log_repeats_(clock_.monotonic) {}

// In drop mode an event for a channel with a batch in flight is refused outright; otherwise it
// joins its channel's queue.
bool EventQueue::push(QueuedEvent event) {
  const base::Uuid channel = event.channel;
  if (dedup_mode_ == config::DedupMode::Drop && in_flight_.contains(channel)) {
    LOG_DEBUG(kLogTarget, "dropping event for in-flight channel (drop mode)",
              channel_field(channel));
    return false;
  }
  // `operator[]` creates an empty queue on a channel's first event.
  Events& events = queues_[channel];
  // At the cap the oldest event gives way so the newest always gets in: with 500 queued, the front
  // one is dropped and the queue stays at 500.
  if (events.size() >= kQueueCap) {
    events.pop_front();
    constexpr std::string_view kCapReached = "queue depth cap reached — dropped oldest event";
    LOG_WARN_COLLAPSED(log_repeats_, kLogTarget, kCapReached, kCapReached, channel_field(channel),
                       {"limit", kQueueCap});
  }
  events.push_back(std::move(event));
  return true;
}

// A deadline equal to `now` counts as passed.
void EventQueue::expire_in_flight(Instant now) {
  std::vector<base::Uuid> expired;
  for (const auto& [channel, flight] : in_flight_) {
    if (flight.deadline <= now) expired.push_back(channel);
  }
  // Expired channels are collected first and erased in this second loop, because erasing from
  // `in_flight_` while iterating it would invalidate the loop's iterator.
  for (const auto& channel : expired) {
    auto it = in_flight_.find(channel);
    // The released batch's events are not put back anywhere, so its dispatched count is what gets
    // reported as lost.
    const std::uint64_t lost = it->second.dispatched;
    in_flight_.erase(it);
    LOG_ERROR(kLogTarget,
              "BUG: in-flight channel expired without mark_complete — auto-releasing; " +
                  std::to_string(lost) + " dispatched event(s) orphaned",
              channel_field(channel), {"lost_events", lost},
              {"deadline_secs",
               std::chrono::duration_cast<std::chrono::seconds>(in_flight_ttl_).count()});
    // With the channel released no steer ack can arrive any more, so its withheld events would
    // otherwise wait forever.
    recover_withheld_for_expired_channel(channel);
  }
}

// Recovered events go ahead of the events queued since, in their withheld order, so normal
// dispatch delivers them first.
void EventQueue::recover_withheld_for_expired_channel(const base::Uuid& channel) {
  auto it = withheld_.find(channel);
  if (it == withheld_.end()) return;
  Events recovered = std::move(it->second);
  withheld_.erase(it);
  const std::size_t count = recovered.size();
  Events& events = queues_[channel];
  events.insert(events.begin(), std::make_move_iterator(recovered.begin()),
                std::make_move_iterator(recovered.end()));
  // Recovery can push the queue past the cap: 3 recovered plus 499 queued makes 502, and the 2
  // newest events are dropped.
  trim_back(channel, events,
            "withheld-steer recovery overflow — dropped newest event to enforce cap");
  LOG_WARN(kLogTarget,
           "in-flight expiry recovered withheld steer event(s) — steer ack never arrived; normal "
           "dispatch will deliver",
           channel_field(channel), {"recovered", count});
}

// Unlike `push`, trimming drops from the back and writes one uncollapsed warning per dropped
// event.
void EventQueue::trim_back(const base::Uuid& channel, Events& events, std::string_view message) {
  while (events.size() > kQueueCap) {
    events.pop_back();
    LOG_WARN(kLogTarget, message, channel_field(channel), {"limit", kQueueCap});
  }
}

// A channel can be served only with queued events, no batch in flight, and no back-off or one
// whose time has come; a retry time equal to `now` counts as passed.
bool EventQueue::is_eligible(const base::Uuid& channel, const Events& events, Instant now) const {
  if (events.empty() || in_flight_.contains(channel)) return false;
  auto retry = retry_after_.find(channel);
  return retry == retry_after_.end() || retry->second <= now;
}

// Expects a non-empty queue, since it reads the front event. With `no_key` set (the channel has an
// interrupted request) only unmarked events are taken; otherwise the front event's mark, or its
// lack of one, decides which events may join.
std::vector<BatchEvent> EventQueue::take_batch(const base::Uuid& channel, Events& events,
                                               bool no_key) {
  auto marks_it = separate_marks_.find(channel);
  auto* marks = marks_it == separate_marks_.end() ? nullptr : &marks_it->second;
  std::vector<QueuedEvent> taken;
  if (marks == nullptr) {
    // No event of the channel carries a mark: the batch is simply the oldest events.
    const std::size_t count = std::min(events.size(), kMaxBatchEvents);
    taken.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
      taken.push_back(std::move(events.front()));
      events.pop_front();
    }
  } else {
    auto key_of = [&](const QueuedEvent& e) -> const std::string* {
      auto found = marks->find(e.event.id.to_hex());
      return found == marks->end() ? nullptr : &found->second;
    };
    std::optional<std::string> batch_key;
    if (!no_key) {
      if (const std::string* front_key = key_of(events.front())) batch_key = *front_key;
    }
    Events kept;
    for (auto& e : events) {
      const std::string* key = key_of(e);
      // Example: queue A,B,C,D with B and D marked "k". Front A is unmarked, so the batch is A,C
      // and B,D stay; had B been at the front, the batch would be B,D.
      bool same_key = batch_key ? (key != nullptr && *key == *batch_key) : key == nullptr;
      if (same_key && taken.size() < kMaxBatchEvents) {
        taken.push_back(std::move(e));
      } else {
        kept.push_back(std::move(e));
      }
    }
    // `kept` holds the skipped events in their original order, replacing the moved-from entries.
    events = std::move(kept);
    // Taken events lose their marks, and an emptied mark map is erased so the unmarked fast path
    // applies again.
    for (const auto& e : taken) marks->erase(e.event.id.to_hex());
    if (marks->empty()) separate_marks_.erase(marks_it);
  }
  std::vector<BatchEvent> batch;
  batch.reserve(taken.size());
  for (auto& e : taken) {
    batch.push_back(BatchEvent{std::move(e.event), std::move(e.prompt_tag), e.received_at});
  }
  // The batch is ordered by the events' own creation times, not by queue order; events with equal
  // times keep their queue order.
  std::stable_sort(batch.begin(), batch.end(), [](const BatchEvent& a, const BatchEvent& b) {
    return a.event.created_at < b.event.created_at;
  });
  return batch;
}

// Generations rise by one per dispatch and start at 1, which lets `mark_complete` tell the current
// batch from an older one.
void EventQueue::dispatch(FlushBatch& batch, Instant now, std::uint64_t dispatched) {
  batch.generation = ++last_generation_;
  in_flight_[batch.channel] =
      InFlight{detail::saturating_add(now, in_flight_ttl_), dispatched, batch.generation};
}

std::optional<FlushBatch> EventQueue::flush_next() {
  const Instant now = clock_.monotonic();
  expire_in_flight(now);

  // Among eligible channels, the one whose front event was received earliest wins; on a tie the
  // strict `<` keeps the first found in the map's iteration order.
  auto chosen = queues_.end();
  for (auto it = queues_.begin(); it != queues_.end(); ++it) {
    if (!is_eligible(it->first, it->second, now)) continue;
    if (chosen == queues_.end() ||
        it->second.front().received_at < chosen->second.front().received_at) {
      chosen = it;
    }
  }

  if (chosen != queues_.end()) {
    const base::Uuid channel = chosen->first;
    auto interrupted_it = interrupted_.find(channel);
    const bool has_interrupted = interrupted_it != interrupted_.end();
    std::vector<BatchEvent> taken = take_batch(channel, chosen->second, has_interrupted);
    // Emptied queues are erased so `queues_` does not accumulate idle channels.
    if (chosen->second.empty()) queues_.erase(chosen);

    std::vector<BatchEvent> interrupted;
    if (has_interrupted) {
      interrupted = std::move(interrupted_it->second);
      interrupted_.erase(interrupted_it);
    }
    // The steer flag travels only when a non-empty interrupted request goes with this batch; a
    // flag without one is discarded here.
    std::optional<bool> steer;
    if (auto steer_it = interrupted_steer_.find(channel); steer_it != interrupted_steer_.end()) {
      if (!interrupted.empty()) steer = steer_it->second;
      interrupted_steer_.erase(steer_it);
    }
    FlushBatch batch;
    batch.channel = channel;
    batch.steer = steer;
    // `taken` can only be empty when `no_key` was set and every queued event is marked, since an
    // unmarked front event always matches the batch key.
    if (!taken.empty()) {
      batch.events = std::move(taken);
      batch.interrupted = std::move(interrupted);
    } else {
      // Every queued event carries a mark: the interrupted request is served on its own and
      // the marked events wait for a later turn.
      batch.events = std::move(interrupted);
    }
    // The dispatched count covers `batch.events` only, not the interrupted events carried
    // alongside.
    dispatch(batch, now, batch.events.size());
    return batch;
  }

  // Nothing queued is due: serve an interrupted request on its own, back-off or not.
  for (auto it = interrupted_.begin(); it != interrupted_.end(); ++it) {
    // Channels with a batch in flight are skipped; a pending back-off does not block this path.
    if (in_flight_.contains(it->first)) continue;
    FlushBatch batch;
    batch.channel = it->first;
    batch.events = std::move(it->second);
    // Erasing invalidates `it`, which is harmless only because the loop returns right after.
    interrupted_.erase(it);
    if (auto steer_it = interrupted_steer_.find(batch.channel);
        steer_it != interrupted_steer_.end()) {
      batch.steer = steer_it->second;
      interrupted_steer_.erase(steer_it);
    }
    dispatch(batch, now, batch.events.size());
    return batch;
  }
  return std::nullopt;
}

// Mirrors the two cases of `flush_next`; it is not const because it releases expired channels
// first.
bool EventQueue::has_flushable_work() {
  const Instant now = clock_.monotonic();
  expire_in_flight(now);
  for (const auto& [channel, events] : queues_) {
    if (is_eligible(channel, events, now)) return true;
  }
  for (const auto& [channel, list] : interrupted_) {
    if (!in_flight_.contains(channel)) return true;
  }
  return false;
}

bool EventQueue::has_work() const {
  auto non_empty = [](const auto& entry) { return !entry.second.empty(); };
  return std::any_of(queues_.begin(), queues_.end(), non_empty) ||
         std::any_of(withheld_.begin(), withheld_.end(), non_empty);
}

std::size_t EventQueue::queued_channel_count() const {
  return static_cast<std::size_t>(std::count_if(
      queues_.begin(), queues_.end(), [](const auto& entry) { return !entry.second.empty(); }));
}

// An id that `detail::id_from_text` rejects matches nothing, even when the channel is queued.
bool EventQueue::is_queued(const base::Uuid& channel, std::string_view event_id) const {
  auto id = detail::id_from_text(event_id);
  auto it = queues_.find(channel);
  if (!id || it == queues_.end()) return false;
  return std::any_of(it->second.begin(), it->second.end(),
                     [&](const QueuedEvent& e) { return detail::has_id(e, id); });
}

void EventQueue::mark_complete(const base::Uuid& channel, DispatchGeneration generation) {
  auto it = in_flight_.find(channel);
  if (it == in_flight_.end()) {
    LOG_WARN(kLogTarget, "ignoring stale mark_complete — the channel has no batch in flight",
             channel_field(channel), {"generation", generation});
    return;
  }
  if (it->second.generation != generation) {
    LOG_WARN(kLogTarget,
             "ignoring stale mark_complete — the channel's batch in flight is a newer one",
             channel_field(channel), {"generation", generation},
             {"in_flight_generation", it->second.generation});
    return;
  }
  in_flight_.erase(it);
  // While a back-off is still pending, retry state survives so the attempt count keeps growing;
  // once it has passed, or there was none, completion counts as success and both the retry time
  // and the count are cleared.
  auto retry = retry_after_.find(channel);
  if (retry != retry_after_.end() && retry->second > clock_.monotonic()) {
    return;  // a requeued batch waits out its back-off and keeps counting attempts
  }
  if (retry != retry_after_.end()) retry_after_.erase(retry);
  retry_counts_.erase(channel);
}

// Copies every part of the channel's state; a channel the queue knows nothing about yields an
// empty view.
ChannelView EventQueue::inspect(const base::Uuid& channel) const {
  ChannelView view;
  if (auto it = queues_.find(channel); it != queues_.end()) {
    for (const auto& e : it->second) view.queued.push_back({e.event.id.to_hex(), e.received_at});
  }
  if (auto it = withheld_.find(channel); it != withheld_.end()) {
    for (const auto& e : it->second) view.withheld.push_back(e.event.id.to_hex());
  }
  if (auto it = interrupted_.find(channel); it != interrupted_.end()) {
    for (const auto& e : it->second) view.interrupted.push_back(e.event.id.to_hex());
  }
  if (auto it = interrupted_steer_.find(channel); it != interrupted_steer_.end()) {
    view.interrupted_steer = it->second;
  }
  if (auto it = retry_counts_.find(channel); it != retry_counts_.end()) {
    view.retry_count = it->second;
  }
  if (auto it = retry_after_.find(channel); it != retry_after_.end()) {
    view.retry_after = it->second;
  }
  if (auto it = in_flight_.find(channel); it != in_flight_.end()) {
    view.in_flight =
        ChannelView::InFlight{it->second.deadline, it->second.dispatched, it->second.generation};
  }
  if (auto it = separate_marks_.find(channel); it != separate_marks_.end()) {
    view.separate_marks.insert(it->second.begin(), it->second.end());
  }
  return view;
}

}  // namespace tavrel::queue
