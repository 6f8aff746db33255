// The space-wide pause: a watcher task polls the relay for the newest agents pause order and
// sends each change of decision to the main loop, which cancels the running turns and drops the
// queued work while a pause is in force.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>

#include <nlohmann/json.hpp>

#include "nostr/filter.hpp"
#include "pool/agents/agent_pool.hpp"
#include "queue/event_queue.hpp"
#include "relay/rest_client.hpp"
#include "runtime/channel.hpp"
#include "runtime/poll.hpp"

namespace tavrel::pause_watch {

inline constexpr std::string_view kLogTarget = "tavrel_acp::pause_watch";
inline constexpr auto kPollPeriod = std::chrono::seconds(15);
inline constexpr std::size_t kPauseChannelCapacity = 4;
inline constexpr std::uint16_t kAgentsPauseKind = 30651;

using PauseReceiver = runtime::Receiver<bool>;

// Kinds [30651], "#d" ["agents"], limit 16; no author restriction.
nostr::Filter pause_filter();

// The decision read from a query answer: none when the answer is not an array; otherwise not
// paused when no element is a valid signed pause order, else the newest order's flag.
std::optional<bool> paused_in(const nlohmann::json& answer);

// Starts the watcher (first read at once, then every `period`) and returns the main loop's end
// of the pause channel. The watcher ends when that end is gone.
PauseReceiver spawn(runtime::Executor ex, relay::RestClient client,
                    runtime::Clock::duration period = kPollPeriod);

}  // namespace tavrel::pause_watch

namespace tavrel {

// Sends the cancel signal to every running turn whose control sender is still unused; returns
// how many turns it reached.
std::size_t cancel_all_in_flight(pool::AgentPool& pool);

// Takes every dispatchable batch out of the queue and drops it (settling its channel); returns
// the number of batches dropped.
std::size_t drop_queued_while_paused(queue::EventQueue& queue);

}  // namespace tavrel
