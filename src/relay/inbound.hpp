// Every websocket message the relay sends after authentication passes through
// `handle_ws_message`: events go to the main loop (channel events and membership notifications
// on the event channel, the owner's control frames on the control channel), duplicates are
// dropped, the relay's OK acknowledges the observer and run-progress frames in flight, CLOSED
// and NOTICE arm the rate-limit gate or drop or resubscribe a subscription, and a mid-session
// authentication challenge is answered. The result says whether the connection may be kept
// (false: the background task replaces it).
//
// Every inbound event's id and signature are checked before it is offered to the main loop: the
// owner commands and the author gate trust an event's `pubkey`, and a plain "ws://" connection
// is open to anyone on the path. An event that fails is dropped with a warning naming its id.
// Known ids are dropped as duplicates before the (costly) check, and an id enters the dedup
// window only after its event verified, so a forged copy cannot shadow the real event.
//
// Offers to the event and control channels never wait: a full event channel drops the event,
// forgets its id and marks the time from which a resubscription fetches it again; a full
// control channel loses the frame. The handler keeps no state of its own; all it remembers is
// written into the background state. It runs on the background task only.
//
// Every warning a frame can cause whose frame does not end the connection goes through the
// background state's collapser (`BgState::log_repeats`, notices through `notice_repeats`): the
// first of a kind is written as always, the others within the interval are counted, so a relay
// that repeats a frame, or anyone who posts forged or undeliverable events through it, writes a
// line and a count, not a line per frame.
#pragma once

#include <string_view>

#include "relay/bg_context.hpp"
#include "relay/bg_state.hpp"
#include "relay/connection.hpp"
#include "relay/frame_check.hpp"
#include "relay/wire.hpp"
#include "ws_client/websocket.hpp"

namespace tavrel::relay {

// One received websocket message: a text frame is parsed and handled by type; a close frame
// gives false; pings (answered by the transport), pongs and binary frames are ignored; a message
// the websocket read away for its size is logged once, naming its size, and the connection kept.
runtime::awaitable<bool> handle_ws_message(ws_client::Message message,
                                           ws_client::WebSocket& websocket, Outlets& outlets,
                                           BgState& state, const RelayContext& context);

// One parsed relay message, handled as if it had just arrived. `verdict`: for an event already
// checked (`check_frames`), the outcome of that check.
runtime::awaitable<bool> handle_relay_message(RelayMessage message, ws_client::WebSocket& websocket,
                                              Outlets& outlets, BgState& state,
                                              const RelayContext& context,
                                              std::optional<Verdict> verdict = std::nullopt);

// One text frame as `check_frame` left it: a frame that did not parse is logged and skipped.
runtime::awaitable<bool> handle_checked_frame(CheckedFrame frame, ws_client::WebSocket& websocket,
                                              Outlets& outlets, BgState& state,
                                              const RelayContext& context);

// The frames kept during the handshake, in arrival order, AUTH skipped (the handshake answered
// it). False as soon as one of them gives false; the rest are discarded.
runtime::awaitable<bool> process_handshake_buffer(HandshakeBuffer buffer,
                                                  ws_client::WebSocket& websocket, Outlets& outlets,
                                                  BgState& state, const RelayContext& context);

// The EVENT path, which sends nothing: checks, dedups and offers one event by its subscription
// id. False only when the channel it belongs to is closed. With `verify_events` (always, but for
// the benchmark that measures the check's cost) the event's id and signature must hold;
// `verdict`, when given, is the outcome of that check made earlier.
bool route_event(RelayMessage::Event message, Outlets& outlets, BgState& state, bool verify_events,
                 std::optional<Verdict> verdict = std::nullopt);

// A CLOSED that revokes one channel's access: the channel is dropped from the subscriptions and
// its state forgotten (true). False for any other message or subscription id.
bool drop_channel_on_access_denied(BgState& state, std::string_view sub_id,
                                   std::string_view message);

}  // namespace tavrel::relay
