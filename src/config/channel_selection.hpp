// Channel and kind selection: for each channel the harness subscribes to, which event kinds it
// asks the relay for and whether it asks only for events that tag the agent (its mentions).
//
// In the mentions and all subscribe modes the selection comes from the configured kinds,
// channels and mention switch; in the rules-file mode it combines the rules that cover the
// channel (an empty kind list in any of them means every kind; kinds keep the order in which
// they first appear; a mention is required only when every covering rule requires it), and the
// configured kinds, channels and mention switch are not consulted.
//
// Channel texts, configured or in rules, are compared as UUIDs, so any standard UUID form
// matches; texts that are not UUIDs match nothing. Pure functions: they read their inputs and
// keep nothing; none can fail.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/uuid.hpp"
#include "config/config.hpp"
#include "filter/rules.hpp"

namespace tavrel::config {

struct ChannelFilter {
  std::optional<std::vector<std::uint32_t>> kinds;  // none: every kind
  bool require_mention = false;

  friend bool operator==(const ChannelFilter&, const ChannelFilter&) = default;
};

using ChannelFilters = std::unordered_map<base::Uuid, ChannelFilter>;

// The kinds the mentions mode subscribes to when no kinds are configured: 9, 46010, 40007,
// 41013.
std::vector<std::uint32_t> default_mentions_kinds();

// Whether a rule's channel scope covers the channel.
bool rule_covers(const filter::SubscriptionRule& rule, const base::Uuid& channel);

// The combination of the rules that cover the channel, or none when no rule does.
std::optional<ChannelFilter> combine_rules(std::span<const filter::SubscriptionRule> rules,
                                           const base::Uuid& channel);

// At start-up: the selection of every channel to subscribe among the agent's channels. Reads
// the subscribe mode, the configured kinds and channels and the no-mention-filter switch.
ChannelFilters resolve_channel_filters(const Config& config, std::span<const base::Uuid> channels,
                                       std::span<const filter::SubscriptionRule> rules);

// For a channel joined while running: its selection, or none when it is not to be subscribed.
std::optional<ChannelFilter> resolve_dynamic_channel_filter(
    const Config& config, const base::Uuid& channel,
    std::span<const filter::SubscriptionRule> rules);

}  // namespace tavrel::config
