/*
 * Resets a DM conversation through the routing ports only. `handle_reset_marker` first checks that
 * the marker came from a DM, then drops the saved conversation, and then calls
 * `apply_conversation_reset`. That function acts on the channel's running turn, its agent sessions
 * and its queue.
 */
#include "harness/routing/conversation_reset.hpp"

#include "base/log.hpp"
#include "harness/slots/agent_start.hpp"

namespace tavrel {

// The four port calls do not depend on each other's results. Their counts are only logged. The
// caller receives just the ids of the drained events.
std::vector<std::string> apply_conversation_reset(RoutingPorts& ports, base::Uuid channel) {
  const bool cancelled =
      ports.signal_in_flight_task(channel, pool::ControlSignal{pool::ControlSignal::Rotate{}});
  // Idle agents lose their session for the channel now, and busy agents are marked to drop it
  // through the deferral on the next line.
  const std::size_t invalidated = ports.invalidate_idle_sessions(channel);
  const std::size_t deferred = ports.defer_channel_reset(channel);
  std::vector<std::string> drained = ports.drain_queue(channel);
  LOG_INFO(kHarnessLogTarget, "conversation reset — rotating channel session",
           {"channel_id", channel.to_string()}, {"cancelled", cancelled},
           {"invalidated", static_cast<std::uint64_t>(invalidated)},
           {"deferred", static_cast<std::uint64_t>(deferred)},
           {"drained", static_cast<std::uint64_t>(drained.size())});
  return drained;
}

void handle_reset_marker(RoutingPorts& ports, base::Uuid channel, const std::string& author,
                         bool is_dm, log::RepeatedLines* repeats) {
  // Outside a DM nothing is changed: no conversation is forgotten, no signal is sent and the queue
  // is kept.
  if (!is_dm) {
    constexpr std::string_view kOutsideDm = "conversation reset marker outside a DM — ignoring";
    LOG_WARN_COLLAPSED(repeats, kHarnessLogTarget, kOutsideDm, kOutsideDm,
                       {"channel_id", channel.to_string()}, {"author", author});
    return;
  }
  // The saved conversation is forgotten before the sessions are reset, so no later step sees the
  // old conversation.
  ports.forget_conversation(channel);
  const auto drained = apply_conversation_reset(ports, channel);
  // The drained ids are only counted here. Their eyes reactions are not removed, unlike a
  // membership removal.
  if (!drained.empty()) {
    LOG_DEBUG(kHarnessLogTarget, "conversation reset dropped queued DM events",
              {"channel_id", channel.to_string()},
              {"drained", static_cast<std::uint64_t>(drained.size())});
  }
}

}  // namespace tavrel
