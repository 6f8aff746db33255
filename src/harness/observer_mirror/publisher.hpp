// The relay observer publisher: one task, for the life of the process, that mirrors the observer
// bus to the agent's owner. It replays what the bus still holds, then forwards new records
// through the publish queue (publish_queue.hpp), one frame per tick: each frame is fitted,
// sealed for the owner with NIP-44, built as a kind 24200 "telemetry" observer frame, signed with
// the agent's keys and handed to the relay's command channel.
//
// It reads nothing from the relay. Every failure is a warning and costs only its frame; the task
// ends when the bus has closed and the queue is empty, or when its owner aborts it.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "nostr/keys.hpp"
#include "observer.hpp"
#include "relay/harness_relay.hpp"
#include "runtime/join_handle.hpp"
#include "runtime/runtime.hpp"

namespace tavrel {

// Frames are sent at most once per this period.
inline constexpr std::chrono::seconds kObserverFramePeriod{1};

struct RelayObserverPublisherSetup {
  observer::ObserverHandle observer;
  relay::RelayEventPublisher publisher;
  std::shared_ptr<const nostr::Keys> agent_keys;
  nostr::PublicKey owner_key;
  std::string owner_key_hex;  // 64 lower-case hex digits, as written into the frame's tags
  std::string agent_key_hex;
  runtime::Clock::duration frame_period = kObserverFramePeriod;  // shorter in tests
};

// The task's body.
runtime::awaitable<void> run_relay_observer_publisher(RelayObserverPublisherSetup setup);

// Starts the task on `executor`; the handle aborts it at shutdown.
runtime::JoinHandle<void> spawn_relay_observer_publisher(runtime::Executor executor,
                                                         RelayObserverPublisherSetup setup);

}  // namespace tavrel
