// The harness main task of the long-running mode: the start-up sequence, in its fixed order, up
// to the point where the main loop takes over, then the wait for the shutdown signal and an
// orderly stop.
//
// Start-up builds everything the main loop will own (`Harness`): the agents of the pool (eager,
// or empty slots for a lazy pool), the relay handle with its subscriptions, the owner and its
// cache, the channels and rules, the event queue, the shared per-turn context, the respawn
// channel and the slot circuits, the shutdown signal with its watchers and the resume inbox.
// A failed fatal step returns its error; whatever was built so far is dropped with it (agents'
// process groups are killed and the relay task stops when their handles go).
//
// A stop signal (interrupt, terminate, hang-up) during start-up stops it wherever it waits (the
// pool's handshakes, the relay's connection retries, owner resolution, the rest): what it built
// is dropped, which kills every started agent's process group, and the main task fails with
// "start-up stopped by SIGTERM" (the signal's name). Once the main loop runs, the first stop
// signal fires the shutdown signal and the loop stops in order.
//
// The main loop then runs until one of its exits (harness/loop/main_loop.hpp), and the task
// stops in order (harness/shutdown/): every agent is shut down, presence goes "offline" unless it
// is switched off, and the relay connection is closed. The main task fails after the stop when
// the loop ended with no agent left alive or without its relay task.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/expected.hpp"
#include "config/config.hpp"
#include "filter/rules.hpp"
#include "harness/dispatch/dispatch.hpp"
#include "harness/loop/pool_wake.hpp"
#include "harness/slots/pool_start.hpp"
#include "harness/slots/respawn.hpp"
#include "harness/slots/slot_circuit.hpp"
#include "harness/startup/entry.hpp"
#include "harness/startup/owner.hpp"
#include "harness/startup/shutdown_signal.hpp"
#include "observer.hpp"
#include "pause_watch/pause_watch.hpp"
#include "pool_lifecycle/pool_lifecycle.hpp"
#include "pool/context/prompt_context.hpp"
#include "queue/event_queue.hpp"
#include "relay/harness_relay.hpp"
#include "resume.hpp"
#include "runtime/join_handle.hpp"
#include "semantic_router.hpp"

namespace tavrel {

// How long a stop signal waits for the aborted start-up to end (it ends at its next wait, which
// takes moments); a start-up still running then is ended with the runtime.
inline constexpr auto kStartupStopWait = std::chrono::seconds(5);

// Added to the maximum turn duration for a channel's in-flight deadline in the queue.
inline constexpr auto kInFlightTimeoutBuffer = std::chrono::seconds(100);

struct HarnessOptions {
  relay::HarnessRelayOptions relay;
};

// What start-up hands to the main loop.
struct Harness {
  explicit Harness(config::Config config) : config(std::move(config)) {}

  config::Config config;
  std::shared_ptr<const nostr::Keys> keys;
  std::string agent_key_hex;
  std::optional<observer::ObserverHandle> observer;
  PoolStartup pool_startup;
  std::optional<pool::AgentPool> pool;
  bool pool_ready = false;
  // The lazy pool's wake state (listening until work waits).
  pool_lifecycle::PoolLifecycle<pool::AgentPool> lifecycle;
  // The lazy pool's wake results and wake tasks (owned by the main loop).
  LazyWake wake;
  std::optional<relay::HarnessRelay> relay;
  std::optional<relay::RelayEventPublisher> publisher;
  std::optional<std::string> owner;
  std::shared_ptr<OwnerCache> owner_cache;
  std::shared_ptr<const pool::KeelbrookProcessGrant> room_post_broker;
  std::optional<relay::ControlReceiver> observer_control;
  relay::DiscoveredChannels channels;
  std::vector<filter::SubscriptionRule> rules;
  std::set<base::Uuid> subscribed;
  std::string start_nonce;
  std::optional<queue::EventQueue> queue;
  bool presence_online = false;
  std::shared_ptr<const semantic_router::SemanticRouter> semantic_router;
  bool managed_provider = false;
  pool::SharedPromptContext prompt_context;
  std::optional<RespawnSender> respawn_tx;
  std::optional<RespawnReceiver> respawn_rx;
  RespawnTasks respawn_tasks;
  std::shared_ptr<ShutdownSender> shutdown_tx;
  std::optional<ShutdownReceiver> shutdown_rx;
  std::vector<SlotCircuit> circuits;
  resume::ResumeInbox resume_inbox;
  // The space-wide pause changes, from the pause watcher.
  std::optional<pause_watch::PauseReceiver> pause_rx;
  // Owned by the main loop: set while a space-wide pause is in force.
  bool paused = false;
  // Owned by the main loop: set while a heartbeat turn runs.
  bool heartbeat_in_flight = false;
  // Owned by the main loop: the channels where a turn runs; a channel is in the map exactly
  // while the loop shows a typing indicator there.
  TypingMap typing;
  // Handed over to the stop (harness/shutdown/stop_harness.hpp), which aborts them: the presence
  // refresh still running, and the relay observer publisher task when it runs.
  std::optional<runtime::JoinHandle<void>> presence_refresh;
  std::optional<runtime::JoinHandle<void>> observer_publisher;
};

// Kinds as the relay's filter takes them; kinds beyond 16 bits match no event and are left out.
std::optional<std::vector<std::uint16_t>> relay_kinds(
    const std::optional<std::vector<std::uint32_t>>& kinds);

// Steps 6 to the resume inbox: the whole start-up after the configuration.
runtime::awaitable<expected<std::unique_ptr<Harness>, FatalError>> start_harness(
    config::Config config, HarnessOptions options);

// The relay share of start-up: connection, watermark, membership subscription, owner and
// owner cache, room-post broker, relay observer subscription, channel discovery, rules and
// channel subscriptions.
runtime::awaitable<expected<void, FatalError>> start_relay_side(Harness& harness,
                                                                HarnessOptions options);

// "SIGINT", "SIGTERM", "SIGHUP" ("signal N" for another number).
std::string stop_signal_name(int signal);

// The main task: start-up, the main loop, the stop. Reads the stop signals that the process
// holds blocked (entry.hpp).
runtime::awaitable<expected<void, FatalError>> harness_main(config::Config config,
                                                            HarnessOptions options);

}  // namespace tavrel
