/*
 * Handles what the relay sends over the websocket inside the background task. A text frame is
 * parsed into a `CheckedFrame`; `handle_checked_frame` logs and skips parse failures and passes
 * the rest to `handle_relay_message`. That function sends EVENT to `route_event` (observer
 * control, membership or channel), and handles OK, EOSE, NOTICE, CLOSED and mid-session AUTH in
 * place. All handlers share one `BgState`: dedup and delivered ids, subscriptions and their
 * filters, rate-limit gates, frames in flight and the collapsed-log counters. A true result means
 * carry on; false goes back to the caller, and the log lines here call that a reconnect.
 */
#include "relay/inbound.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "base/log.hpp"
#include "base/log_repeats.hpp"
#include "relay/commands.hpp"
#include "relay/log_text.hpp"

namespace tavrel::relay {
namespace {

// The warnings a relay, or anyone posting through it, can cause once per frame. Each text is both
// the line's format and its kind for `BgState::log_repeats`: lines of one kind differ only in the
// frame's details (ids, subscription, channel, times, the relay's text), so after the first of a
// kind within the interval the others are counted, not written.
constexpr std::string_view kUnverifiedWarning = "dropping event {} from subscription {}: {}";
constexpr std::string_view kNearlyFullWarning =
    "event channel at ≥80% capacity — backpressure imminent";
constexpr std::string_view kControlFullWarning =
    "observer control event dropped because control channel is full";
constexpr std::string_view kNoHTagWarning = "membership notification missing h tag — dropping";
constexpr std::string_view kMembershipDroppedWarning =
    "membership notification dropped (backpressure) — proactive resubscribe queued";
constexpr std::string_view kUnknownEventSubWarning = "received EVENT for unknown subscription {}";
constexpr std::string_view kEventChannelFullWarning =
    "event channel full — dropping event for channel {} — proactive resubscribe queued";
constexpr std::string_view kNoticeWarning = "relay NOTICE: {}";
constexpr std::string_view kNoticeGateWarning =
    "rate-limit gate armed via NOTICE until ~{:.1f}s from now";
constexpr std::string_view kClosedGateWarning =
    "subscription {} rate-limited — parking until ~{:.1f}s, gate armed";
constexpr std::string_view kClosedWarning = "subscription {} closed by relay: {}";
constexpr std::string_view kUnknownClosedWarning = "CLOSED for unknown subscription {} — ignoring";
constexpr std::string_view kAccessDeniedWarning =
    "channel {} access denied by relay: {} — dropping subscription, keeping connection";
constexpr std::string_view kParseFailureWarning = "failed to parse relay message: {} — raw: {}";

// False (with a warning naming the event) when the event does not verify. `verdict`: the
// outcome of a check already made.
bool verified(const nostr::Event& event, std::string_view sub_id, const std::string& id,
              bool verify_events, std::optional<Verdict> verdict, BgState& state) {
  // With verification off every event passes; `handle_relay_message` always passes true.
  if (!verify_events) return true;
  // A verdict already reached is reused instead of checking the event again; a null verdict means
  // the event passed.
  const Verdict failure = verdict ? *verdict : verification_failure(event);
  if (failure == nullptr) return true;
  // Each reason (a fixed text) is a kind of its own: the line with the event's details left as
  // placeholders.
  const std::string kind = fmt::format(kUnverifiedWarning, "{}", "{}", failure);
  LOG_WARN_COLLAPSED(state.log_repeats, kRelayLogTarget, kind,
                     fmt::format(kUnverifiedWarning, id, log_excerpt(sub_id), failure));
  return false;
}

// `capacity()` is the number of free slots, so used = max − free. The threshold uses integer
// division: with room for 100 it warns from 80 used, and with room for 4 from 3 used.
void warn_if_nearly_full(const EventSender& events, BgState& state) {
  const std::size_t capacity = events.max_capacity();
  const std::size_t used = capacity - events.capacity();
  if (used >= capacity * 4 / 5) {
    LOG_WARN_COLLAPSED(state.log_repeats, kRelayLogTarget, kNearlyFullWarning, kNearlyFullWarning,
                       {"used", static_cast<std::uint64_t>(used)},
                       {"capacity", static_cast<std::uint64_t>(capacity)});
  }
}

// Gates already passed count as 0 s. A gate 2.5 s ahead gives 2.5, which the warnings print with
// one decimal.
double seconds_until(const BgState& state, Instant at) {
  const Instant now = state.now();
  if (at <= now) return 0.0;
  return std::chrono::duration<double>(at - now).count();
}

// Observer control frames skip the dedup and delivered checks. An unverified frame is dropped
// silently here (true, since `verified` already warned). A full control channel drops the frame
// with a warning, and only a closed channel returns false.
bool route_control_frame(RelayMessage::Event message, Outlets& outlets, BgState& state,
                         bool verify_events, std::optional<Verdict> verdict) {
  const std::string id = message.event.id.to_hex();
  if (!verified(message.event, message.subscription_id, id, verify_events, verdict, state)) {
    return true;
  }
  // Never waits, so a slow owner cannot stall the background task; the frame is lost instead.
  auto offered = outlets.control.try_send(std::move(message.event));
  if (offered) return true;
  if (offered.error().closed()) return false;
  LOG_WARN_COLLAPSED(state.log_repeats, kRelayLogTarget, kControlFullWarning, kControlFullWarning);
  return true;
}

bool route_membership(RelayMessage::Event message, Outlets& outlets, BgState& state,
                      bool verify_events, std::optional<Verdict> verdict) {
  // The channel comes from the event's h tag, not from the subscription id, which is the fixed
  // membership id.
  const auto channel = extract_h_tag_uuid(message.event);
  if (!channel) {
    LOG_WARN_COLLAPSED(state.log_repeats, kRelayLogTarget, kNoHTagWarning, kNoHTagWarning);
    return true;
  }
  std::string id = message.event.id.to_hex();
  // Duplicates are turned away before verification, so repeated copies cost no signature check.
  if (state.was_delivered(message.event.id, id)) {
    LOG_DEBUG(kRelayLogTarget, "duplicate membership notification — skipping",
              {"channel_id", channel->to_string()}, {"event_id", id});
    return true;
  }
  if (!verified(message.event, message.subscription_id, id, verify_events, verdict, state)) {
    return true;
  }
  // The id is recorded before the send and taken out again (below) when the send fails. A refused
  // notification therefore does not stay recorded as seen.
  state.dedup.insert(id);
  warn_if_nearly_full(outlets.events, state);
  // Copied out before `message.event` is moved into the outlet.
  const std::uint64_t ts = message.event.created_at;
  const nostr::EventId event_id = message.event.id;
  auto offered = outlets.events.try_send(
      TavrelEvent{std::move(message.event), *channel, std::string(kMembershipSubId)});
  if (offered) {
    state.remember_delivered(event_id);
    // `membership_since` only moves forward. For example, with it at 100, an event at 90 leaves it
    // at 100, while an event at 120 (after `clamp_to_now`) raises it to 120.
    const std::uint64_t since = state.clamp_to_now(ts);
    if (!state.membership_since || since > *state.membership_since) state.membership_since = since;
    return true;
  }
  if (offered.error().closed()) return false;
  state.dedup.remove(id);
  // The resubscribe flag is set only when `note_membership_loss` reports true for this timestamp.
  if (state.note_membership_loss(ts)) state.proactive_resubscribe_pending = true;
  LOG_WARN_COLLAPSED(state.log_repeats, kRelayLogTarget, kMembershipDroppedWarning,
                     kMembershipDroppedWarning, {"channel_id", channel->to_string()}, {"ts", ts});
  return true;
}

bool route_channel_event(RelayMessage::Event message, Outlets& outlets, BgState& state,
                         bool verify_events, std::optional<Verdict> verdict) {
  // Channel events are recognised by their subscription id; an id that maps to no channel is
  // logged and dropped.
  const auto channel = channel_id_from_sub_id(message.subscription_id);
  if (!channel) {
    LOG_WARN_COLLAPSED(state.log_repeats, kRelayLogTarget, kUnknownEventSubWarning,
                       fmt::format(kUnknownEventSubWarning, log_excerpt(message.subscription_id)));
    return true;
  }
  const std::string id = message.event.id.to_hex();
  if (state.was_delivered(message.event.id, id)) {
    LOG_DEBUG(kRelayLogTarget,
              fmt::format("dropping duplicate event for channel {}", channel->to_string()));
    return true;
  }
  if (!verified(message.event, message.subscription_id, id, verify_events, verdict, state)) {
    return true;
  }
  // Runs once the event has passed dedup and verification, whatever the later send does.
  state.record_event(*channel, message.event);
  warn_if_nearly_full(outlets.events, state);
  const std::uint64_t ts = message.event.created_at;
  const nostr::EventId event_id = message.event.id;
  auto offered = outlets.events.try_send(
      TavrelEvent{std::move(message.event), *channel, std::move(message.subscription_id)});
  if (offered) {
    state.remember_delivered(event_id);
    return true;
  }
  if (offered.error().closed()) return false;
  state.dedup.remove(id);
  // As with membership, only a true result from `note_channel_loss` sets the resubscribe flag. The
  // dedup entry was removed just before.
  if (state.note_channel_loss(*channel, ts)) state.proactive_resubscribe_pending = true;
  LOG_WARN_COLLAPSED(state.log_repeats, kRelayLogTarget, kEventChannelFullWarning,
                     fmt::format(kEventChannelFullWarning, channel->to_string()),
                     {"channel_id", channel->to_string()}, {"ts", ts});
  return true;
}

// An AUTH rejection ends the connection, and its frame is not settled here.
bool handle_ok(const RelayMessage::Ok& ok, BgState& state) {
  if (is_auth_rejection(ok.accepted, ok.message)) {
    LOG_WARN(kRelayLogTarget,
             fmt::format("mid-session AUTH rejected (event {}): {} — triggering reconnect",
                         log_excerpt(ok.event_id), log_excerpt(ok.message)));
    return false;
  }
  // Accepted or not, the frame is settled: a rejected frame is not sent again.
  state.acknowledge_observer_frame(ok.event_id);
  // Frames are matched by comparing the hex id with the OK's id string; every in-flight run frame
  // with that id is removed.
  std::erase_if(state.run_frames_in_flight,
                [&](const RunFrameSent& sent) { return sent.frame.id.to_hex() == ok.event_id; });
  LOG_DEBUG(kRelayLogTarget,
            fmt::format("OK for event {}: accepted={} message={}", log_excerpt(ok.event_id),
                        ok.accepted, log_excerpt(ok.message)));
  return true;
}

// A notice's kind is its text, while fewer than kNoticeTextsMax texts are being counted; notices
// of further texts share one kind until an interval ends.
void log_notice(const std::string& text, BgState& state) {
  // Notices use their own counter, apart from `log_repeats`. `flush_due` runs first, so kinds
  // whose interval has ended no longer count toward `open_kinds`.
  log::RepeatedLines& repeats = state.notice_repeats;
  repeats.flush_due();
  const std::string line = fmt::format(kNoticeWarning, text);
  // A text keeps its own kind if it is already being counted or there is still room. For example,
  // with the limit at 3 and three texts open, a fourth new text is counted under the shared
  // `kNoticeWarning` kind.
  const bool own_kind =
      repeats.is_open(kRelayLogTarget, line) || repeats.open_kinds() < kNoticeTextsMax;
  const std::string_view kind = own_kind ? std::string_view(line) : kNoticeWarning;
  LOG_WARN_COLLAPSED(repeats, kRelayLogTarget, kind, line);
}

void handle_notice(const RelayMessage::Notice& notice, BgState& state) {
  log_notice(log_excerpt(notice.message), state);
  if (!is_rate_limit_message(notice.message)) return;
  // With no retry time in the text, the gate is set from 0 s.
  const Instant gate =
      state.set_rate_limit_gate(parse_rate_limit_retry_secs(notice.message).value_or(0));
  // A rate-limit NOTICE also requeues the observer and run frames in flight; any other notice is
  // only logged.
  state.requeue_observer_in_flight();
  state.requeue_run_in_flight();
  LOG_WARN_COLLAPSED(state.log_repeats, kRelayLogTarget, kNoticeGateWarning,
                     fmt::format(kNoticeGateWarning, seconds_until(state, gate)));
}

// A rate-limited CLOSED does not resubscribe now. Membership and observer control get a pending
// flag, and a channel gets its gate in `rate_limited_pending`, overwriting any earlier gate. Any
// other subscription id only gets the gate and the warning.
void park_rate_limited_subscription(const RelayMessage::Closed& closed, BgState& state) {
  const Instant gate =
      state.set_rate_limit_gate(parse_rate_limit_retry_secs(closed.message).value_or(0));
  LOG_WARN_COLLAPSED(state.log_repeats, kRelayLogTarget, kClosedGateWarning,
                     fmt::format(kClosedGateWarning, log_excerpt(closed.subscription_id),
                                 seconds_until(state, gate)));
  if (closed.subscription_id == kMembershipSubId) {
    state.membership_resub_pending = true;
  } else if (closed.subscription_id == kObserverControlSubId) {
    state.observer_control_resub_pending = true;
  } else if (const auto channel = channel_id_from_sub_id(closed.subscription_id)) {
    state.rate_limited_pending.insert_or_assign(*channel, gate);
  }
}

runtime::awaitable<bool> handle_closed(RelayMessage::Closed closed, ws_client::WebSocket& websocket,
                                       BgState& state, const RelayContext& context) {
  // Runs for every CLOSED, before any branch.
  state.note_request_closed(closed.subscription_id);
  // Order matters. Access denial is checked first and applies only to channel subscriptions, then
  // rate limits, then auth errors. A denial on membership or observer control falls through to the
  // later checks.
  if (drop_channel_on_access_denied(state, closed.subscription_id, closed.message)) {
    co_return true;
  }
  if (is_rate_limit_message(closed.message)) {
    park_rate_limited_subscription(closed, state);
    co_return true;
  }
  if (is_auth_error_message(closed.message)) {
    // Ends the connection: at most once per connection, so written every time.
    LOG_WARN(kRelayLogTarget,
             fmt::format("subscription {} closed by relay: {} [auth error — "
                         "reconnect required]",
                         log_excerpt(closed.subscription_id), log_excerpt(closed.message)));
    co_return false;
  }
  // Any other reason is answered by resubscribing at once on the same connection.
  LOG_WARN_COLLAPSED(state.log_repeats, kRelayLogTarget, kClosedWarning,
                     fmt::format(kClosedWarning, log_excerpt(closed.subscription_id),
                                 log_excerpt(closed.message)));

  const auto limit = context.timings.send_limit;
  if (closed.subscription_id == kObserverControlSubId) {
    // A failed send ends the connection; `observer_control_wanted` is set only after a successful
    // send.
    if (!co_await send_observer_control_subscribe(websocket, limit, context.agent())) {
      LOG_WARN(kRelayLogTarget,
               "observer control resubscribe failed after CLOSED — triggering reconnect");
      co_return false;
    }
    state.observer_control_wanted = true;
    co_return true;
  }
  if (closed.subscription_id == kMembershipSubId) {
    // The resubscribe resumes from `membership_resubscribe_since`, and that same value is recorded
    // as the request's since.
    const auto since = membership_resubscribe_since(state);
    if (!co_await send_membership_subscribe(websocket, limit, since, context.agent())) {
      LOG_WARN(kRelayLogTarget,
               "membership resubscribe failed after CLOSED — triggering reconnect");
      co_return false;
    }
    state.note_membership_request(since);
    co_return true;
  }
  const auto channel = channel_id_from_sub_id(closed.subscription_id);
  if (!channel) {
    LOG_WARN_COLLAPSED(state.log_repeats, kRelayLogTarget, kUnknownClosedWarning,
                       fmt::format(kUnknownClosedWarning, log_excerpt(closed.subscription_id)));
    co_return true;
  }
  // A CLOSED that arrives after the owner unsubscribed is ignored, not answered with a
  // resubscribe.
  if (!state.subscriptions.contains(*channel)) {
    LOG_DEBUG(kRelayLogTarget, fmt::format("ignoring CLOSED for already-unsubscribed channel {}",
                                           channel->to_string()));
    co_return true;
  }
  const auto since = state.channel_since(*channel);
  const auto filter = state.channel_filters.find(*channel);
  // A channel still subscribed but without a filter ends the connection instead of resubscribing
  // without one.
  if (filter == state.channel_filters.end()) {
    LOG_WARN(kRelayLogTarget,
             fmt::format("missing filter for channel {} after CLOSED — triggering reconnect "
                         "(fail-closed)",
                         channel->to_string()));
    co_return false;
  }
  if (!co_await send_subscribe(websocket, limit, since, context.agent(), filter->second,
                               *channel)) {
    LOG_WARN(kRelayLogTarget,
             fmt::format("channel {} resubscribe failed after CLOSED — triggering reconnect",
                         channel->to_string()));
    co_return false;
  }
  // The entry is rewritten with the canonical subscription id only after the send succeeded.
  state.subscriptions.insert_or_assign(*channel, channel_sub_id(*channel));
  state.note_channel_request(*channel, since);
  co_return true;
}

}  // namespace

// The two fixed subscription ids are checked first; every other id is treated as a channel
// subscription.
bool route_event(RelayMessage::Event message, Outlets& outlets, BgState& state, bool verify_events,
                 std::optional<Verdict> verdict) {
  if (message.subscription_id == kObserverControlSubId) {
    return route_control_frame(std::move(message), outlets, state, verify_events, verdict);
  }
  if (message.subscription_id == kMembershipSubId) {
    return route_membership(std::move(message), outlets, state, verify_events, verdict);
  }
  return route_channel_event(std::move(message), outlets, state, verify_events, verdict);
}

// Returns false for messages that are not access denials and for ids naming no channel, so the
// caller goes on with its other checks. On a denial only this channel's subscription and state are
// cleared, and the connection stays up.
bool drop_channel_on_access_denied(BgState& state, std::string_view sub_id,
                                   std::string_view message) {
  if (!is_access_revoked_message(message)) return false;
  const auto channel = channel_id_from_sub_id(sub_id);
  if (!channel) return false;
  LOG_WARN_COLLAPSED(state.log_repeats, kRelayLogTarget, kAccessDeniedWarning,
                     fmt::format(kAccessDeniedWarning, channel->to_string(), message));
  state.subscriptions.erase(*channel);
  state.clear_channel_state(*channel);
  return true;
}

runtime::awaitable<bool> handle_relay_message(RelayMessage message, ws_client::WebSocket& websocket,
                                              Outlets& outlets, BgState& state,
                                              const RelayContext& context,
                                              std::optional<Verdict> verdict) {
  // `get_if` is used where the alternative is moved out; the read-only branches use `message.get`.
  if (auto* event = std::get_if<RelayMessage::Event>(&message.value)) {
    co_return route_event(std::move(*event), outlets, state, /*verify_events=*/true, verdict);
  }
  if (const auto* ok = message.get<RelayMessage::Ok>()) co_return handle_ok(*ok, state);
  if (const auto* eose = message.get<RelayMessage::Eose>()) {
    LOG_DEBUG(kRelayLogTarget,
              fmt::format("EOSE for subscription {}", log_excerpt(eose->subscription_id)));
    state.note_end_of_stored(eose->subscription_id);
    co_return true;
  }
  if (const auto* notice = message.get<RelayMessage::Notice>()) {
    handle_notice(*notice, state);
    co_return true;
  }
  if (auto* closed = std::get_if<RelayMessage::Closed>(&message.value)) {
    co_return co_await handle_closed(std::move(*closed), websocket, state, context);
  }
  // AUTH is the alternative left after the branches above.
  auto& auth = std::get<RelayMessage::Auth>(message.value);
  LOG_DEBUG(kRelayLogTarget, "received mid-session AUTH challenge — re-authenticating");
  // The challenge is signed with the same relay URL, auth tag and keys as the first connection,
  // within the send limit.
  auto answered =
      co_await send_auth_response(websocket, std::move(auth.challenge), context.relay_url,
                                  context.auth_tag, context.keys, context.timings.send_limit);
  // A failed answer ends the connection.
  if (!answered) {
    LOG_WARN(kRelayLogTarget,
             fmt::format("failed to respond to mid-session AUTH challenge: {} — triggering "
                         "reconnect",
                         answered.error().to_string()));
    co_return false;
  }
  co_return true;
}

runtime::awaitable<bool> handle_ws_message(ws_client::Message message,
                                           ws_client::WebSocket& websocket, Outlets& outlets,
                                           BgState& state, const RelayContext& context) {
  switch (message.kind) {
    case ws_client::MessageKind::kText: {
      // The verdict stays empty, so verification happens while routing. The parse must read
      // `message.data` before it is moved into `frame.text`.
      CheckedFrame frame;
      frame.parsed = parse_relay_message(message.data);
      frame.text = std::move(message.data);
      co_return co_await handle_checked_frame(std::move(frame), websocket, outlets, state, context);
    }
    case ws_client::MessageKind::kClose:
      LOG_DEBUG(kRelayLogTarget, "relay sent Close frame");
      co_return false;
    // The connection is kept: only a warning with the dropped byte count.
    case ws_client::MessageKind::kOversized:
      // Read away by the websocket; the connection and the messages after it carry on.
      LOG_WARN(kRelayLogTarget, oversized_message_warning(message.dropped_bytes));
      co_return true;
    case ws_client::MessageKind::kPing:
      // The transport has already answered it with a pong of the same payload.
    case ws_client::MessageKind::kPong:
    case ws_client::MessageKind::kBinary:
      co_return true;
  }
  // Reached only by kind values outside the listed cases, which are ignored.
  co_return true;
}

runtime::awaitable<bool> handle_checked_frame(CheckedFrame frame, ws_client::WebSocket& websocket,
                                              Outlets& outlets, BgState& state,
                                              const RelayContext& context) {
  // An unparseable frame is logged, with the error and the raw text both excerpted, and skipped;
  // the connection carries on.
  if (!frame.parsed) {
    LOG_WARN_COLLAPSED(
        state.log_repeats, kRelayLogTarget, kParseFailureWarning,
        fmt::format(kParseFailureWarning, log_excerpt(frame.parsed.error().to_string()),
                    log_excerpt(frame.text)));
    co_return true;
  }
  co_return co_await handle_relay_message(std::move(*frame.parsed), websocket, outlets, state,
                                          context, frame.verdict);
}

// Replays messages that arrived during the handshake, in arrival order. AUTH is skipped. The first
// false stops the replay, and any messages still buffered are dropped with the buffer.
runtime::awaitable<bool> process_handshake_buffer(HandshakeBuffer buffer,
                                                  ws_client::WebSocket& websocket, Outlets& outlets,
                                                  BgState& state, const RelayContext& context) {
  // An empty buffer returns without the debug line.
  if (buffer.empty()) co_return true;
  LOG_DEBUG(kRelayLogTarget,
            fmt::format("processing {} buffered handshake message(s)", buffer.size()));
  while (!buffer.empty()) {
    RelayMessage message = std::move(buffer.front());
    buffer.pop_front();
    // The handshake has answered its challenge already.
    if (message.get<RelayMessage::Auth>() != nullptr) continue;
    if (!co_await handle_relay_message(std::move(message), websocket, outlets, state, context)) {
      co_return false;
    }
  }
  co_return true;
}

}  // namespace tavrel::relay
