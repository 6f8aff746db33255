// What every function of the relay background task shares: the fixed inputs of the connection
// (relay URL, agent keys, owner attestation tag), the time limits and pauses of its loop, the
// channels it writes to the main loop, and the way it opens a new authenticated connection.
//
// The production values are the defaults of `RelayTimings`; tests inject short ones (and a
// jitter that shrinks the back-off ladders) through the same record, so no test waits the real
// ladder. A `RelayContext` is built once per background task and only read afterwards.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/expected.hpp"
#include "nostr/event.hpp"
#include "nostr/keys.hpp"
#include "relay/connection.hpp"
#include "relay/relay_error.hpp"
#include "relay/rest_client.hpp"
#include "relay/tavrel_event.hpp"
#include "runtime/channel.hpp"

namespace tavrel::relay {

// Relay events for the main loop; an empty item means that the connection dropped.
using EventSender = runtime::Sender<std::optional<TavrelEvent>>;
using EventReceiver = runtime::Receiver<std::optional<TavrelEvent>>;
// The owner's control frames (kind 24200) of the "agent-observer-control" subscription.
using ControlSender = runtime::Sender<nostr::Event>;
using ControlReceiver = runtime::Receiver<nostr::Event>;

// The close frame sent when the background task ends must be written within this.
inline constexpr auto kCloseFrameLimit = std::chrono::seconds(10);
// Released parked work and resent subscriptions go out at most one per this.
inline constexpr auto kPacingInterval = std::chrono::milliseconds(125);
// A channel REQ that failed in the paced drain is tried again no earlier than this.
inline constexpr auto kDrainRetryPenalty = std::chrono::seconds(5);
inline constexpr auto kPingPeriod = std::chrono::seconds(30);
// A ping unanswered for longer than this marks the connection dead.
inline constexpr auto kPongLimit = std::chrono::seconds(10);
// A connection up for longer than this puts the reconnect ladder back to its first step.
inline constexpr auto kStableConnection = std::chrono::seconds(60);
// How long stopping the relay handle waits for the background task before aborting it.
inline constexpr auto kShutdownWait = std::chrono::seconds(5);

struct RelayTimings {
  std::chrono::nanoseconds send_limit = kFrameSendTimeout;
  std::chrono::nanoseconds close_limit = kCloseFrameLimit;
  std::chrono::nanoseconds pacing = kPacingInterval;
  std::chrono::nanoseconds drain_penalty = kDrainRetryPenalty;
  std::chrono::nanoseconds ping_period = kPingPeriod;
  std::chrono::nanoseconds pong_limit = kPongLimit;
  std::chrono::nanoseconds stable_after = kStableConnection;
  std::chrono::nanoseconds shutdown_wait = kShutdownWait;
  ConnectLimits connect;
  // Turns a nominal back-off pause into the one waited. Empty: `relay::jittered_duration`.
  JitterFn jitter;

  std::chrono::nanoseconds jittered(std::chrono::nanoseconds d) const;
};

// Opens and authenticates one connection (`do_connect` unless a test replaces it).
using Connector =
    std::function<runtime::awaitable<expected<AuthenticatedConnection, RelayError>>()>;

struct RelayContext {
  std::string relay_url;
  std::shared_ptr<const nostr::Keys> keys;
  std::optional<nostr::Tag> auth_tag;
  RelayTimings timings;
  // Empty: `do_connect` with the fields above.
  Connector connector;

  const nostr::PublicKey& agent() const { return keys->public_key(); }
  runtime::awaitable<expected<AuthenticatedConnection, RelayError>> connect() const;
};

// The two channels the background task writes to; both are offered items without waiting.
struct Outlets {
  EventSender events;
  ControlSender control;
};

}  // namespace tavrel::relay
