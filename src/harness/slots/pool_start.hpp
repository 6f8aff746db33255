// The start of the pool's agents, one slot after another: spawn, `initialize` under the start's
// time limit while watching the shutdown signal, and the slot list with an empty entry for
// every agent that did not start. Used by the eager start (no shutdown receiver) and by the
// lazy pool's wake task.
//
// Runs on the calling task and owns every client it starts until it returns them; a client
// whose handshake failed or ran out of time is killed before the next slot starts, and on
// shutdown every agent started so far is shut down, so no agent process outlives a failed
// start.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/expected.hpp"
#include "harness/slots/agent_start.hpp"
#include "harness/startup/shutdown_signal.hpp"
#include "pool/agents/agent_pool.hpp"

namespace tavrel {

// One entry per slot, in slot order; empty for an agent that did not start.
using AgentSlots = std::vector<std::optional<pool::OwnedAgent>>;

inline constexpr std::string_view kPoolStartCancelled =
    "pool initialization cancelled by shutdown";

// Starts `startup.agents` agents. Fails with "all {} agents failed to start — cannot continue"
// when none started, or with `kPoolStartCancelled` when the shutdown signal (or its sender's
// going) came first.
runtime::awaitable<expected<pool::AgentPool, std::string>> initialize_agent_pool(
    PoolStartup startup, std::optional<ShutdownReceiver> shutdown);

// Shuts down the agent of every filled slot, in slot order.
runtime::awaitable<void> shutdown_agent_slots(AgentSlots& slots);

}  // namespace tavrel
