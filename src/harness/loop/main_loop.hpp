// The main loop: one task owns every piece of per-event state and, after a little housekeeping
// at the head of each iteration (the lazy pool's wake check, the 30 s maintenance, the drain of
// finished respawns), waits once on all its sources, examined in a fixed priority order. The
// shutdown signal is examined before every other source, so a flood of relay events can never
// hold an orderly stop back; then turn results, failed turn tasks, steer acknowledgements, the
// lazy wake's results, retry time and failed wake tasks, the owner's control frames, pause
// changes, relay events and the inactivity, heartbeat, presence and typing ticks.
//
// Relay events go through inbound routing (`LoopRouting`), which ends with the loop's dispatch
// step; turn results and failed turn tasks through turn completion (turn_end.hpp).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

#include "base/expected.hpp"
#include "harness/dispatch/dispatch.hpp"
#include "harness/loop/loop_timers.hpp"
#include "harness/loop/pool_wake.hpp"
#include "harness/loop/relay_source.hpp"
#include "harness/routing/loop_routing.hpp"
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
  // Takes every relay event in place of inbound routing (tests of the wait alone).
  std::function<void(RelayItem)> inbound;
  // The body of every turn task; without one no turn starts and work stays queued.
  TurnStarter turn_starter;
  // Starts the lazy pool's agents in a wake task (`initialize_agent_pool` when empty).
  PoolStarter start_pool;
  // The pause after "relay background task is gone" before the loop ends.
  runtime::Clock::duration relay_gone_pause = std::chrono::seconds(1);
  // Timer periods; the configuration's when absent (tests shorten them).
  std::optional<runtime::Clock::duration> inactivity_period;
  std::optional<runtime::Clock::duration> heartbeat_period;
  runtime::Clock::duration presence_period = kPresencePeriod;
  runtime::Clock::duration typing_period = kTypingPeriod;
  LoopRoutingOptions routing;
};

// A pause change from the pause watcher: a new pause cancels the running turns and drops the
// dispatchable work; the same value again changes nothing.
void apply_pause(Harness& harness, bool paused);

// Runs the loop until one of its exits; the shutdown signal has been fired when it returns, and
// the stop follows.
runtime::awaitable<LoopExit> run_main_loop(Harness& harness, LoopOptions options);

}  // namespace tavrel
