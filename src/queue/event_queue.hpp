// The per-channel event queue: every admitted event waits here, in the queue of its channel,
// until a turn answers it.
//
// Contract:
// - One owner: the main loop's task creates the queue and calls every operation, one at a time.
//   No lock; no operation blocks, waits, throws on input or reports an error. Problems are
//   logged (target `tavrel_acp::queue`, the channel as field `channel_id`) and the queue stays
//   consistent.
// - A channel's queue holds at most `kQueueCap` events; `push` drops the oldest to make room,
//   operations that put events back at the front drop the newest instead. Whoever posts can make
//   `push` drop an event each time, so its warning is written once per interval with a count
//   (`log::RepeatedLines`, on the queue's monotonic clock; a count still pending is written by
//   the next push, by `flush_due_logs` or when the queue goes).
// - `flush_next` hands out the next batch (at most `kMaxBatchEvents` queued events of one
//   channel) and marks its channel in flight: no second batch of that channel leaves until the
//   batch is settled with `mark_complete(channel, batch.generation)`, or until its in-flight
//   deadline passes and the queue releases the channel by itself (the batch's events are then
//   lost, and logged as such). A completion that names another batch than the one in flight is
//   logged and ignored, so a late completion of a released batch never settles a newer one.
// - A batch comes back in one of three ways before it is settled: `requeue` (a failed turn:
//   front of the queue, exponential back-off, dead letter after `kMaxRetries` retries),
//   `requeue_preserve_timestamps` (never started: front of the queue, nothing counted) or
//   `requeue_as_cancelled` (cut off by a control signal: kept as the channel's interrupted
//   request, served again with the channel's next batch). The first two put the batch's
//   interrupted request and steer flag back as well, so a cut-off request is never forgotten.
// - Events that arrive while a turn runs can be kept apart (`mark_separate`: batched only with
//   events of the same key) or withheld while a native steer of them is pending
//   (`mark_native_steer_pending`, then `remove_event` or `release_native_steer`).
// - Time comes from the `QueueClock` given at construction: the monotonic clock for queue
//   times, back-offs and deadlines, the wall clock only for the retry jitter. Nothing wakes
//   anyone: the owner polls `has_flushable_work` and dispatches after every intake and
//   completion.
// - Event ids are passed as 64 lower-case hexadecimal characters and compared as that text; an
//   id in any other form matches nothing.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/log_repeats.hpp"
#include "base/uuid.hpp"
#include "config/options.hpp"
#include "queue/batch.hpp"

namespace tavrel::queue {

// Most events a channel's queue holds.
inline constexpr std::size_t kQueueCap = 500;
// Most queued events one batch takes.
inline constexpr std::size_t kMaxBatchEvents = 50;
// In-flight time of a batch until the owner sets its own (maximum turn duration + buffer).
inline constexpr auto kDefaultInFlightTtl = std::chrono::seconds(7300);
// Added to an accepted steer's turn duration when the in-flight deadline is extended.
inline constexpr auto kInFlightDeadlineBuffer = std::chrono::seconds(100);
// Retries of a failing batch before it is dead-lettered.
inline constexpr std::uint32_t kMaxRetries = 10;
// Back-off of the first retry, doubled for each further attempt (at most `kMaxBackoffDoublings`
// times) and capped at `kMaxRetryDelay`; then multiplied by a jitter factor in [0.8, 1.2).
inline constexpr auto kBaseRetryDelay = std::chrono::seconds(5);
inline constexpr std::uint32_t kMaxBackoffDoublings = 6;
inline constexpr auto kMaxRetryDelay = std::chrono::seconds(300);

// The clocks the queue reads. Tests give their own; `system()` reads the real ones.
struct QueueClock {
  std::function<Instant()> monotonic;
  std::function<std::chrono::system_clock::time_point()> wall;

  static QueueClock system();
};

// The jitter factor of a retry delay at a wall-clock time: 0.8 + 0.4 × (sub-second
// nanoseconds ÷ 10^9), or 0.8 before the Unix epoch.
double retry_jitter_factor(std::chrono::system_clock::time_point wall);
// The back-off before retry `attempt` (1-based), before jitter: 5 s doubled per attempt, at
// most 300 s.
std::chrono::seconds retry_base_delay(std::uint32_t attempt);

// What the queue holds for one channel, for inspection (tests, diagnostics).
struct ChannelView {
  struct Queued {
    std::string id;  // lower-case hex
    Instant received_at{};
  };
  struct InFlight {
    Instant deadline{};
    std::uint64_t dispatched = 0;
    DispatchGeneration generation = 0;
  };
  std::vector<Queued> queued;  // front first
  std::vector<std::string> withheld;
  std::vector<std::string> interrupted;
  std::optional<bool> interrupted_steer;
  std::optional<std::uint32_t> retry_count;
  std::optional<Instant> retry_after;
  std::optional<InFlight> in_flight;
  std::map<std::string, std::string> separate_marks;  // event id → batch key

  // True when the queue keeps nothing at all for the channel.
  bool empty() const {
    return queued.empty() && withheld.empty() && interrupted.empty() && !interrupted_steer &&
           !retry_count && !retry_after && !in_flight && separate_marks.empty();
  }
};

class EventQueue {
 public:
  explicit EventQueue(config::DedupMode dedup_mode, QueueClock clock = QueueClock::system());

  // The queue's monotonic time; the owner stamps `QueuedEvent::received_at` with it.
  Instant now() const { return clock_.monotonic(); }

  // Added to the dispatch time to form a channel's in-flight deadline. The owner sets it once,
  // right after construction, to the maximum turn duration plus 100 seconds.
  std::chrono::nanoseconds in_flight_ttl() const { return in_flight_ttl_; }
  void set_in_flight_ttl(std::chrono::nanoseconds ttl) { in_flight_ttl_ = ttl; }

  // --- Intake and dispatch ---

  // Queues the event in its channel; false when it was dropped (drop mode, channel in flight).
  bool push(QueuedEvent event);
  // Releases expired in-flight channels, then takes the next batch and marks its channel in
  // flight; nothing when no work is due.
  std::optional<FlushBatch> flush_next();
  // Whether `flush_next` would return a batch now (releases expired channels first).
  bool has_flushable_work();
  // Whether some channel has queued or withheld events (interrupted requests, batches in
  // flight and back-offs do not count).
  bool has_work() const;
  // How many channels have a batch in flight.
  std::size_t in_flight_count() const { return in_flight_.size(); }
  // How many channels hold queued events (withheld and interrupted events do not count).
  std::size_t queued_channel_count() const;
  // Whether the channel's queue holds the event (withheld and interrupted events do not count).
  bool is_queued(const base::Uuid& channel, std::string_view event_id) const;
  // Settles the batch of the given generation: ends the channel's in-flight state and clears
  // its retry state unless a back-off is still pending. Does nothing but log when the channel's
  // batch in flight is not that one (released by its deadline, or already settled).
  void mark_complete(const base::Uuid& channel, DispatchGeneration generation);

  // --- Putting batches back ---

  // A failed turn: counts the failure and puts the batch back at the front of its channel with
  // a back-off; on the failure after the last retry returns the batch untouched (dead letter)
  // and forgets the channel's retry state.
  std::optional<FlushBatch> requeue(FlushBatch batch);
  // A batch that never started: back at the front, first queue times kept, nothing counted.
  void requeue_preserve_timestamps(FlushBatch batch);
  // A turn cut off by a control signal: its interrupted and new events are appended to the
  // channel's interrupted request, and the steer flag is recorded.
  void requeue_as_cancelled(FlushBatch batch, bool steer);
  // Drops back-offs that have passed and retry counts of channels that have nothing left.
  void compact_expired_state();

  // --- Mid-turn messages and removal ---

  // Batches the queued event only with events of the same key from now on; no-op when the
  // event is not queued.
  void mark_separate(const base::Uuid& channel, std::string_view event_id, std::string key);
  // Takes the queued event out of the queue while a native steer of it awaits the agent's
  // answer; false when it is not queued.
  bool mark_native_steer_pending(const base::Uuid& channel, std::string_view event_id);
  // A refused or unanswered steer: the withheld event goes back to the front of its queue.
  void release_native_steer(const base::Uuid& channel, std::string_view event_id);
  // An accepted steer: the channel's in-flight deadline becomes now + seconds + 100 s when that
  // is later; it is never shortened.
  void extend_in_flight_deadline(const base::Uuid& channel, std::uint64_t seconds);
  // The withheld event of a pending steer, as the running turn would see it in its batch; none
  // when the channel withholds no such event.
  std::optional<BatchEvent> withheld_event(const base::Uuid& channel,
                                           std::string_view event_id) const;
  // Removes every copy of the event from the channel's withheld list and queue, and its mark.
  void remove_event(const base::Uuid& channel, std::string_view event_id);
  // Forgets everything the queue holds for the channel except a batch in flight; returns the
  // ids of the events that were queued, in queue order.
  std::vector<std::string> drain_channel(const base::Uuid& channel);

  ChannelView inspect(const base::Uuid& channel) const;

  // Writes the counts of repeated warnings whose interval has ended.
  void flush_due_logs() { log_repeats_.flush_due(); }

 private:
  struct InFlight {
    Instant deadline{};
    std::uint64_t dispatched = 0;
    DispatchGeneration generation = 0;
  };
  using Events = std::deque<QueuedEvent>;

  void expire_in_flight(Instant now);
  void recover_withheld_for_expired_channel(const base::Uuid& channel);
  bool is_eligible(const base::Uuid& channel, const Events& events, Instant now) const;
  // Marks the channel in flight and gives the batch its generation.
  void dispatch(FlushBatch& batch, Instant now, std::uint64_t dispatched);
  std::vector<BatchEvent> take_batch(const base::Uuid& channel, Events& events, bool no_key);
  // Puts a returned batch's events at the front of its queue (dropping the newest beyond the
  // cap, each with `overflow_message`), then gives back its interrupted request.
  void put_back_front(FlushBatch& batch, std::string_view overflow_message);
  void restore_interrupted(FlushBatch& batch);
  // Drops the newest events beyond the cap, one warning each.
  static void trim_back(const base::Uuid& channel, Events& events, std::string_view message);

  config::DedupMode dedup_mode_;
  QueueClock clock_;
  log::RepeatedLines log_repeats_;
  std::chrono::nanoseconds in_flight_ttl_ = kDefaultInFlightTtl;
  DispatchGeneration last_generation_ = 0;

  std::unordered_map<base::Uuid, Events> queues_;
  std::unordered_map<base::Uuid, InFlight> in_flight_;
  std::unordered_map<base::Uuid, Instant> retry_after_;
  std::unordered_map<base::Uuid, std::uint32_t> retry_counts_;
  std::unordered_map<base::Uuid, std::vector<BatchEvent>> interrupted_;
  std::unordered_map<base::Uuid, bool> interrupted_steer_;
  std::unordered_map<base::Uuid, Events> withheld_;
  std::unordered_map<base::Uuid, std::unordered_map<std::string, std::string>> separate_marks_;
};

}  // namespace tavrel::queue
