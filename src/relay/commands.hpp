// The orders the harness gives the relay background task, and how each takes effect.
//
// `RelayCommand` values travel fire-and-forget over the relay handle's bounded command channel;
// nothing travels back. On a live connection `execute_connected_command` sends the REQ, CLOSE or
// EVENT frame a command calls for, unless the rate-limit gate holds sends back, and keeps the
// background state in step; while the connection is being re-established
// `apply_command_to_state` (and `retain_failed_command_intent`, for a command whose send failed)
// only record what the command wants, for the resubscription and the paced drain to carry out.
//
// Also here: the four frame senders every relay function uses to put a subscription or an event
// on the wire. Each sends one text frame under the frame send limit and reports failure (logged
// with its fixed text) instead of raising it.
//
// Everything runs on the background task, which owns the websocket and the state; nothing here
// locks, and a send may hold the task for up to the send limit.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "base/uuid.hpp"
#include "nostr/event.hpp"
#include "nostr/keys.hpp"
#include "relay/bg_context.hpp"
#include "relay/bg_state.hpp"
#include "runtime/channel.hpp"
#include "ws_client/websocket.hpp"

namespace tavrel::relay {

struct RelayCommand {
  // Subscribe one channel; with the mention filter the REQ also carries "#p" = the agent's key.
  struct Subscribe {
    base::Uuid channel;
    std::optional<std::vector<std::uint16_t>> kinds;
    std::optional<std::uint64_t> since;  // whole seconds since the epoch
    bool mention_filter = false;
  };
  struct Unsubscribe {
    base::Uuid channel;
  };
  // Replace the connection (handled by the background task itself).
  struct Reconnect {};
  // End the background task (handled by the background task itself).
  struct Shutdown {};
  struct SubscribeMembership {};
  struct SubscribeObserverControl {};
  struct PublishEvent {
    nostr::Event event;
  };
  // The since value for channel subscriptions that name none.
  struct SetStartupWatermark {
    std::uint64_t seconds = 0;
  };

  std::variant<Subscribe, Unsubscribe, Reconnect, Shutdown, SubscribeMembership,
               SubscribeObserverControl, PublishEvent, SetStartupWatermark>
      value;

  template <class T>
  bool is() const {
    return std::holds_alternative<T>(value);
  }
};

// The command channel holds this many commands.
inline constexpr std::size_t kCommandChannelCapacity = 64;

using CommandSender = runtime::Sender<RelayCommand>;
using CommandReceiver = runtime::Receiver<RelayCommand>;

// ---- Frame senders (true when the frame was written) ----

// The channel REQ "ch-" + channel: "#h", "#p" with the mention filter, "kinds" when the filter
// has a list, "since" by the since rule (S - 5, or now without S).
runtime::awaitable<bool> send_subscribe(ws_client::WebSocket& websocket,
                                        std::chrono::nanoseconds limit,
                                        std::optional<std::uint64_t> since, nostr::PublicKey agent,
                                        ChannelFilter filter, base::Uuid channel);
// The REQ "membership-notif": "#p" the agent, kinds 44100 and 44101, "since" by the since rule.
runtime::awaitable<bool> send_membership_subscribe(ws_client::WebSocket& websocket,
                                                   std::chrono::nanoseconds limit,
                                                   std::optional<std::uint64_t> since,
                                                   nostr::PublicKey agent);
// The REQ "agent-observer-control": "#p" the agent, kinds 24200, "since" now.
runtime::awaitable<bool> send_observer_control_subscribe(ws_client::WebSocket& websocket,
                                                         std::chrono::nanoseconds limit,
                                                         nostr::PublicKey agent);
// The EVENT frame of a signed event.
runtime::awaitable<bool> send_publish_event_frame(ws_client::WebSocket& websocket,
                                                  std::chrono::nanoseconds limit,
                                                  const nostr::Event& event);

// Sends a known channel's REQ again from what the state recorded (a parked subscription, or one
// lost with the connection). Refused while the rate-limit gate is closed: the channel is then
// parked in `rate_limited_pending` until the gate opens. Refused without the channel's recorded
// filter: a subscription is never sent without it. A REQ written ends the channel's lost-since
// mark; the caller decides what a refusal or a failed send means for its own list.
enum class ChannelResend { kSent, kGated, kNoFilter, kFailed };
runtime::awaitable<ChannelResend> resend_channel_subscribe(ws_client::WebSocket& websocket,
                                                           BgState& state,
                                                           const RelayContext& context,
                                                           base::Uuid channel);

// ---- Carrying commands out ----

// Carries out one command on the live connection. False only when a subscription REQ could not
// be sent (its intent is recorded first; the caller reconnects); every other outcome, a failed
// publication included, is true. The websocket and the state must outlive the call.
runtime::awaitable<bool> execute_connected_command(RelayCommand command,
                                                   ws_client::WebSocket& websocket, BgState& state,
                                                   const RelayContext& context);

// Records what a command wants without sending anything: subscriptions and filters, the
// requested since, the wanted flags, the watermark; observer frames are parked, run-progress
// frames kept while sends are held back, every other event to publish dropped.
void apply_command_to_state(BgState& state, RelayCommand command);
// The same, for a command that could not be carried out because the connection failed.
void retain_failed_command_intent(BgState& state, RelayCommand command);

// The since of a membership REQ that is sent again: the smaller of the lost and the seen time
// when both are known, the one known otherwise, else the startup watermark (possibly absent).
std::optional<std::uint64_t> membership_resubscribe_since(const BgState& state);

}  // namespace tavrel::relay
