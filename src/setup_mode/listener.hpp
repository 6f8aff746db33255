// The setup listener: what the harness runs instead of its agents when the launcher handed it a
// setup payload. It signs in to the relay as the agent, subscribes to the agent's channels and
// to its membership changes, and answers every mention that the gate lets through with one
// configuration nudge in the mention's thread. It starts no agent and publishes no presence.
//
// One task owns the whole listener and handles one relay item at a time. It has no shutdown
// path of its own: no signal watcher is installed, so an interrupt or terminate signal ends the
// process at once. Start-up fails on a failed connection, membership subscription or channel
// discovery; once listening, it ends only when the relay background task is gone, which is an
// error too (a supervisor must see a harness that lost its relay as failed, not as stopped).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/expected.hpp"
#include "base/log_repeats.hpp"
#include "config/config.hpp"
#include "filter/rules.hpp"
#include "harness/routing/author_gate.hpp"
#include "harness/startup/entry.hpp"
#include "relay/harness_relay.hpp"
#include "relay/tavrel_event.hpp"
#include "runtime/poll.hpp"
#include "setup_mode/gate.hpp"
#include "setup_mode/payload.hpp"

namespace tavrel::setup_mode {

struct SetupListenerOptions {
  relay::HarnessRelayOptions relay;
};

// The listener's state, owned by its task for the whole run.
struct SetupListener {
  SetupListener(config::Config config, SetupPayload payload,
                std::shared_ptr<const nostr::Keys> keys, relay::HarnessRelay relay, AuthorGate gate,
                std::vector<filter::SubscriptionRule> rules);

  config::Config config;
  SetupPayload payload;
  // Composed once: every nudge of a run carries the same text.
  std::string nudge_text;
  std::shared_ptr<const nostr::Keys> keys;
  std::string agent_key_hex;
  relay::HarnessRelay relay;
  relay::RelayEventPublisher publisher;
  std::vector<filter::SubscriptionRule> rules;
  // The channel resolver, REST client, owner cache and respond-to settings of the author gate.
  AuthorGate gate;
  NudgedEvents nudged;
  // Warnings that every event could write (an unresolved channel, a failing rule filter): once
  // per interval and kind, then counted.
  log::RepeatedLines log_repeats;
};

// Start-up (connection, watermark, membership subscription, owner, discovery, rules, channel
// subscriptions), then the event loop until the relay background task is gone.
runtime::awaitable<expected<void, FatalError>> run_setup_listener(
    config::Config config, SetupPayload payload, SetupListenerOptions options = {});

// The event loop alone: ends with "setup-mode relay background task is gone: {}" when a
// reconnect can no longer be asked for.
runtime::awaitable<expected<void, FatalError>> run_setup_events(SetupListener& listener);

// One relay item that is not a connection drop: membership changes from the membership
// subscription, nudge candidates through the gate.
runtime::awaitable<void> handle_setup_event(SetupListener& listener, relay::TavrelEvent event);

// Kind 44100 subscribes the notification's channel as the rules want it; kind 44101
// unsubscribes it.
runtime::awaitable<void> handle_setup_membership(SetupListener& listener,
                                                 const relay::TavrelEvent& event);

// Builds, signs and queues the nudge for the event; the failure's text otherwise.
runtime::awaitable<expected<void, std::string>> publish_setup_nudge(
    SetupListener& listener, const relay::TavrelEvent& event);

}  // namespace tavrel::setup_mode
