/*
 * Releases what the rate-limit gate held back, one send per pass. `drain_parked_work` first
 * resends the deferred control subscriptions, but only while the gate is open. It then hands
 * whatever budget is left, in turn, to the channel REQs parked for the gate, the failed
 * resubscriptions, the parked run-progress frames and the parked observer frames, and each step
 * returns how many it sent. Items that cannot be sent stay in their queue in `BgState` for a later
 * pass. The pass then closes the gate episode once nothing holds it, and sets the deadline of the
 * next pass.
 */
#include "relay/paced_drain.hpp"

#include <fmt/format.h>

#include <vector>

#include "base/log.hpp"
#include "relay/commands.hpp"

namespace tavrel::relay {
namespace {

// Returns the budget left after `sent` sends, held at zero instead of wrapping around below it.
std::size_t spend(std::size_t budget, std::size_t sent) {
  return sent >= budget ? 0 : budget - sent;
}

}  // namespace

// Also true while only the gate instant or an open episode remains, so a pass still runs to clear
// the gate and log the episode.
bool has_parked_work(const BgState& state) {
  return state.membership_resub_pending || state.observer_control_resub_pending ||
         !state.rate_limited_pending.empty() || !state.resubscribe_retry.empty() ||
         !state.gated_run_frames.empty() || !state.gated_observer_frames.empty() ||
         state.gate_episode.has_value() || state.rate_limited_until.has_value();
}

runtime::awaitable<std::size_t> drain_rate_limited_pending(ws_client::WebSocket& websocket,
                                                           BgState& state,
                                                           const RelayContext& context,
                                                           std::size_t budget) {
  const Instant now = state.now();
  // The due channels are collected first, because handling them erases from and writes to the map
  // being walked.
  std::vector<base::Uuid> due;
  for (const auto& [channel, at] : state.rate_limited_pending) {
    if (due.size() >= budget) break;
    // Only channels whose parked-until instant has passed are taken; later ones wait for a later
    // pass, and the walk stops once `budget` are due.
    if (at <= now) due.push_back(channel);
  }
  if (due.empty()) co_return 0;
  LOG_DEBUG(kRelayLogTarget,
            fmt::format("draining {} rate_limited_pending channel(s)", due.size()));
  std::size_t sent = 0;
  for (const base::Uuid& channel : due) {
    switch (co_await resend_channel_subscribe(websocket, state, context, channel)) {
      // This step leaves the entry and its due time as they are.
      case ChannelResend::kGated:
        break;
      case ChannelResend::kNoFilter:
        LOG_WARN(kRelayLogTarget,
                 fmt::format("missing filter for channel {} in rate_limited_pending — dropping",
                             channel.to_string()));
        state.rate_limited_pending.erase(channel);
        break;
      case ChannelResend::kSent:
        state.rate_limited_pending.erase(channel);
        ++sent;
        break;
      case ChannelResend::kFailed:
        // The penalty counts from after the failed send, not from the start of the pass.
        state.rate_limited_pending.insert_or_assign(channel,
                                                    state.now() + context.timings.drain_penalty);
        LOG_WARN(kRelayLogTarget,
                 fmt::format("drain_rate_limited_pending: REQ failed for channel {} — re-queued "
                             "with +5s penalty",
                             channel.to_string()));
        break;
    }
  }
  co_return sent;
}

runtime::awaitable<std::size_t> drain_resubscribe_retry(ws_client::WebSocket& websocket,
                                                        BgState& state, const RelayContext& context,
                                                        std::size_t budget) {
  std::vector<base::Uuid> taken;
  // Unlike the step above, these entries carry no due time: the first `budget` in the set's order
  // are taken.
  for (const base::Uuid& channel : state.resubscribe_retry) {
    if (taken.size() >= budget) break;
    taken.push_back(channel);
  }
  if (taken.empty()) co_return 0;
  LOG_DEBUG(kRelayLogTarget, fmt::format("draining {} resubscribe_retry channel(s)", taken.size()));
  std::size_t sent = 0;
  for (const base::Uuid& channel : taken) {
    switch (co_await resend_channel_subscribe(websocket, state, context, channel)) {
      case ChannelResend::kGated:
        // Here a gated channel leaves the retry set, unlike a failed one, which stays for the next
        // pass.
        state.resubscribe_retry.erase(channel);
        break;
      case ChannelResend::kNoFilter:
        LOG_WARN(kRelayLogTarget,
                 fmt::format("missing filter for channel {} in resubscribe_retry — dropping",
                             channel.to_string()));
        state.resubscribe_retry.erase(channel);
        break;
      case ChannelResend::kSent:
        state.resubscribe_retry.erase(channel);
        ++sent;
        break;
      case ChannelResend::kFailed:
        LOG_WARN(kRelayLogTarget,
                 fmt::format("drain_resubscribe_retry: REQ still failing for channel {} — will "
                             "retry",
                             channel.to_string()));
        break;
    }
  }
  co_return sent;
}

runtime::awaitable<std::size_t> drain_gated_run_pending(ws_client::WebSocket& websocket,
                                                        BgState& state, const RelayContext& context,
                                                        std::size_t budget) {
  std::size_t sent = 0;
  while (sent < budget) {
    // Checked before each send, because `check_rate_gate` also clears a gate whose instant has
    // passed and adds its armed time to the episode.
    if (state.check_rate_gate()) break;
    if (state.gated_run_frames.empty()) break;
    auto [run, frame] = std::move(state.gated_run_frames.front());
    state.gated_run_frames.pop_front();
    if (!co_await send_publish_event_frame(websocket, context.timings.send_limit, frame)) {
      // A failed send puts the frame back at the head, so the run keeps its place and order, and
      // it ends the step.
      state.gated_run_frames.emplace_front(std::move(run), std::move(frame));
      break;
    }
    if (state.gate_episode) ++state.gate_episode->run_frames_sent_late;
    // Sent frames wait in the in-flight list until the relay acknowledges them.
    state.track_run_in_flight(std::move(run), std::move(frame));
    ++sent;
  }
  co_return sent;
}

runtime::awaitable<std::size_t> drain_gated_observer_pending(ws_client::WebSocket& websocket,
                                                             BgState& state,
                                                             const RelayContext& context,
                                                             std::size_t budget) {
  std::size_t sent = 0;
  while (sent < budget) {
    if (state.check_rate_gate()) break;
    if (state.gated_observer_frames.empty()) break;
    nostr::Event frame = std::move(state.gated_observer_frames.front());
    state.gated_observer_frames.pop_front();
    if (!co_await send_publish_event_frame(websocket, context.timings.send_limit, frame)) {
      state.gated_observer_frames.push_front(std::move(frame));
      break;
    }
    state.track_observer_in_flight(std::move(frame));
    ++sent;
  }
  // Overflow losses are reported once, after the queue has drained, and then counted from zero
  // again.
  if (state.gated_observer_frames.empty() && state.observer_frames_dropped != 0) {
    LOG_WARN(kRelayLogTarget, "observer frames lost to gated-queue overflow",
             {"observer_frames_dropped", state.observer_frames_dropped});
    state.observer_frames_dropped = 0;
  }
  co_return sent;
}

runtime::awaitable<void> drain_parked_work(ws_client::WebSocket& websocket, BgState& state,
                                           const RelayContext& context,
                                           std::optional<Instant>& drain_deadline) {
  // One send per pass; with a 125 ms pacing interval, that is at most eight sends a second.
  std::size_t budget = 1;
  bool did_work = false;
  const auto limit = context.timings.send_limit;

  // Control subscriptions go first, and only while the gate is open. The membership one uses the
  // single send, so the observer one waits when both are pending.
  if (!state.check_rate_gate()) {
    if (state.membership_resub_pending) {
      const auto since = membership_resubscribe_since(state);
      if (co_await send_membership_subscribe(websocket, limit, since, context.agent())) {
        state.membership_resub_pending = false;
        // Recorded as a request in flight, so the relay's end of stored events can clear or keep
        // the lost time this request covers.
        state.note_membership_request(since);
        budget = spend(budget, 1);
        did_work = true;
      } else {
        LOG_WARN(kRelayLogTarget,
                 "membership control resub after rate-limit failed — will retry next drain");
      }
    }
    if (state.observer_control_resub_pending && budget > 0) {
      if (co_await send_observer_control_subscribe(websocket, limit, context.agent())) {
        state.observer_control_resub_pending = false;
        budget = spend(budget, 1);
        did_work = true;
      } else {
        LOG_WARN(kRelayLogTarget,
                 "observer control resub after rate-limit failed — will retry next drain");
      }
    }
  }

  // Each step runs only while budget is left.
  std::size_t n = 0;
  if (budget > 0 && !state.rate_limited_pending.empty()) {
    n = co_await drain_rate_limited_pending(websocket, state, context, budget);
    if (n > 0) did_work = true;
    budget = spend(budget, n);
  }
  if (budget > 0 && !state.resubscribe_retry.empty()) {
    n = co_await drain_resubscribe_retry(websocket, state, context, budget);
    if (n > 0) did_work = true;
    budget = spend(budget, n);
  }
  if (budget > 0 && !state.gated_run_frames.empty()) {
    n = co_await drain_gated_run_pending(websocket, state, context, budget);
    if (n > 0) did_work = true;
    budget = spend(budget, n);
  }
  if (budget > 0 && !state.gated_observer_frames.empty()) {
    n = co_await drain_gated_observer_pending(websocket, state, context, budget);
    if (n > 0) did_work = true;
  }

  const auto gate = state.check_rate_gate();
  // The episode ends once the gate is open and no run frame waits; parked observer frames do not
  // hold it open.
  if (state.gate_episode && !gate && state.gated_run_frames.empty()) {
    state.gate_episode->log();
    state.gate_episode.reset();
  }

  if (did_work) {
    // After a send, the next pass waits a pacing interval, even if more is due.
    drain_deadline = state.now() + context.timings.pacing;
  } else if (state.gated_observer_frames.empty() && state.gated_run_frames.empty() &&
             !state.gate_episode) {
    // Nothing held back: the deadline stays as it was.
  } else if (gate) {
    // Frames or an episode still wait behind a closed gate, so the next pass comes at the gate's
    // instant.
    drain_deadline = *gate;
  } else {
    // The gate is open yet frames still wait, for instance after a failed send, so the next pass
    // is tried after a pacing interval.
    drain_deadline = state.now() + context.timings.pacing;
  }
}

}  // namespace tavrel::relay
