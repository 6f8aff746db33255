// The relay share of start-up, in its fixed order (see harness_main.hpp).
#include <fmt/format.h>

#include <cstdint>
#include <utility>

#include "base/log.hpp"
#include "config/channel_selection.hpp"
#include "config/rules_file.hpp"
#include "harness/observer_mirror/publisher.hpp"
#include "harness/startup/entry.hpp"
#include "harness/startup/harness_main.hpp"
#include "harness/startup/startup_env.hpp"
#include "process_env.hpp"
#include "room_posts.hpp"

namespace tavrel {
// Narrows configured kinds to 16 bits and silently drops any kind above 65535, e.g. {1, 70000}
// becomes {1}. None stays none, which stays distinct from an empty list.
std::optional<std::vector<std::uint16_t>> relay_kinds(
    const std::optional<std::vector<std::uint32_t>>& kinds) {
  if (!kinds) return std::nullopt;
  std::vector<std::uint16_t> out;
  for (std::uint32_t kind : *kinds) {
    if (kind <= 0xFFFF) out.push_back(static_cast<std::uint16_t>(kind));
  }
  return out;
}

namespace {

// Logs the resolved owner. Without one, it warns only for the two respond-to modes whose matching
// depends on an owner; anyone and nobody need no warning.
void log_owner(const Harness& harness) {
  if (harness.owner) {
    LOG_INFO(kHarnessLogTarget, "agent owner: " + *harness.owner);
    return;
  }
  LOG_INFO(kHarnessLogTarget, "no agent owner configured");
  switch (harness.config.respond_to) {
    case config::RespondTo::OwnerOnly:
      LOG_WARN(kHarnessLogTarget,
               "respond-to=owner-only but no owner is set — all events will be dropped. Set "
               "TAVREL_AUTH_TAG or --agent-owner, or use --respond-to=anyone.");
      break;
    case config::RespondTo::Allowlist:
      LOG_WARN(kHarnessLogTarget,
               "respond-to=allowlist but no owner is set — allowlisted pubkeys will still be "
               "accepted, but owner-based matching is unavailable until owner is resolved.");
      break;
    case config::RespondTo::Anyone:
    case config::RespondTo::Nobody:
      break;
  }
}

// The built-in rule of the mentions and all modes, or the rules file's rules.
expected<std::vector<filter::SubscriptionRule>, FatalError> subscription_rules(
    const config::Config& config) {
  // Only the config mode reads the rules file; a load failure becomes a fatal start-up error
  // carrying the rules error's text and no relay detail.
  if (config.subscribe == config::SubscribeMode::Config) {
    auto rules = config::load_rules(config.config_path);
    if (!rules) return unexpected(FatalError{rules.error().to_string(), {}});
    return std::move(*rules);
  }
  filter::SubscriptionRule rule;
  rule.channels = filter::ChannelScope::keyword("all");
  if (config.subscribe == config::SubscribeMode::All) {
    rule.name = "all";
    // In all mode an unset kinds list becomes an empty list, not the mentions default.
    rule.kinds = config.kinds.value_or(std::vector<std::uint32_t>{});
    rule.prompt_tag = "all";
    rule.require_mention = false;
  } else {
    rule.name = "mentions";
    rule.kinds = config.kinds.value_or(config::default_mentions_kinds());
    rule.prompt_tag = "@mention";
    // The mention requirement holds unless the no-mention-filter flag is set.
    rule.require_mention = !config.no_mention_filter;
  }
  return std::vector<filter::SubscriptionRule>{std::move(rule)};
}

// The relay observer's subscription, when it is on and an owner with a valid key is known.
runtime::awaitable<expected<void, FatalError>> start_observer_control(Harness& harness) {
  // Every skip path returns success, so a missing or invalid owner only disables the observer with
  // a warning; only a failed subscribe aborts start-up.
  if (!harness.config.relay_observer) co_return expected<void, FatalError>{};
  if (!harness.owner) {
    LOG_WARN(kHarnessLogTarget,
             "relay observer requested but no agent owner was resolved at startup; observer "
             "frames will not be published");
    co_return expected<void, FatalError>{};
  }
  auto owner_key = nostr::PublicKey::from_hex(*harness.owner);
  if (!owner_key) {
    LOG_WARN(kHarnessLogTarget,
             "relay observer disabled: invalid owner pubkey: " + owner_key.error().message);
    co_return expected<void, FatalError>{};
  }
  auto subscribed = co_await harness.relay->subscribe_observer_control();
  if (!subscribed) {
    co_return unexpected(relay_fatal("observer control subscribe error", subscribed.error()));
  }
  harness.observer_control = harness.relay->take_control_receiver();
  auto ex = co_await boost::asio::this_coro::executor;
  // The setup dereferences harness.observer and harness.publisher, so both must hold values before
  // this call; start_relay_side sets the publisher before calling here.
  harness.observer_publisher = spawn_relay_observer_publisher(
      ex, RelayObserverPublisherSetup{.observer = *harness.observer,
                                      .publisher = *harness.publisher,
                                      .agent_keys = harness.keys,
                                      .owner_key = *owner_key,
                                      .owner_key_hex = owner_key->to_hex(),
                                      .agent_key_hex = harness.agent_key_hex});
  LOG_INFO(kHarnessLogTarget, "relay observer enabled");
  co_return expected<void, FatalError>{};
}

}  // namespace

// Runs the relay steps in this order: connect, watermark, membership notifications, owner and
// owner cache, observer, channel discovery, rules, then per-channel subscriptions. A failed
// connect, membership subscribe, observer subscribe, discovery or rule load aborts start-up, while
// a failed watermark or a single failed channel subscription only logs a warning.
runtime::awaitable<expected<void, FatalError>> start_relay_side(Harness& harness,
                                                                HarnessOptions options) {
  const config::Config& config = harness.config;
  // The watermark is computed from the clock before connecting, so the look-back counts back from
  // the moment start-up read the time.
  const auto lookback = parse_lookback(process_env::unicode_var(kLookbackEnv));
  const std::uint64_t watermark = startup_watermark(std::chrono::system_clock::now(), lookback);
  auto auth_tag = read_auth_tag(process_env::unicode_var(kAuthTagEnv));

  auto connected = co_await relay::HarnessRelay::connect(config.relay_url, auth_tag, harness.keys,
                                                         std::move(options.relay));
  if (!connected) co_return unexpected(relay_fatal("relay connect error", connected.error()));
  // From here on harness.relay holds the connection, even when a later step fails.
  harness.relay.emplace(std::move(*connected));
  relay::HarnessRelay& relay = *harness.relay;

  if (auto set = co_await relay.set_startup_watermark(watermark); !set) {
    LOG_WARN(kHarnessLogTarget, "failed to set startup watermark: " + set.error().to_string());
  }
  LOG_INFO(kHarnessLogTarget, "connected to relay at " + config.relay_url);
  if (auto membership = co_await relay.subscribe_membership_notifications(); !membership) {
    co_return unexpected(
        relay_fatal("membership notification subscribe error", membership.error()));
  }
  LOG_INFO(kHarnessLogTarget, "subscribed to membership notifications");
  harness.publisher = relay.event_publisher();

  // The owner is resolved here from config, and both the owner cache and the observer read it.
  harness.owner = resolve_agent_owner(config);
  log_owner(harness);
  auto grant = pool::KeelbrookProcessGrant::from_config(config);
  harness.owner_cache =
      std::make_shared<OwnerCache>(OwnerCache(harness.owner).with_device_broker(grant));
  harness.owner_cache->set_manager_from_broker(config.manager_from_broker);
  // The grant takes over room posts only when a grant exists, room posts are enabled, the mode is
  // mentions and the mention filter is on.
  if (grant && room_posts::enabled() && config.subscribe == config::SubscribeMode::Mentions &&
      !config.no_mention_filter) {
    harness.room_post_broker = grant;
  }

  if (auto observer = co_await start_observer_control(harness); !observer) {
    co_return unexpected(std::move(observer.error()));
  }

  auto discovered = co_await relay.discover_channels();
  if (!discovered) co_return unexpected(relay_fatal("channel discovery error", discovered.error()));
  harness.channels = std::move(*discovered);
  LOG_INFO(kHarnessLogTarget, fmt::format("discovered {} channel(s)", harness.channels.size()));
  std::vector<base::Uuid> channel_ids;
  for (const auto& [id, info] : harness.channels) channel_ids.push_back(id);

  auto rules = subscription_rules(config);
  if (!rules) co_return unexpected(std::move(rules.error()));
  harness.rules = std::move(*rules);

  auto filters = config::resolve_channel_filters(config, channel_ids, harness.rules);
  // With a room-post broker, every channel filter drops its mention requirement, so the channel
  // subscriptions are made without requiring a mention.
  if (harness.room_post_broker) {
    for (auto& [id, filter] : filters) filter.require_mention = false;
  }
  if (filters.empty()) {
    LOG_WARN(kHarnessLogTarget, "no channel subscriptions resolved — agent will sit idle");
  }
  // Subscriptions are awaited one at a time. A channel that fails is logged, skipped and left out
  // of harness.subscribed, and the loop moves on.
  for (const auto& [channel, filter] : filters) {
    auto subscribed = co_await relay.subscribe_channel(channel, relay_kinds(filter.kinds),
                                                       filter.require_mention);
    if (!subscribed) {
      LOG_WARN(kHarnessLogTarget, fmt::format("failed to subscribe to channel {}: {}",
                                              channel.to_string(), subscribed.error().to_string()));
      continue;
    }
    harness.subscribed.insert(channel);
    LOG_INFO(kHarnessLogTarget, "subscribed to channel " + channel.to_string());
  }
  // Returns success even when no channel was subscribed; only the warnings record that case.
  co_return expected<void, FatalError>{};
}

}  // namespace tavrel
