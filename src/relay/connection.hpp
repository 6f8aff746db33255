// Opening and authenticating a relay websocket, and the pieces around it.
//
// `do_connect` opens the websocket through the transport within 30 seconds, waits up to 20
// seconds for the relay's NIP-42 challenge, answers it with a signed authentication event and
// waits up to 20 seconds for the relay's OK. Frames that arrive meanwhile are kept, parsed and in
// arrival order, in the handshake buffer handed back with the websocket; the caller replays them
// through its inbound handler before reading anything else. It runs on the caller's task, owns
// the new websocket until it returns it, and logs nothing on failure (callers log the error). A
// failed attempt drops the websocket (no close frame) and everything buffered.
//
// Also here: the answer to a challenge (`send_auth_response`, also used for a challenge in the
// middle of a session), the sending of one frame under a time limit (`ws_send_timeout`, which
// every frame of the relay client goes through), the rule that tells whether a failed first
// connection is worth retrying, and the capacity of the relay handle's event and control
// channels.
//
// The websocket is borrowed by reference for the duration of one call and must outlive it; the
// other arguments are taken by value. Log events use the relay target, at debug level, but for
// the one warning for a message that the websocket read away for its size (it is otherwise
// ignored, as a binary frame is).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/expected.hpp"
#include "nostr/event.hpp"
#include "nostr/keys.hpp"
#include "relay/relay_error.hpp"
#include "relay/wire.hpp"
#include "runtime/poll.hpp"
#include "ws_client/websocket.hpp"

namespace tavrel::relay {

using runtime::awaitable;

// ---- Limits ----

inline constexpr auto kConnectOpenLimit = std::chrono::seconds(30);
inline constexpr auto kAuthChallengeLimit = std::chrono::seconds(20);
inline constexpr auto kAuthAckLimit = std::chrono::seconds(20);
// Every frame the relay client sends must be written within this.
inline constexpr auto kFrameSendTimeout = std::chrono::seconds(10);

// The limits of one connection attempt. Tests inject short ones.
struct ConnectLimits {
  // Resolution, TCP, TLS and the upgrade together.
  std::chrono::nanoseconds open = kConnectOpenLimit;
  // From the moment the websocket is open.
  std::chrono::nanoseconds challenge = kAuthChallengeLimit;
  // From the moment the answer was sent.
  std::chrono::nanoseconds ack = kAuthAckLimit;
  std::chrono::nanoseconds send = kFrameSendTimeout;
};

// ---- Connecting ----

// Relay messages received during the handshake and not consumed by it, in arrival order.
using HandshakeBuffer = std::deque<RelayMessage>;

struct AuthenticatedConnection {
  ws_client::WebSocket websocket;
  HandshakeBuffer handshake_buffer;
};

// Opens and authenticates one relay websocket. Failures:
//   relay URL does not parse                  Http "invalid relay URL: {}" (nothing is sent)
//   not open within the limit                 ConnectionClosed
//   transport or upgrade error                WebSocket
//   no AUTH within the limit                  NoAuthChallenge
//   no OK within the limit after the answer   Timeout
//   close frame or end of the stream          ConnectionClosed
//   a text frame that is no protocol message  Json or UnexpectedMessage
//   the answer could not be built or sent     as `send_auth_response`
//   OK with accepted false                    AuthFailed with the relay's message
// Any OK ends the wait for the acknowledgement, whatever event id it names; one that arrived
// before the answer was sent counts.
awaitable<expected<AuthenticatedConnection, RelayError>> do_connect(
    std::string relay_url, std::optional<nostr::Tag> auth_tag,
    std::shared_ptr<const nostr::Keys> keys, ConnectLimits limits = {});

// The steps of `do_connect` after the websocket is open, for callers that hold an open one.
// Reading rules for both waits: a text frame is parsed (a parse error ends the wait with that
// error); the awaited type ends the wait; every other message joins `buffer`. Pings were already
// answered by the transport; binary frames and pongs are ignored.

// Waits for the first AUTH message until `deadline` and gives its challenge; NoAuthChallenge
// when the deadline passes first.
awaitable<expected<std::string, RelayError>> wait_for_auth_challenge(
    ws_client::WebSocket& websocket, HandshakeBuffer& buffer,
    std::chrono::steady_clock::time_point deadline);
// Takes the first OK of `buffer`, or reads until one arrives before `deadline` (Timeout
// otherwise). Accepted: its event id; not accepted: AuthFailed with its message.
awaitable<expected<std::string, RelayError>> wait_for_auth_ack(
    ws_client::WebSocket& websocket, HandshakeBuffer& buffer,
    std::chrono::steady_clock::time_point deadline);

// ---- Answering a challenge and sending frames ----

// Builds, signs and sends the AUTH frame for `challenge`; does not wait for the acknowledgement.
// Fails with Http for a relay URL that is no ws/wss URL, AuthFailed when the event cannot be
// signed, or the error of `ws_send_timeout`.
awaitable<expected<void, RelayError>> send_auth_response(
    ws_client::WebSocket& websocket, std::string challenge, std::string relay_url,
    std::optional<nostr::Tag> auth_tag, std::shared_ptr<const nostr::Keys> keys,
    std::chrono::nanoseconds send_limit = kFrameSendTimeout);

// One outgoing websocket message: a text frame, a ping, a pong or a close frame (with or without
// a code).
struct OutgoingMessage {
  enum class Kind { kText, kPing, kPong, kClose };
  Kind kind = Kind::kText;
  std::string data;
  std::optional<ws_client::CloseFrame> close;

  static OutgoingMessage text(std::string text) { return {Kind::kText, std::move(text), {}}; }
  static OutgoingMessage ping(std::string payload) { return {Kind::kPing, std::move(payload), {}}; }
  static OutgoingMessage pong(std::string payload) { return {Kind::kPong, std::move(payload), {}}; }
  static OutgoingMessage close_frame(std::optional<ws_client::CloseFrame> frame = std::nullopt) {
    return {Kind::kClose, {}, std::move(frame)};
  }
};

// Sends the message and waits until it is written (a close frame: until the closing handshake
// ended), at most `limit`: Timeout when the limit passed first (the send is abandoned, not
// undone), WebSocket with the send's error.
awaitable<expected<void, RelayError>> ws_send_timeout(ws_client::WebSocket& websocket,
                                                      OutgoingMessage message,
                                                      std::chrono::nanoseconds limit);

// ---- Event and control channel capacity ----

inline constexpr std::string_view kEventBufferEnvVar = "TAVREL_ACP_EVENT_BUFFER";
inline constexpr std::size_t kDefaultEventChannelCapacity = 256;

// The capacity for a value of the variable (nothing: unset): an unsigned decimal number with an
// optional leading "+" (0 counts as 1); anything else (spaces, a sign "-", a value beyond 64
// bits, text that is not UTF-8) gives 256.
std::size_t parse_event_channel_capacity(std::optional<std::string_view> value);
// The same, read from the environment.
std::size_t event_channel_capacity();

// ---- NIP-42 authentication event ----

inline constexpr std::uint16_t kAuthEventKind = 22242;

// Checks a relay URL as the answer to a challenge needs it: "://" at most once, an absolute
// URL, scheme "ws" or "wss". Fails with Http "invalid relay URL: {reason}".
expected<void, RelayError> check_nostr_relay_url(std::string_view relay_url);

// The signed authentication event for a challenge, stamped now. Without an attestation tag its
// tags are ["challenge", c], ["relay", url]; with one, ["relay", url], ["challenge", c] and the
// attestation tag unchanged, last. Fails with Http for an invalid relay URL and with AuthFailed
// when the event cannot be signed.
expected<nostr::Event, RelayError> build_auth_event(std::string_view challenge,
                                                    std::string_view relay_url,
                                                    const std::optional<nostr::Tag>& auth_tag,
                                                    const nostr::Keys& keys);

// ---- First-connection retry rule ----

// True when retrying the first connection cannot help:
//   NoAuthChallenge, ConnectionClosed, Timeout        retried
//   Json, Http, UnexpectedMessage                     terminal
//   AuthFailed                                        retried only when the text, leading white
//                                                     space removed, begins with "error:"
//   WebSocket: closed, already closed                 retried
//   WebSocket: I/O error                              terminal only for a rejected certificate or
//                                                     a TLS peer with nothing in common
//   WebSocket: the transport's own TLS setup          terminal
//   WebSocket: capacity, UTF-8, URL, malformed HTTP   terminal
//   WebSocket: protocol error                         terminal, except a handshake cut short and
//                                                     a reset without a closing handshake
//   WebSocket: upgrade answered with a status         retried for 408, 429 and 500-599
bool is_terminal_connect_error(const RelayError& error);

}  // namespace tavrel::relay
