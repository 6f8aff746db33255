/*
 * Decides, for each channel, which event kinds to ask for and whether to require a mention. In the
 * rules-file mode a channel's selection is the combination of the rules that cover it. In the
 * other modes every chosen channel gets the same selection from mode_selection.
 * resolve_channel_filters applies this at start-up to the agent's channel list, and
 * resolve_dynamic_channel_filter applies it to one channel joined later. Both make the same choice
 * for the same config and channel.
 */
#include "config/channel_selection.hpp"

#include <algorithm>

namespace tavrel::config {
namespace {

bool names_channel(std::string_view text, const base::Uuid& channel) {
  // A text that does not parse gives an empty optional, so it names no channel at all.
  auto parsed = base::Uuid::parse(text);
  return parsed && *parsed == channel;
}

// The selection of the mentions and all modes, which is the same for every candidate channel.
ChannelFilter mode_selection(const Config& config) {
  // Mentions mode uses the default kinds when none are configured, and requires a mention unless
  // the no-mention-filter switch is on.
  if (config.subscribe == SubscribeMode::Mentions) {
    return ChannelFilter{config.kinds ? *config.kinds : default_mentions_kinds(),
                         !config.no_mention_filter};
  }
  // Any other mode passes the configured kinds through unchanged (none means every kind) and never
  // requires a mention.
  return ChannelFilter{config.kinds, false};
}

}  // namespace

std::vector<std::uint32_t> default_mentions_kinds() { return {9, 46010, 40007, 41013}; }

bool rule_covers(const filter::SubscriptionRule& rule, const base::Uuid& channel) {
  if (const auto* k = std::get_if<filter::ChannelScope::Keyword>(&rule.channels.value)) {
    // Only the keyword "all" covers a channel; any other keyword covers none.
    return k->text == "all";
  }
  const auto& entries = std::get<filter::ChannelScope::List>(rule.channels.value).entries;
  return std::any_of(entries.begin(), entries.end(),
                     [&](const std::string& e) { return names_channel(e, channel); });
}

std::optional<ChannelFilter> combine_rules(std::span<const filter::SubscriptionRule> rules,
                                           const base::Uuid& channel) {
  bool covered = false;
  // Starts from an empty kind list with a mention required, so each covering rule can only widen
  // it. For example, rules with kinds [1,2] and [2,3] give [1,2,3], and one rule with
  // require_mention false makes the result false.
  ChannelFilter out{std::vector<std::uint32_t>{}, true};
  for (const auto& rule : rules) {
    if (!rule_covers(rule, channel)) continue;
    covered = true;
    if (rule.kinds.empty()) {
      out.kinds.reset();  // every kind, whatever later rules hold
    } else if (out.kinds) {
      for (auto kind : rule.kinds) {
        if (std::find(out.kinds->begin(), out.kinds->end(), kind) == out.kinds->end()) {
          out.kinds->push_back(kind);
        }
      }
    }
    if (!rule.require_mention) out.require_mention = false;
  }
  // Telling "no rule covers" apart from "covered, every kind" lets callers skip the channel
  // entirely.
  if (!covered) return std::nullopt;
  return out;
}

ChannelFilters resolve_channel_filters(const Config& config, std::span<const base::Uuid> channels,
                                       std::span<const filter::SubscriptionRule> rules) {
  ChannelFilters out;
  if (config.subscribe == SubscribeMode::Config) {
    for (const auto& channel : channels) {
      // Channels that no rule covers are left out of the map rather than given an empty selection.
      if (auto selection = combine_rules(rules, channel)) out.insert_or_assign(channel, *selection);
    }
    return out;
  }
  ChannelFilter selection = mode_selection(config);
  if (config.channels) {
    for (const auto& text : *config.channels) {
      auto parsed = base::Uuid::parse(text);
      // Entries that are not UUIDs were already warned about at config time; here they are
      // skipped.
      if (!parsed) continue;
      // Configured channels outside the agent's list are dropped, and a channel listed twice still
      // gets one entry.
      if (std::find(channels.begin(), channels.end(), *parsed) != channels.end()) {
        out.insert_or_assign(*parsed, selection);
      }
    }
    return out;
  }
  for (const auto& channel : channels) out.insert_or_assign(channel, selection);
  return out;
}

std::optional<ChannelFilter> resolve_dynamic_channel_filter(
    const Config& config, const base::Uuid& channel,
    std::span<const filter::SubscriptionRule> rules) {
  // In rules-file mode the configured channel list is not consulted, matching the start-up path.
  if (config.subscribe == SubscribeMode::Config) return combine_rules(rules, channel);
  if (config.channels) {
    const auto& configured = *config.channels;
    bool named = std::any_of(configured.begin(), configured.end(),
                             [&](const std::string& text) { return names_channel(text, channel); });
    if (!named) return std::nullopt;
  }
  return mode_selection(config);
}

}  // namespace tavrel::config
