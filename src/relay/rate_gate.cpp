// The rate-limit gate of `BgState`, its episode statistics, and the queues of observer and
// run-progress frames that are held back or await the relay's acknowledgement.
#include <algorithm>

#include "base/log.hpp"
#include "relay/bg_state.hpp"
#include "relay/jitter.hpp"
#include "relay/relay_error.hpp"

namespace tavrel::relay {
namespace {

// A hint below this many seconds is not trusted; the gate then waits `kDefaultGateSecs`.
constexpr std::uint64_t kMinGateHintSecs = 2;
// Example: a hint of 0 or 1 waits 5 s, and a hint of 30 waits 30 s; each is then scaled by the
// jitter.
constexpr std::uint64_t kDefaultGateSecs = 5;

// Converts seconds to nanoseconds, capped at the largest nanosecond count (about 9.2e9 s) instead
// of overflowing.
std::chrono::nanoseconds seconds_saturated(std::uint64_t secs) {
  constexpr auto kMaxSecs =
      static_cast<std::uint64_t>(std::chrono::nanoseconds::max().count() / 1'000'000'000);
  if (secs > kMaxSecs) return std::chrono::nanoseconds::max();
  return std::chrono::seconds(static_cast<std::int64_t>(secs));
}

// `at` + `d`, held at the clock's last instant instead of overflowing.
Instant saturating_add(Instant at, std::chrono::nanoseconds d) {
  if (d.count() > 0 && at > Instant::max() - d) return Instant::max();
  return at + d;
}

}  // namespace

void GateEpisode::log() const {
  // The episode's total armed time is logged in seconds, together with its counters.
  const double armed_secs = std::chrono::duration<double>(armed).count();
  LOG_INFO(kRelayLogTarget, "relay rate-limit gate cleared", {"armed_secs", armed_secs},
           {"run_frames_sent_late", run_frames_sent_late},
           {"run_frames_replaced", run_frames_replaced},
           {"run_frames_over_cap", run_frames_over_cap}, {"typing_not_sent", typing_not_sent},
           {"other_not_sent", other_not_sent});
}

Instant BgState::set_rate_limit_gate(std::uint64_t retry_hint_secs) {
  // Closes a gate whose instant has passed first and adds its armed time to the episode. Without
  // this, the new arm would count the idle gap since that gate ended as armed time.
  check_rate_gate();
  const Instant at = now();
  const std::uint64_t secs =
      retry_hint_secs >= kMinGateHintSecs ? retry_hint_secs : kDefaultGateSecs;
  const Instant candidate =
      saturating_add(at, jittered_duration(seconds_saturated(secs), clock.wall()));
  // The gate only moves later: a 10 s hint while a 60 s gate stands keeps the 60 s one.
  if (!rate_limited_until || *rate_limited_until <= candidate) rate_limited_until = candidate;

  // Starts a new episode, or re-arms an episode whose gate had cleared but whose summary has not
  // been logged yet.
  if (!gate_episode) {
    gate_episode.emplace();
    gate_episode->armed_since = at;
  } else if (!gate_episode->armed_since) {
    gate_episode->armed_since = at;
  }
  return *rate_limited_until;
}

std::optional<Instant> BgState::check_rate_gate() {
  if (!rate_limited_until) return std::nullopt;
  // While still armed, returns the instant the gate opens. At or after that instant the gate is
  // cleared here, so this call changes state and reports the gate open (nullopt).
  if (now() < *rate_limited_until) return rate_limited_until;
  const Instant gate = *rate_limited_until;
  rate_limited_until.reset();
  if (gate_episode && gate_episode->armed_since) {
    // Armed time accrues up to the gate's instant, not up to when it was found open.
    if (gate > *gate_episode->armed_since) gate_episode->armed += gate - *gate_episode->armed_since;
    gate_episode->armed_since.reset();
  }
  return std::nullopt;
}

void BgState::park_gated_observer_frame(nostr::Event frame) {
  // At the cap, the oldest parked frame gives way to the newest.
  if (gated_observer_frames.size() >= kGatedObserverFramesMax) {
    gated_observer_frames.pop_front();
    ++observer_frames_dropped;
    LOG_WARN(kRelayLogTarget, "gated observer queue full — dropped oldest frame",
             {"dropped_total", observer_frames_dropped});
  }
  gated_observer_frames.push_back(std::move(frame));
}

void BgState::track_observer_in_flight(nostr::Event frame) {
  // The in-flight window drops its oldest frame in the same way and counts it as lost.
  if (observer_frames_in_flight.size() >= kObserverFramesInFlightMax) {
    observer_frames_in_flight.pop_front();
    ++observer_frames_dropped;
    LOG_WARN(kRelayLogTarget, "observer acknowledgment window full — dropped oldest frame",
             {"dropped_total", observer_frames_dropped});
  }
  observer_frames_in_flight.push_back(std::move(frame));
}

void BgState::acknowledge_observer_frame(const std::string& event_id) {
  // A linear search by hex id: the first match is removed, and an id with no frame in flight
  // changes nothing.
  const auto it = std::find_if(observer_frames_in_flight.begin(), observer_frames_in_flight.end(),
                               [&](const nostr::Event& f) { return f.id.to_hex() == event_id; });
  if (it != observer_frames_in_flight.end()) observer_frames_in_flight.erase(it);
}

void BgState::requeue_observer_in_flight() {
  // Unacknowledged frames go ahead of the parked ones, in their sent order. The trim below drops
  // from the front, so past the cap the oldest requeued frames are lost first; they are counted
  // but not logged here.
  gated_observer_frames.insert(gated_observer_frames.begin(),
                               std::make_move_iterator(observer_frames_in_flight.begin()),
                               std::make_move_iterator(observer_frames_in_flight.end()));
  observer_frames_in_flight.clear();
  while (gated_observer_frames.size() > kGatedObserverFramesMax) {
    gated_observer_frames.pop_front();
    ++observer_frames_dropped;
  }
}

std::optional<nostr::Event> BgState::keep_run_frame_while_gated(nostr::Event frame, bool force) {
  // Only run-progress frames are parked; any other frame is handed back to be sent at once.
  if (frame.kind != kRunProgressFrameKind) return frame;
  // Unless forced, a frame goes straight out when the gate is open and nothing is parked, so it
  // never overtakes a parked frame.
  if (!force && !check_rate_gate() && gated_run_frames.empty()) return frame;
  std::optional<std::string> run = run_of(frame);
  if (!run) return frame;

  const auto parked = std::find_if(gated_run_frames.begin(), gated_run_frames.end(),
                                   [&](const auto& entry) { return entry.first == *run; });
  if (parked != gated_run_frames.end()) {
    // Each run keeps one frame: the newer one replaces the parked one, in its place in the queue.
    parked->second = std::move(frame);
    if (gate_episode) ++gate_episode->run_frames_replaced;
    return std::nullopt;
  }
  if (gated_run_frames.size() >= kGatedRunFramesMax) {
    // When the queue is full, the run parked longest loses its frame.
    gated_run_frames.pop_front();
    if (gate_episode) ++gate_episode->run_frames_over_cap;
  }
  gated_run_frames.emplace_back(std::move(*run), std::move(frame));
  return std::nullopt;
}

void BgState::track_run_in_flight(std::string run, nostr::Event frame) {
  const Instant at = now();
  std::erase_if(run_frames_in_flight, [&](const RunFrameSent& sent) {
    // Each run keeps only its latest sent frame, and frames older than the age limit are dropped.
    return sent.run == run || at - sent.sent_at > kRunFrameInFlightMaxAge;
  });
  if (run_frames_in_flight.size() >= kRunFramesInFlightMax) run_frames_in_flight.pop_front();
  run_frames_in_flight.push_back(RunFrameSent{std::move(run), at, std::move(frame)});
}

void BgState::requeue_run_in_flight() {
  const Instant at = now();
  while (!run_frames_in_flight.empty()) {
    // Walked newest first and pushed to the front, so the requeued frames keep their sent order
    // ahead of the parked ones; when the queue fills, the older ones are left out.
    RunFrameSent sent = std::move(run_frames_in_flight.back());
    run_frames_in_flight.pop_back();
    if (at - sent.sent_at > kRunFrameInFlightMaxAge) continue;
    if (gated_run_frames.size() >= kGatedRunFramesMax) continue;
    const bool run_parked = std::any_of(gated_run_frames.begin(), gated_run_frames.end(),
                                        [&](const auto& entry) { return entry.first == sent.run; });
    // A run that already has a parked frame keeps that frame.
    if (run_parked) continue;
    gated_run_frames.emplace_front(std::move(sent.run), std::move(sent.frame));
  }
}

}  // namespace tavrel::relay
