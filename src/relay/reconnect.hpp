// Re-establishing a lost relay connection, and the work after every new connection.
//
// Two stages: the autonomous stage (`try_autonomous_reconnect`: five attempts, pauses of 1, 2,
// 4 and 8 s between them) and, when it gives up, the open-ended stage (`wait_for_reconnect`: a
// ladder of 1, 2, 4, 8, 16, 32 s, then one attempt a minute, resumed where the last run left
// it). Name-resolution failures are retried every 2 s without using up an attempt (at most ten
// per autonomous stage; the open-ended stage forgives every one). All pauses are jittered.
//
// After each successful connection `resubscribe_after_reconnect` sends every wanted
// subscription again, one request per pacing interval (125 ms), and `drain_commands` carries out
// the commands that queued meanwhile: a stale Reconnect is dropped, a Shutdown sends the close
// frame and stops.
//
// Commands keep arriving while this runs: during a back-off pause they are applied to the state
// as intent, during a pacing pause they wait in the deferred queue, and a Shutdown (or the
// closing of the command channel) ends everything with stop at the next pause.
//
// Everything runs on the background task, which owns the `RelayLink` and the state.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <deque>

#include "relay/bg_context.hpp"
#include "relay/bg_state.hpp"
#include "relay/commands.hpp"
#include "ws_client/websocket.hpp"

namespace tavrel::relay {

inline constexpr int kAutonomousAttempts = 5;
// Pauses (in seconds) after the 1st to 4th failed autonomous attempt.
inline constexpr std::array<int, 4> kAutonomousPauseSecs{1, 2, 4, 8};
// The open-ended stage's ladder (in seconds) by step; `kReconnectLadderCap` from the last step
// on.
inline constexpr std::array<int, 6> kReconnectLadderSecs{1, 2, 4, 8, 16, 32};
inline constexpr auto kReconnectLadderCap = std::chrono::seconds(60);
inline constexpr auto kDnsRetryPause = std::chrono::seconds(2);
inline constexpr int kDnsFailuresForgiven = 10;

// What the background task owns besides its state: the fixed inputs, the connection slot (its
// websocket is replaced in place by each new connection), the command receiver and the channels
// to the main loop.
struct RelayLink {
  RelayContext context;
  ws_client::WebSocket websocket;
  CommandReceiver commands;
  Outlets outlets;
  // The close frame went out on the current websocket (it is sent at most once).
  bool close_sent = false;
};

enum class ReconnectResult { kReconnected, kGaveUp, kStop };
// Resubscription and command drains: everything carried out, a send failed, or stop (Shutdown
// or the command channel closed).
enum class DrainResult { kDone, kFailed, kStop };

using DeferredCommands = std::deque<RelayCommand>;

// The autonomous stage. kReconnected: the slot holds a new, authenticated and resubscribed
// connection (the caller runs `drain_post_reconnect`); kGaveUp after five failed attempts.
runtime::awaitable<ReconnectResult> try_autonomous_reconnect(RelayLink& link, BgState& state);

// The open-ended stage, until a connection holds (then `drain_post_reconnect`, whose result is
// returned) or a stop.
runtime::awaitable<DrainResult> wait_for_reconnect(RelayLink& link, BgState& state);

// Sends every wanted subscription again. `new_connection`: after a reconnect (the parked and
// retry channels are forgotten first, since every subscription is sent again); false for the
// background task's proactive resubscribe after lost events, which leaves out the channels (and
// the membership subscription) whose request on this connection still awaits its end of stored
// events: what they lost is asked for when it arrives. kFailed only when the membership
// or observer-control REQ failed, or a send failed in the final command drain.
runtime::awaitable<DrainResult> resubscribe_after_reconnect(RelayLink& link, BgState& state,
                                                            bool new_connection);

// Carries out the deferred commands, then every command already waiting (without waiting for
// more). After a failed send the rest are recorded as intent.
runtime::awaitable<DrainResult> drain_commands(RelayLink& link, BgState& state,
                                               DeferredCommands deferred);
// `drain_commands` with nothing deferred.
runtime::awaitable<DrainResult> drain_post_reconnect(RelayLink& link, BgState& state);

// Waits `pause` while queueing arriving commands in `deferred`. False on Shutdown or a closed
// command channel.
runtime::awaitable<bool> pacing_sleep(RelayLink& link, std::chrono::nanoseconds pause,
                                      DeferredCommands& deferred);
// Waits `pause` (already jittered) while applying arriving commands to the state as intent.
// False on Shutdown or a closed command channel.
runtime::awaitable<bool> backoff_sleep(RelayLink& link, BgState& state,
                                       std::chrono::nanoseconds pause);
// A back-off pause of the jittered `pause` after a name-resolution failure.
runtime::awaitable<bool> dns_flat_sleep(RelayLink& link, BgState& state,
                                        std::chrono::nanoseconds pause);

// A name-resolution failure: the error's display text contains "nodename nor servname", "Name
// or service not known", "No such host" or "failed to lookup address".
bool is_dns_error(const RelayError& error);

// Sends a close frame without a status code on the current websocket, once, under the close
// limit; the outcome is ignored.
runtime::awaitable<void> send_close_frame(RelayLink& link);

// Puts a new connection into the slot (the old websocket is dropped without a close frame).
void replace_connection(RelayLink& link, ws_client::WebSocket websocket);

}  // namespace tavrel::relay
