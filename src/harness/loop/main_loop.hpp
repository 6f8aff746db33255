// The main loop: one task owns every piece of per-event state and waits once per iteration on
// all its sources, examined in a fixed priority order. The shutdown signal is examined before
// every other source, so a flood of relay events can never hold an orderly stop back.
//
// Sources not armed here stay out of the wait: the turn results and running turn tasks, steer
// acknowledgements, the lazy wake's results, retry timer and tasks and the observer control
// frames join as their owners land, each in its fixed place. Relay events are
// handed to the inbound hook (dropped when there is none).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

#include "base/expected.hpp"
#include "harness/loop/loop_timers.hpp"
#include "harness/loop/relay_source.hpp"
#include "harness/startup/harness_main.hpp"
#include "relay/relay_error.hpp"
#include "runtime/poll.hpp"

namespace tavrel {

enum class LoopExit { kShutdown, kResultsClosed, kAllAgentsDead, kRelayGone };

struct LoopOptions {
  // The relay's event channel (the harness relay's own when null).
  relay::EventReceiver* events = nullptr;
  // Asks the relay to reconnect after its stream ended (the harness relay's when empty).
  std::function<runtime::awaitable<expected<void, relay::RelayError>>()> reconnect;
  // Takes every relay event the wait yields; events are dropped when empty.
  std::function<void(RelayItem)> inbound;
  // The pause after "relay background task is gone" before the loop ends.
  runtime::Clock::duration relay_gone_pause = std::chrono::seconds(1);
  // Timer periods; the configuration's when absent (tests shorten them).
  std::optional<runtime::Clock::duration> inactivity_period;
  runtime::Clock::duration presence_period = kPresencePeriod;
};

// A pause change from the pause watcher: a new pause cancels the running turns and drops the
// dispatchable work; the same value again changes nothing.
void apply_pause(Harness& harness, bool paused);

// Runs the loop until one of its exits; the stop follows.
runtime::awaitable<LoopExit> run_main_loop(Harness& harness, LoopOptions options);

}  // namespace tavrel
