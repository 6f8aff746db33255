// The harness's way out: once the main loop has ended, for whatever reason, the main task takes
// over what the loop owned and stops it in a fixed order, every wait bounded, so that no agent
// process outlives the harness, running turns get a short chance to hand their agents back, the
// platform sees the agent go offline and the relay connection is closed.
//
// `run_shutdown` owns the pieces it is handed (moved in) and runs on the main task alone; it
// never fails and never waits without a limit. An agent is shut down exactly once, wherever it is
// when the stop begins: handed back by a turn, idle in its slot, just respawned, or in a pool that
// a lazy wake delivered late. A turn still running when its grace period ends is aborted: its
// agent goes with the task, and the process group is killed when the client is released.
//
// How the loop ended decides only the main task's result (`main_task_result`), never the
// sequence: a signal, the owner's "!shutdown", the inactivity bound and a closed result channel
// are a clean stop; no agent left alive and a lost relay task are failures, so that a supervisor
// restarts the harness.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/expected.hpp"
#include "harness/loop/main_loop.hpp"
#include "harness/slots/respawn.hpp"
#include "harness/startup/entry.hpp"
#include "harness/startup/shutdown_signal.hpp"
#include "nostr/keys.hpp"
#include "pool/agents/agent_pool.hpp"
#include "relay/harness_relay.hpp"
#include "runtime/join_handle.hpp"
#include "runtime/task_set.hpp"
#include "runtime/time.hpp"

namespace tavrel {

// How long lazy-pool wake tasks get to end on their own.
inline constexpr auto kWakeGrace = std::chrono::seconds(30);
// How long running turns get to finish and hand their agents back.
inline constexpr auto kTurnGrace = std::chrono::seconds(30);
// How long aborted tasks get to end (their clean-up included).
inline constexpr auto kAbortedTaskWait = std::chrono::seconds(5);
// How long the offline presence may take to queue.
inline constexpr auto kOfflinePresenceLimit = std::chrono::seconds(2);

// The bounds of the sequence; tests shorten them. The relay's own bound (5 s) is the relay
// handle's shutdown wait, and each agent's (5 s after the kill) the agent client's.
struct ShutdownLimits {
  runtime::Clock::duration wake_grace = kWakeGrace;
  runtime::Clock::duration turn_grace = kTurnGrace;
  runtime::Clock::duration aborted_task_wait = kAbortedTaskWait;
  runtime::Clock::duration offline_presence = kOfflinePresenceLimit;
};

// What the sequence takes over from the main loop. A piece that is absent is skipped.
struct ShutdownPieces {
  // Fired first, so that wake tasks and the pool start's handshake wait give up.
  std::shared_ptr<ShutdownSender> shutdown_tx;
  // The lazy pool's wake tasks, and a call that takes, without waiting, every pool that the
  // wake-result channel holds (failed wakes are dropped by it).
  std::optional<runtime::TaskSet<void>> wake_tasks;
  std::function<std::vector<pool::AgentPool>()> take_woken_pools;
  // The pool: its slots, its turn tasks and its turn-result channel.
  std::optional<pool::AgentPool> pool;
  std::optional<RespawnTasks> respawn_tasks;
  std::optional<RespawnReceiver> respawn_rx;
  // The presence refresh still running, if any.
  std::optional<runtime::JoinHandle<void>> presence_refresh;
  // "offline" is published unless presence is switched off.
  bool presence = false;
  std::optional<relay::RelayEventPublisher> publisher;
  std::shared_ptr<const nostr::Keys> keys;
  // The relay observer publisher task, when it runs.
  std::optional<runtime::JoinHandle<void>> observer_publisher;
  std::optional<relay::HarnessRelay> relay;
};

// Runs the whole sequence, ending with "tavrel-acp stopped".
runtime::awaitable<void> run_shutdown(ShutdownPieces pieces, ShutdownLimits limits = {});

// Stops everything in a pool, logging nothing: its turn tasks are aborted and awaited (within
// `aborted_task_wait`), the agents of the turn results it holds are shut down, then the agents
// of its slots in slot order; the pool is dropped.
runtime::awaitable<void> shutdown_agent_pool(pool::AgentPool pool,
                                             runtime::Clock::duration aborted_task_wait);

// The main task's result by the way the main loop ended: success for a clean stop (a signal, the
// owner's "!shutdown", the inactivity bound, a closed result channel); the fatal error "all agents
// dead" or "relay background task is gone" for the two failures.
expected<void, FatalError> main_task_result(LoopExit exit);

}  // namespace tavrel
