// Everything the relay background task remembers about its connection, in one record that
// outlives every reconnect: the channels the harness wants to hear (with their filters and the
// point in time to ask from), the ids already handed to the main loop (a two-generation window),
// the subscriptions that must be sent again, and the rate-limit gate with the observer and
// run-progress frames it holds back or that wait for the relay's acknowledgement.
//
// Owned by the background task alone and passed by reference to the functions that run inside
// it; no other task reads it, so nothing here locks. Every operation is plain state work: it
// never waits, never sends and never throws on relay-supplied data. The gate's operations log
// their fixed texts under the relay target (bg_state.cpp holds the subscription half,
// rate_gate.cpp the gate and the frame queues).
//
// Time is read through the `RelayClock` given at construction: the monotonic clock for instants
// (gate, pending channels, frames in flight), the wall clock for the jitter of the gate and for
// "now" in Unix seconds. Tests give their own clocks.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/uuid.hpp"
#include "nostr/event.hpp"

namespace tavrel::relay {

using Instant = std::chrono::steady_clock::time_point;

// Event kinds the relay client treats specially when publishing.
inline constexpr std::uint16_t kTypingIndicatorKind = 20002;
inline constexpr std::uint16_t kRunProgressFrameKind = 24220;

// Bounds of the held frames: they are fixed so that a long gate, or a relay that never
// acknowledges, cannot grow memory.
inline constexpr std::size_t kGatedObserverFramesMax = 256;
inline constexpr std::size_t kObserverFramesInFlightMax = 256;
inline constexpr std::size_t kGatedRunFramesMax = 32;
inline constexpr std::size_t kRunFramesInFlightMax = 32;
// A run-progress frame sent longer ago than this is not worth sending again.
inline constexpr auto kRunFrameInFlightMaxAge = std::chrono::seconds(10);

// The dedup window holds between half of this and this many ids.
inline constexpr std::size_t kDedupCapacity = 12000;

// The clocks the background state reads.
struct RelayClock {
  std::function<Instant()> monotonic;
  std::function<std::chrono::system_clock::time_point()> wall;

  static RelayClock system();
};

// Ids (64 lower-case hex characters) of events already handed to the main loop. Two
// generations: when the newer one reaches capacity / 2 ids, the older is discarded and the newer
// takes its place, so the window always remembers the most recent capacity / 2 to capacity ids.
class TwoGenDedup {
 public:
  explicit TwoGenDedup(std::size_t capacity = kDedupCapacity) : capacity_(capacity) {}

  // True when the id was new and is now remembered; false for a known id.
  bool insert(std::string id);
  // Forgets the id in both generations (its next delivery is then accepted).
  void remove(const std::string& id);
  bool contains(const std::string& id) const;

  std::size_t capacity() const { return capacity_; }
  const std::unordered_set<std::string>& current() const { return current_; }
  const std::unordered_set<std::string>& previous() const { return previous_; }

 private:
  std::unordered_set<std::string> current_;
  std::unordered_set<std::string> previous_;
  std::size_t capacity_;
};

// What a channel's REQ asks for when it is (re)sent: an optional kinds list (absent: no kinds
// filter) and whether the REQ also filters "#p" on the agent's key.
struct ChannelFilter {
  std::optional<std::vector<std::uint16_t>> kinds;
  bool mention_filter = false;

  friend bool operator==(const ChannelFilter&, const ChannelFilter&) = default;
};

// A run-progress frame that was sent and may have to be sent again.
struct RunFrameSent {
  std::string run;
  Instant sent_at;
  nostr::Event frame;
};

// Statistics of one rate-limit episode: from the first arming of the gate until the gate has
// opened and no run-progress frame is parked any more. Counters move only while it is open.
struct GateEpisode {
  std::optional<Instant> armed_since;  // absent while the gate has expired
  std::chrono::nanoseconds armed{0};   // armed time accumulated so far
  std::uint64_t run_frames_sent_late = 0;
  std::uint64_t run_frames_replaced = 0;
  std::uint64_t run_frames_over_cap = 0;
  std::uint64_t typing_not_sent = 0;
  std::uint64_t other_not_sent = 0;

  // INFO "relay rate-limit gate cleared" with armed_secs, run_frames_sent_late,
  // run_frames_replaced, run_frames_over_cap, typing_not_sent and other_not_sent.
  void log() const;
};

// The run id of a run-progress frame: the second value of the first "run" tag whose second value
// is not empty. The caller checks the kind.
std::optional<std::string> run_of(const nostr::Event& frame);

struct BgState {
  BgState() : BgState(RelayClock::system()) {}
  explicit BgState(RelayClock clock) : clock(std::move(clock)) {}

  // ---- Per-channel subscription state ----
  std::unordered_map<base::Uuid, std::string> subscriptions;  // channel → "ch-" + channel
  std::unordered_map<base::Uuid, ChannelFilter> channel_filters;
  std::unordered_map<base::Uuid, std::uint64_t> channel_requested_since;
  std::unordered_map<base::Uuid, std::uint64_t> channel_last_seen;   // only grows
  std::unordered_map<base::Uuid, std::uint64_t> channel_lost_since;  // only shrinks
  std::unordered_map<base::Uuid, Instant> rate_limited_pending;      // send from that instant
  std::unordered_set<base::Uuid> resubscribe_retry;

  // ---- Connection-wide subscription state ----
  std::optional<std::uint64_t> startup_watermark;
  std::optional<std::uint64_t> membership_since;
  std::optional<std::uint64_t> membership_lost_since;
  bool membership_wanted = false;
  bool observer_control_wanted = false;
  bool proactive_resubscribe_pending = false;
  bool membership_resub_pending = false;
  bool observer_control_resub_pending = false;

  TwoGenDedup dedup;

  // ---- Rate-limit gate and held frames ----
  std::optional<Instant> rate_limited_until;  // armed while present and in the future
  std::optional<GateEpisode> gate_episode;
  std::deque<nostr::Event> gated_observer_frames;
  std::deque<nostr::Event> observer_frames_in_flight;
  std::uint64_t observer_frames_dropped = 0;  // reported and reset by the paced drain
  std::deque<std::pair<std::string, nostr::Event>> gated_run_frames;  // (run id, frame)
  std::deque<RunFrameSent> run_frames_in_flight;

  // ---- Reconnection ----
  std::uint64_t reconnect_backoff_step = 0;

  RelayClock clock;

  Instant now() const { return clock.monotonic(); }
  // Whole Unix seconds of the wall clock; 0 before 1970.
  std::uint64_t now_unix_seconds() const;

  // ---- Subscriptions and deduplication ----

  // True for an event not seen before; then raises the channel's last-seen time to its
  // created_at. False for a duplicate, with nothing changed.
  bool record_event(const base::Uuid& channel, const nostr::Event& event);
  // Where a channel's subscription starts when it is sent again: the smaller of its last-seen
  // and lost-since times when it has either, else its requested since, else the startup
  // watermark (absent when never set).
  std::optional<std::uint64_t> channel_since(const base::Uuid& channel) const;
  // Forgets the channel's last-seen, requested-since and lost-since times, its filter, its
  // pending rate-limited REQ and its retry mark. Leaves `subscriptions` to the caller.
  void clear_channel_state(const base::Uuid& channel);

  // ---- Rate-limit gate ----

  // Arms the gate for the hint (seconds; below 2 counts as 5), jittered; the gate only ever
  // moves later. Opens an episode, or marks an open one armed again. Returns the gate instant.
  Instant set_rate_limit_gate(std::uint64_t retry_hint_secs);
  // The gate instant while the gate is armed; absent once it has passed (at the exact instant
  // it is open), in which case it is removed and its armed span added to the episode.
  std::optional<Instant> check_rate_gate();

  // ---- Observer frames (kind 24200) ----

  // Queued for the paced drain; the oldest is dropped (and warned about) beyond 256.
  void park_gated_observer_frame(nostr::Event frame);
  // Sent and awaiting an OK; the oldest is dropped (and warned about) beyond 256.
  void track_observer_in_flight(nostr::Event frame);
  // Removes the first in-flight frame whose lower-case hex id equals `event_id`.
  void acknowledge_observer_frame(const std::string& event_id);
  // Every in-flight frame goes back to the front of the gated queue, in order; then the oldest
  // are dropped (counted, not logged) until 256 remain.
  void requeue_observer_in_flight();

  // ---- Run-progress frames (kind 24220) ----

  // Parks a run-progress frame that has a run id while sends are held back (the gate is armed,
  // run frames are already parked, or `force`): it replaces the parked frame of its run in
  // place, or joins the back (dropping the oldest run beyond 32). Returns the frame when it was
  // not parked.
  std::optional<nostr::Event> keep_run_frame_while_gated(nostr::Event frame, bool force);
  // A frame of `run` was just sent: drops older entries of that run and entries older than
  // 10 s, the oldest beyond 32, and records this one.
  void track_run_in_flight(std::string run, nostr::Event frame);
  // The newest in-flight frame of each run that is at most 10 s old goes back to the front of
  // the parked frames, in sending order, unless its run already has a parked frame or 32 are
  // parked.
  void requeue_run_in_flight();
};

}  // namespace tavrel::relay
