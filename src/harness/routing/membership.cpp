/*
 * Tracks membership notifications and acts on them. `handle_membership` first drops repeats by
 * event id, then drops notifications older than the newest one accepted for their channel, and
 * only then dispatches on kind. An addition resolves a dynamic channel filter and subscribes. A
 * removal unsubscribes and clears the channel's queue, idle sessions, saved conversation and
 * typing. Both move the channel between the loop's subscribed and removed sets.
 */
#include "harness/routing/membership.hpp"

#include <fmt/format.h>

#include <utility>

#include "base/log.hpp"
#include "config/channel_selection.hpp"
#include "harness/slots/agent_start.hpp"
#include "harness/startup/harness_main.hpp"
#include "relay/wire.hpp"

namespace tavrel {

// Rotation keeps two generations. An id inserted as the k-th of its generation stays recognised
// for another (1000 − k) + 1000 new ids. For k = 1 that is 1999; for k = 1000 it is 1000.
bool MembershipState::seen_before(const std::string& id) {
  if (current_.contains(id) || previous_.contains(id)) return true;
  current_.insert(id);
  if (current_.size() >= kMembershipIdGeneration) {
    previous_ = std::move(current_);
    current_ = {};
  }
  return false;
}

// The first time for a channel, the emplace inserts `ts` and it is accepted. An equal time is not
// stale. For example, with newest 100, ts 90 is stale and reports 100, while ts 100 is accepted.
// `*newest` is written only when the notification is stale.
bool MembershipState::stale(base::Uuid channel, std::uint64_t ts, std::uint64_t* newest) {
  auto [it, inserted] = newest_.try_emplace(channel, ts);
  if (!inserted && ts < it->second) {
    *newest = it->second;
    return true;
  }
  it->second = ts;
  return false;
}

namespace {

runtime::awaitable<void> channel_added(relay::TavrelEvent event, MembershipInputs inputs,
                                       ChannelSets channels, RoutingPorts& ports) {
  const base::Uuid channel = event.channel;
  const std::string channel_text = channel.to_string();
  // Any addition takes the channel out of the removed set, even when it turns out to be subscribed
  // already.
  channels.removed.erase(channel);
  if (channels.subscribed.contains(channel)) {
    LOG_DEBUG(kHarnessLogTarget, "membership notification: channel already subscribed",
              {"channel_id", channel_text});
    co_return;
  }
  // A channel that no dynamic filter matches stays unsubscribed.
  const auto filter = config::resolve_dynamic_channel_filter(inputs.config, channel, inputs.rules);
  if (!filter) {
    LOG_DEBUG(kHarnessLogTarget, "membership notification: no matching rules — skipping",
              {"channel_id", channel_text});
    co_return;
  }
  LOG_INFO(kHarnessLogTarget, "membership notification: subscribing to new channel",
           {"channel_id", channel_text});
  // With room posts on, the relay is not asked to filter by mention.
  const bool mention_filter = filter->require_mention && !inputs.room_posts_on;
  // The notification's own creation time is the starting point of the new subscription.
  auto subscribed = co_await ports.subscribe_channel_from(channel, relay_kinds(filter->kinds),
                                                          mention_filter, event.event.created_at);
  if (!subscribed) {
    LOG_WARN(kHarnessLogTarget, fmt::format("failed to subscribe to new channel {}: {}",
                                            channel_text, subscribed.error().to_string()));
    co_return;
  }
  // Recorded only on success, so a failed subscription leaves the channel unsubscribed.
  channels.subscribed.insert(channel);
}

runtime::awaitable<void> channel_removed(base::Uuid channel, ChannelSets channels,
                                         RoutingPorts& ports) {
  const std::string channel_text = channel.to_string();
  // Erased before the relay call, so the channel counts as unsubscribed even when unsubscribing
  // fails.
  channels.subscribed.erase(channel);
  LOG_INFO(kHarnessLogTarget, "membership notification: unsubscribing from channel",
           {"channel_id", channel_text});
  auto unsubscribed = co_await ports.unsubscribe_channel(channel);
  if (!unsubscribed) {
    LOG_WARN(kHarnessLogTarget, fmt::format("failed to unsubscribe from channel {}: {}",
                                            channel_text, unsubscribed.error().to_string()));
  }
  // Cleanup continues whether or not the unsubscribe succeeded.
  std::vector<std::string> drained = ports.drain_queue(channel);
  const std::size_t invalidated = ports.invalidate_idle_sessions(channel);
  ports.forget_conversation(channel);
  channels.removed.insert(channel);
  ports.stop_typing(channel);
  // Counted before `drained` is moved into `remove_eyes`.
  const std::size_t drained_count = drained.size();
  if (!drained.empty()) ports.remove_eyes(channel, std::move(drained));
  LOG_INFO(kHarnessLogTarget, "cleaned up after membership removal", {"channel_id", channel_text},
           {"drained", static_cast<std::uint64_t>(drained_count)},
           {"invalidated", static_cast<std::uint64_t>(invalidated)});
}

}  // namespace

runtime::awaitable<void> handle_membership(relay::TavrelEvent event, MembershipInputs inputs,
                                           MembershipState& state, ChannelSets channels,
                                           RoutingPorts& ports) {
  const std::string channel_text = event.channel.to_string();
  const std::uint64_t kind = event.event.kind;
  // The id is recorded here even if the stale check below then skips the notification.
  if (state.seen_before(event.event.id.to_hex())) {
    LOG_DEBUG(kHarnessLogTarget, "skipping duplicate membership notification (same event_id)",
              {"channel_id", channel_text}, {"kind", kind});
    co_return;
  }
  const std::uint64_t ts = event.event.created_at;
  std::uint64_t newest = 0;
  if (state.stale(event.channel, ts, &newest)) {
    LOG_DEBUG(kHarnessLogTarget, "skipping stale membership notification (older than newest)",
              {"channel_id", channel_text}, {"kind", kind}, {"ts", ts}, {"newest", newest});
    co_return;
  }
  // A kind other than these two passes both checks, updating the channel's newest time, and then
  // does nothing.
  if (event.event.kind == relay::kMembershipAddedKind) {
    co_await channel_added(std::move(event), inputs, channels, ports);
  } else if (event.event.kind == relay::kMembershipRemovedKind) {
    co_await channel_removed(event.channel, channels, ports);
  }
}

}  // namespace tavrel
