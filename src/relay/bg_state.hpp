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
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/log_repeats.hpp"
#include "base/uuid.hpp"
#include "nostr/event.hpp"
#include "relay/log_text.hpp"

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
// Ids remembered while events lost to a full event channel are fetched again (beyond this many
// a relay that never ends its stored events would only grow memory; about 32 MB).
inline constexpr std::size_t kRecoveryIdsMax = 500'000;
// A request whose end of stored events has not come within this long no longer holds back the
// next re-request of its subscription (a relay may never send it).
inline constexpr auto kStoredEventsWait = std::chrono::seconds(30);

// Notice texts whose repeats are counted apart at once: beyond them, notices of further texts are
// counted together as "relay NOTICE: {}" until an interval ends.
inline constexpr std::size_t kNoticeTextsMax = 8;

// Event ids are SHA-256 digests: their first bytes are already uniform.
struct EventIdHash {
  std::size_t operator()(const nostr::EventId& id) const noexcept;
};

// The REQs of one subscription sent on the current connection whose end of stored events (EOSE
// or CLOSED) has not arrived yet: usually one, more when a request was sent again before the
// previous one ended (a new Subscribe, or one that took longer than kStoredEventsWait).
struct RequestInFlight {
  Instant sent_at;  // of the latest
  std::size_t outstanding = 1;
  // The oldest time of an event lost that this request does not fetch again: lost after it was
  // sent, or older than the since it asked from.
  std::optional<std::uint64_t> lost_after;
};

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
  explicit BgState(RelayClock relay_clock)
      : log_repeats(relay_clock.monotonic),
        notice_repeats(relay_clock.monotonic),
        clock(std::move(relay_clock)) {}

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

  // ---- Recovery of events lost to a full event channel ----
  // Requests awaiting their EOSE on the current connection, per channel and for membership.
  std::unordered_map<base::Uuid, RequestInFlight> channel_requests;
  std::optional<RequestInFlight> membership_request;
  // Ids handed to the main loop while any subscription has lost events: a re-request streams
  // every stored event from the oldest lost time again, far more than the dedup window holds.
  // Emptied once no subscription is recovering.
  std::unordered_set<nostr::EventId, EventIdHash> recovery_ids;
  bool recovery_ids_full_warned = false;

  // ---- Rate-limit gate and held frames ----
  std::optional<Instant> rate_limited_until;  // armed while present and in the future
  std::optional<GateEpisode> gate_episode;
  std::deque<nostr::Event> gated_observer_frames;
  std::deque<nostr::Event> observer_frames_in_flight;
  std::uint64_t observer_frames_dropped = 0;  // reported and reset by the paced drain
  std::deque<std::pair<std::string, nostr::Event>> gated_run_frames;  // (run id, frame)
  std::deque<RunFrameSent> run_frames_in_flight;

  // ---- Log lines ----
  // The warnings a relay can cause once per frame, collapsed by kind: the first of a kind is
  // written, later ones within the interval only counted. Notices are collapsed by their text
  // (`notice_repeats`, at most kNoticeTextsMax texts at once). Counts due are written on the ping
  // tick, all of them when a connection is lost and when the state goes with the task.
  log::RepeatedLines log_repeats;
  log::RepeatedLines notice_repeats;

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
  // An event time as a since value may hold it: never later than the wall clock now, so one
  // event dated in the future cannot make later requests skip everything until then.
  std::uint64_t clamp_to_now(std::uint64_t created_at) const;

  // ---- Recovery of lost events (loss_recovery.cpp) ----
  //
  // A lost event's time stays recorded until a request that asked from that time or earlier has
  // delivered its stored events (EOSE) on the current connection, so a connection that drops
  // before the resent events arrive asks for them again. One request per subscription is in
  // flight: losses while it streams wait for its EOSE, then one re-request covers them all.

  // True when the event was handed to the main loop already (dedup window or recovery ids).
  bool was_delivered(const nostr::EventId& id, const std::string& id_hex) const;
  // The event was handed to the main loop: remembered while some subscription is recovering.
  void remember_delivered(const nostr::EventId& id);
  // A channel event was dropped on a full event channel. True when a re-request must be queued
  // now; false while the channel's request in flight will be followed by one at its EOSE.
  bool note_channel_loss(const base::Uuid& channel, std::uint64_t created_at);
  bool note_membership_loss(std::uint64_t created_at);
  // A REQ of the channel (of membership) was sent on the current connection from `since`
  // (absent: from now).
  void note_channel_request(const base::Uuid& channel, std::optional<std::uint64_t> since);
  void note_membership_request(std::optional<std::uint64_t> since);
  // The relay ended the stored events of a subscription id: what the request covered is no
  // longer lost; what was lost meanwhile queues one re-request.
  void note_end_of_stored(std::string_view sub_id);
  // The relay closed a subscription id: its request ended without fetching anything more.
  void note_request_closed(std::string_view sub_id);
  // The connection is gone, and with it every request in flight.
  void forget_requests();
  // Requests past `kStoredEventsWait` stop holding back their subscription's re-request: one
  // is queued for what they left lost (they still count until they end).
  void expire_stale_requests();
  // A request of the channel (of membership) that should hold back a re-request: sent on this
  // connection, not ended, and not older than kStoredEventsWait.
  bool channel_request_in_flight(const base::Uuid& channel) const;
  bool membership_request_in_flight() const;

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
