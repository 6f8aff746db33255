/*
 * Carries out relay commands on the live websocket, or records their intent in BgState for later
 * resubscription and paced draining when they cannot be carried out. execute_connected_command
 * dispatches on the command's variant to one handler per kind. The subscribe and publish handlers
 * consult the rate-limit gate first, then either send through one of the frame senders or park the
 * work in state. Channel subscriptions keep a requested since fixed by their first Subscribe, and
 * prefer the last-seen time when one exists. Only a failed subscription send yields false, which
 * tells the caller to reconnect; apply_command_to_state is the counterpart that sends nothing.
 */
#include "relay/commands.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "base/log.hpp"
#include "base/overloaded.hpp"
#include "core/kind.hpp"
#include "relay/wire.hpp"

namespace tavrel::relay {
namespace {

std::optional<nostr::PublicKey> mention_key(const ChannelFilter& filter,
                                            const nostr::PublicKey& agent) {
  // The key is the agent itself. channel_filter gets it only for subscriptions that ask for
  // mentions, so without the flag the REQ carries no "#p".
  if (!filter.mention_filter) return std::nullopt;
  return agent;
}

// The start time a channel keeps from its first Subscribe: the command's own since, else the
// startup watermark, else now.
void fix_requested_since(BgState& state, const base::Uuid& channel,
                         std::optional<std::uint64_t> since) {
  // The first value recorded for a channel stands; later Subscribe commands with another since do
  // not move it.
  if (state.channel_requested_since.contains(channel)) return;
  std::uint64_t value = 0;
  if (since) {
    value = *since;
  } else if (state.startup_watermark) {
    value = *state.startup_watermark;
  } else {
    value = state.now_unix_seconds();
  }
  state.channel_requested_since.emplace(channel, value);
}

void set_startup_watermark(BgState& state, std::uint64_t seconds) {
  state.startup_watermark = seconds;
  // The watermark is replaced every time, but membership_since is only filled in while still
  // empty, so a membership start already in use survives a new watermark.
  if (!state.membership_since) state.membership_since = seconds;
}

runtime::awaitable<bool> send_text(ws_client::WebSocket& websocket, std::string text,
                                   std::chrono::nanoseconds limit, std::string& error) {
  auto sent = co_await ws_send_timeout(websocket, OutgoingMessage::text(std::move(text)), limit);
  if (!sent) {
    // The error is turned into text for the caller's log line; the caller's result is only the
    // boolean.
    error = sent.error().to_string();
    co_return false;
  }
  co_return true;
}

runtime::awaitable<bool> subscribe_channel(RelayCommand::Subscribe command,
                                           ws_client::WebSocket& websocket, BgState& state,
                                           const RelayContext& context) {
  // Copied out because `command` is moved into apply_command_to_state below, after which it cannot
  // be read.
  const base::Uuid channel = command.channel;
  if (const auto gate = state.check_rate_gate()) {
    LOG_DEBUG(kRelayLogTarget,
              fmt::format("rate-gated: deferring REQ for channel {} to rate_limited_pending",
                          channel.to_string()));
    // While gated, the intent is recorded and the channel parked with the gate's value. The result
    // is true, because waiting for the gate is no reason to reconnect.
    apply_command_to_state(state, RelayCommand{std::move(command)});
    state.rate_limited_pending.insert_or_assign(channel, *gate);
    co_return true;
  }
  fix_requested_since(state, channel, command.since);
  std::optional<std::uint64_t> since;
  if (const auto seen = state.channel_last_seen.find(channel);
      seen != state.channel_last_seen.end()) {
    since = seen->second;
  } else {
    // at() cannot throw here, because fix_requested_since above guarantees an entry. A channel
    // already seen resumes from its last-seen time instead: requested 1000 but last seen 1500
    // gives since 1500.
    since = state.channel_requested_since.at(channel);
  }
  ChannelFilter filter{command.kinds, command.mention_filter};
  const bool sent = co_await send_subscribe(websocket, context.timings.send_limit, since,
                                            context.agent(), filter, channel);
  if (!sent) {
    LOG_WARN(kRelayLogTarget,
             fmt::format("subscribe REQ failed for channel {} — recording intent for reconnect",
                         channel.to_string()));
    // The intent is recorded so the resubscription after a reconnect sends this REQ; false asks
    // the caller to reconnect.
    apply_command_to_state(state, RelayCommand{std::move(command)});
    co_return false;
  }
  // The bookkeeping happens only after the REQ was written: the channel counts as subscribed with
  // its filter, and any parked or retry entry for it is cleared.
  state.subscriptions.insert_or_assign(channel, channel_sub_id(channel));
  state.channel_filters.insert_or_assign(channel, std::move(filter));
  state.note_channel_request(channel, since);
  state.rate_limited_pending.erase(channel);
  state.resubscribe_retry.erase(channel);
  co_return true;
}

runtime::awaitable<bool> unsubscribe_channel(base::Uuid channel, ws_client::WebSocket& websocket,
                                             BgState& state, const RelayContext& context) {
  if (const auto it = state.subscriptions.find(channel); it != state.subscriptions.end()) {
    // The id is moved out before erase(), which invalidates the iterator.
    const std::string sub_id = std::move(it->second);
    state.subscriptions.erase(it);
    // A CLOSE that fails is of no consequence: the channel is forgotten here all the same.
    (void)co_await ws_send_timeout(websocket, OutgoingMessage::text(close_frame(sub_id)),
                                   context.timings.send_limit);
    LOG_DEBUG(kRelayLogTarget, fmt::format("unsubscribed from channel {}", channel.to_string()));
  }
  // Runs whether or not the channel was subscribed, so an Unsubscribe for an unknown channel still
  // clears its leftovers and returns true.
  state.clear_channel_state(channel);
  co_return true;
}

runtime::awaitable<bool> subscribe_membership(ws_client::WebSocket& websocket, BgState& state,
                                              const RelayContext& context) {
  // Set before the gate check, so a deferred or failed request is still wanted after a reconnect.
  state.membership_wanted = true;
  if (state.check_rate_gate()) {
    LOG_DEBUG(kRelayLogTarget, "rate-gated: deferring membership subscription");
    state.membership_resub_pending = true;
    co_return true;
  }
  std::optional<std::uint64_t> since = state.membership_since;
  // Without a seen time, the startup watermark is the start. With neither, since stays empty and
  // the frame sender's since rule applies.
  if (!since) since = state.startup_watermark;
  const bool sent = co_await send_membership_subscribe(websocket, context.timings.send_limit, since,
                                                       context.agent());
  if (!sent) {
    LOG_WARN(kRelayLogTarget, "membership subscribe REQ failed — recording intent for reconnect");
    state.membership_resub_pending = true;
    co_return false;
  }
  state.membership_resub_pending = false;
  // Only the first successful request fixes membership_since; later ones leave it unchanged.
  if (!state.membership_since) state.membership_since = since;
  state.note_membership_request(since);
  co_return true;
}

runtime::awaitable<bool> subscribe_observer_control(ws_client::WebSocket& websocket, BgState& state,
                                                    const RelayContext& context) {
  state.observer_control_wanted = true;
  if (state.check_rate_gate()) {
    LOG_DEBUG(kRelayLogTarget, "rate-gated: deferring observer control subscription");
    state.observer_control_resub_pending = true;
    co_return true;
  }
  const bool sent = co_await send_observer_control_subscribe(websocket, context.timings.send_limit,
                                                             context.agent());
  if (!sent) {
    LOG_WARN(kRelayLogTarget,
             "observer control subscribe REQ failed — recording intent for reconnect");
    state.observer_control_resub_pending = true;
    co_return false;
  }
  state.observer_control_resub_pending = false;
  co_return true;
}

// Every path is true: a publication that fails never forces a reconnect.
runtime::awaitable<bool> publish_event(nostr::Event event, ws_client::WebSocket& websocket,
                                       BgState& state, const RelayContext& context) {
  // Decided up front because `event` is moved into state below, after which its kind can no longer
  // be read.
  const bool observer_frame = event.kind == core::kind::kObserverFrame;
  // Observer frames leave in order: one arriving while others wait is parked behind them.
  if (observer_frame && (state.check_rate_gate() || !state.gated_observer_frames.empty())) {
    LOG_DEBUG(kRelayLogTarget, "rate-gated: parking observer frame for paced drain",
              {"pending", static_cast<std::uint64_t>(state.gated_observer_frames.size())});
    state.park_gated_observer_frame(std::move(event));
    co_return true;
  }
  const bool observers_parked = !state.gated_observer_frames.empty();
  // Either the state keeps the frame for the paced drain and returns nothing, or it hands the
  // event back to be sent now.
  std::optional<nostr::Event> handed_back =
      state.keep_run_frame_while_gated(std::move(event), observers_parked);
  if (!handed_back) {
    LOG_DEBUG(kRelayLogTarget,
              "rate-gated: keeping the run's newest progress frame for paced drain",
              {"kept", static_cast<std::uint64_t>(state.gated_run_frames.size())});
    co_return true;
  }
  // Anything handed back while the gate is still closed is dropped, not parked. When a gate
  // episode is open, it counts typing indicators separately from other events.
  if (state.check_rate_gate()) {
    if (state.gate_episode) {
      if (handed_back->kind == kTypingIndicatorKind) {
        ++state.gate_episode->typing_not_sent;
      } else {
        ++state.gate_episode->other_not_sent;
      }
    }
    LOG_DEBUG(kRelayLogTarget, "rate-gated: dropping ephemeral PublishEvent (typing indicator)");
    co_return true;
  }
  std::optional<std::string> run;
  // Read before the event is moved into the in-flight tracking.
  if (handed_back->kind == kRunProgressFrameKind) run = run_of(*handed_back);
  const bool sent =
      co_await send_publish_event_frame(websocket, context.timings.send_limit, *handed_back);
  // After a send, only observer frames and run-progress frames whose run could be read are
  // tracked; other events are not followed up.
  if (sent) {
    if (observer_frame) {
      state.track_observer_in_flight(std::move(*handed_back));
    } else if (run) {
      state.track_run_in_flight(std::move(*run), std::move(*handed_back));
    }
  } else if (observer_frame) {
    state.park_gated_observer_frame(std::move(*handed_back));
  }
  co_return true;
}

}  // namespace

runtime::awaitable<bool> send_subscribe(ws_client::WebSocket& websocket,
                                        std::chrono::nanoseconds limit,
                                        std::optional<std::uint64_t> since, nostr::PublicKey agent,
                                        ChannelFilter filter, base::Uuid channel) {
  // The REQ uses the fixed per-channel id from channel_sub_id, the same id that
  // unsubscribe_channel later closes.
  const nostr::Filter req =
      channel_filter(channel, filter.kinds, mention_key(filter, agent), since);
  std::string error;
  if (!co_await send_text(websocket, req_frame(channel_sub_id(channel), req), limit, error)) {
    LOG_WARN(kRelayLogTarget,
             fmt::format("failed to send REQ for channel {}: {}", channel.to_string(), error));
    co_return false;
  }
  LOG_DEBUG(kRelayLogTarget, fmt::format("subscribed to channel {}{}", channel.to_string(),
                                         since ? " (with since filter)" : " (since=now)"));
  co_return true;
}

runtime::awaitable<ChannelResend> resend_channel_subscribe(ws_client::WebSocket& websocket,
                                                           BgState& state,
                                                           const RelayContext& context,
                                                           base::Uuid channel) {
  // The gate is checked first, so while it is closed the channel is parked with the gate's value
  // before anything else is looked at.
  if (const auto gate = state.check_rate_gate()) {
    state.rate_limited_pending.insert_or_assign(channel, *gate);
    co_return ChannelResend::kGated;
  }
  // The since comes from the state's record for the channel. Without a recorded filter, nothing is
  // sent.
  const auto since = state.channel_since(channel);
  const auto filter = state.channel_filters.find(channel);
  if (filter == state.channel_filters.end()) co_return ChannelResend::kNoFilter;
  if (!co_await send_subscribe(websocket, context.timings.send_limit, since, context.agent(),
                               filter->second, channel)) {
    co_return ChannelResend::kFailed;
  }
  // Only a written REQ notes the request. A refused or failed resend changes nothing else in the
  // state, apart from the parked entry when gated.
  state.note_channel_request(channel, since);
  co_return ChannelResend::kSent;
}

runtime::awaitable<bool> send_membership_subscribe(ws_client::WebSocket& websocket,
                                                   std::chrono::nanoseconds limit,
                                                   std::optional<std::uint64_t> since,
                                                   nostr::PublicKey agent) {
  const nostr::Filter req = membership_filter(agent, since);
  std::string error;
  if (!co_await send_text(websocket, req_frame(kMembershipSubId, req), limit, error)) {
    LOG_WARN(kRelayLogTarget, fmt::format("failed to send membership notification REQ: {}", error));
    co_return false;
  }
  // Logs the since the filter actually carries after the since rule, or 0 when it carries none.
  LOG_DEBUG(kRelayLogTarget, fmt::format("subscribed to membership notifications (since={})",
                                         req.since.value_or(0)));
  co_return true;
}

runtime::awaitable<bool> send_observer_control_subscribe(ws_client::WebSocket& websocket,
                                                         std::chrono::nanoseconds limit,
                                                         nostr::PublicKey agent) {
  std::string error;
  if (!co_await send_text(websocket,
                          req_frame(kObserverControlSubId, observer_control_filter(agent)), limit,
                          error)) {
    LOG_WARN(kRelayLogTarget, fmt::format("failed to send observer control REQ: {}", error));
    co_return false;
  }
  LOG_DEBUG(kRelayLogTarget, "subscribed to observer control frames");
  co_return true;
}

runtime::awaitable<bool> send_publish_event_frame(ws_client::WebSocket& websocket,
                                                  std::chrono::nanoseconds limit,
                                                  const nostr::Event& event) {
  std::string error;
  if (!co_await send_text(websocket, event_frame(event), limit, error)) {
    LOG_WARN(kRelayLogTarget, fmt::format("failed to publish event: {}", error));
    co_return false;
  }
  co_return true;
}

runtime::awaitable<bool> execute_connected_command(RelayCommand command,
                                                   ws_client::WebSocket& websocket, BgState& state,
                                                   const RelayContext& context) {
  // Each alternative is tested in turn, and the matching handler consumes the command's payload.
  if (auto* subscribe = std::get_if<RelayCommand::Subscribe>(&command.value)) {
    co_return co_await subscribe_channel(std::move(*subscribe), websocket, state, context);
  }
  if (auto* unsubscribe = std::get_if<RelayCommand::Unsubscribe>(&command.value)) {
    co_return co_await unsubscribe_channel(unsubscribe->channel, websocket, state, context);
  }
  if (command.is<RelayCommand::SubscribeMembership>()) {
    co_return co_await subscribe_membership(websocket, state, context);
  }
  if (command.is<RelayCommand::SubscribeObserverControl>()) {
    co_return co_await subscribe_observer_control(websocket, state, context);
  }
  if (auto* publish = std::get_if<RelayCommand::PublishEvent>(&command.value)) {
    co_return co_await publish_event(std::move(publish->event), websocket, state, context);
  }
  // The watermark needs no frame; it only changes state.
  if (auto* watermark = std::get_if<RelayCommand::SetStartupWatermark>(&command.value)) {
    set_startup_watermark(state, watermark->seconds);
    LOG_DEBUG(kRelayLogTarget, fmt::format("startup watermark set to {}", watermark->seconds));
    co_return true;
  }
  // Reconnect and Shutdown are the background task's own business.
  co_return true;
}

void apply_command_to_state(BgState& state, RelayCommand command) {
  // The visitor covers all eight alternatives, so a new alternative added to the variant fails to
  // compile until it is handled here.
  std::visit(
      base::Overloaded{
          [&](RelayCommand::Subscribe& c) {
            state.subscriptions.insert_or_assign(c.channel, channel_sub_id(c.channel));
            state.channel_filters.insert_or_assign(
                c.channel, ChannelFilter{std::move(c.kinds), c.mention_filter});
            // The same first-wins rule applies as on a live connection.
            fix_requested_since(state, c.channel, c.since);
          },
          [&](RelayCommand::Unsubscribe& c) {
            // Unlike the live path, no CLOSE is sent; only the state forgets the channel.
            state.subscriptions.erase(c.channel);
            state.clear_channel_state(c.channel);
          },
          [](RelayCommand::Reconnect&) {},
          [](RelayCommand::Shutdown&) {},
          [&](RelayCommand::SubscribeMembership&) { state.membership_wanted = true; },
          [&](RelayCommand::SubscribeObserverControl&) { state.observer_control_wanted = true; },
          [&](RelayCommand::PublishEvent& c) {
            // Observer frames are always parked, whatever the gate, so none is dropped here.
            if (c.event.kind == core::kind::kObserverFrame) {
              state.park_gated_observer_frame(std::move(c.event));
              return;
            }
            // Whatever is handed back (typing indicators, other events) is dropped.
            (void)state.keep_run_frame_while_gated(std::move(c.event), false);
          },
          [&](RelayCommand::SetStartupWatermark& c) { set_startup_watermark(state, c.seconds); },
      },
      command.value);
}

void retain_failed_command_intent(BgState& state, RelayCommand command) {
  apply_command_to_state(state, std::move(command));
}

// For example, a lost time of 1000 and a seen time of 900 give 900, so the resubscription covers
// the whole gap; a lost time of 1000 alone gives 1000.
std::optional<std::uint64_t> membership_resubscribe_since(const BgState& state) {
  if (state.membership_lost_since && state.membership_since) {
    return std::min(*state.membership_lost_since, *state.membership_since);
  }
  if (state.membership_lost_since) return state.membership_lost_since;
  if (state.membership_since) return state.membership_since;
  return state.startup_watermark;
}

}  // namespace tavrel::relay
