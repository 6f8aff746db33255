// What the main loop's typing and presence ticks do. The typing tick offers a fresh typing
// indicator for every channel with a running turn and never waits for room; the presence tick
// replaces the presence refresh of the previous tick (aborted when still waiting for room on
// the relay's command channel) with a new one, so at most one "online" is ever pending.
//
// Both run on the main loop's task; the presence refresh runs as a task of its own.
#pragma once

#include <memory>
#include <optional>

#include "harness/startup/harness_main.hpp"
#include "nostr/keys.hpp"
#include "relay/harness_relay.hpp"
#include "runtime/join_handle.hpp"

namespace tavrel {

// Offers a typing indicator (kind 20002) for each channel of the map; an indicator that cannot
// be built is skipped, one the relay's command channel refuses is logged at debug level.
void publish_typing(relay::HarnessRelay& relay, const TypingMap& typing);

// The presence tick: aborts the refresh of the previous tick when it still runs and starts a
// new one into `task` that publishes "online" once ("presence heartbeat failed: {}" on
// failure). Returns the replaced refresh, for a caller that waits for its end. The refresh
// still running when the loop ends is the stop's to abort.
std::optional<runtime::JoinHandle<void>> refresh_presence_on_tick(
    std::optional<runtime::JoinHandle<void>>& task, runtime::Executor ex,
    relay::RelayEventPublisher publisher, std::shared_ptr<const nostr::Keys> keys);

}  // namespace tavrel
