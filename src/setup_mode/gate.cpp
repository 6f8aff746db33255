/*
 * Builds the rules that setup mode subscribes and matches with, and decides per event whether a
 * nudge is due. The listener first runs the cheap tag-based candidate test, works out author and
 * rule results, and then asks should_nudge_for_event, which alone writes to the nudged set.
 */
#include "setup_mode/gate.hpp"

#include <utility>

#include "base/log.hpp"
#include "config/rules_file.hpp"

namespace tavrel::setup_mode {

filter::SubscriptionRule mentions_rule(std::vector<std::uint32_t> kinds) {
  filter::SubscriptionRule rule;
  rule.name = "setup-mentions";
  rule.channels = filter::ChannelScope::keyword("all");
  rule.kinds = std::move(kinds);
  rule.require_mention = true;
  rule.prompt_tag = "@mention";
  return rule;
}

std::vector<std::uint32_t> setup_kinds(const config::Config& config) {
  // value_or keeps a configured kinds list even when it is empty; only an unset list becomes kinds
  // 9 and 46010.
  return config.kinds.value_or(std::vector<std::uint32_t>{kChatKind, kThreadReplyKind});
}

std::vector<filter::SubscriptionRule> build_setup_subscription_rules(const config::Config& config) {
  if (config.subscribe == config::SubscribeMode::Config) {
    auto rules = config::load_rules(config.config_path);
    // A file that loads with zero rules is returned as is; only a load error falls back to the
    // mentions rule.
    if (rules) return std::move(*rules);
    LOG_WARN(kSetupLogTarget, "setup-mode: could not load config rules (" +
                                  rules.error().to_string() + "); falling back to mentions");
  }
  return {mentions_rule(setup_kinds(config))};
}

bool is_nudge_candidate(const nostr::Event& event, std::string_view agent_key_hex) {
  if (event.kind != kChatKind && event.kind != kThreadReplyKind) return false;
  if (event.pubkey.to_hex() == agent_key_hex) return false;
  for (const auto& tag : event.tags) {
    // The size check guards tag[1]; the comparison is exact, so the key must be in the same case
    // that to_hex produces.
    if (tag.size() >= 2 && tag.name() == "p" && tag[1] == agent_key_hex) return true;
  }
  return false;
}

bool should_nudge_for_event(const nostr::EventId& id, bool author_allowed, bool rule_matched,
                            NudgedEvents& nudged) {
  if (!author_allowed) {
    LOG_DEBUG(kSetupLogTarget, "setup-mode: event filtered by author gate");
    return false;
  }
  if (!rule_matched) return false;
  // insert reports false for an id already present. A refused or unmatched event returns before
  // this line and is never recorded, so a later delivery of it can still be nudged.
  if (nudged.insert(id).second) return true;
  LOG_DEBUG(kSetupLogTarget, "setup-mode: skipping already-nudged event",
            {"event_id", id.to_hex()});
  return false;
}

}  // namespace tavrel::setup_mode
