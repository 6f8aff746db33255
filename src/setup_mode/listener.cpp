/*
 * Runs setup mode on one task: connect as the agent, set the start-up watermark, subscribe
 * membership notifications, discover channels and subscribe them through the setup rules, then
 * loop over relay items. A mention passes the candidate test, the author gate, the rule match and
 * the once-per-event check before one signed nudge goes into its thread. Membership additions and
 * removals change channel subscriptions while running. A dropped stream leads to a reconnect, and
 * the run ends with an error only when the reconnect cannot be asked for.
 */
#include "setup_mode/listener.hpp"

#include <fmt/format.h>

#include <chrono>
#include <utility>

#include "base/log.hpp"
#include "config/channel_selection.hpp"
#include "filter/match.hpp"
#include "harness/startup/entry.hpp"
#include "harness/startup/harness_main.hpp"
#include "harness/startup/owner.hpp"
#include "harness/startup/startup_env.hpp"
#include "process_env.hpp"
#include "queue/prompt_records.hpp"
#include "relay/wire.hpp"
#include "sdk/builders.hpp"

namespace tavrel::setup_mode {
namespace {

bool membership_kind(std::uint16_t kind) {
  return kind == relay::kMembershipAddedKind || kind == relay::kMembershipRemovedKind;
}

// Subscribes every channel of the filters; `what` is "channel" at start-up and "new channel"
// for a membership addition.
runtime::awaitable<void> subscribe_filters(relay::HarnessRelay& relay,
                                           const config::ChannelFilters& filters,
                                           std::string_view what) {
  // Each channel's failure is only logged and the loop moves on, so one refused channel never
  // stops the rest and the function never fails.
  for (const auto& [channel, filter] : filters) {
    auto subscribed = co_await relay.subscribe_channel(channel, relay_kinds(filter.kinds),
                                                       filter.require_mention);
    if (subscribed) {
      LOG_INFO(kSetupLogTarget,
               fmt::format("setup-mode: subscribed to {} {}", what, channel.to_string()));
    } else {
      LOG_WARN(kSetupLogTarget, fmt::format("setup-mode: failed to subscribe to {} {}: {}", what,
                                            channel.to_string(), subscribed.error().to_string()));
    }
  }
}

// The thread the nudge goes into: the event's thread root, else the event itself.
expected<nostr::EventId, std::string> nudge_thread(const nostr::Event& event) {
  const queue::ThreadTags thread = queue::parse_thread_tags(event);
  // With no root tag the mention starts its own thread, so the nudge replies under the mention
  // itself.
  if (!thread.root) return event.id;
  auto root = nostr::EventId::from_hex(*thread.root);
  // A root that is not a valid hex id abandons this nudge; the caller logs the message and keeps
  // listening.
  if (!root) return unexpected(fmt::format("invalid root event id: {}", root.error().message));
  return *root;
}

}  // namespace

// Initialisation follows the member declaration order. nudge_text reads the already-moved payload
// member, agent_key_hex reads keys, and publisher reads relay, so each source member must stay
// declared before the member built from it.
SetupListener::SetupListener(config::Config config_in, SetupPayload payload_in,
                             std::shared_ptr<const nostr::Keys> keys_in,
                             relay::HarnessRelay relay_in, AuthorGate gate_in,
                             std::vector<filter::SubscriptionRule> rules_in)
    : config(std::move(config_in)),
      payload(std::move(payload_in)),
      nudge_text(payload.nudge_body()),
      keys(std::move(keys_in)),
      agent_key_hex(keys->public_key().to_hex()),
      relay(std::move(relay_in)),
      publisher(relay.event_publisher()),
      rules(std::move(rules_in)),
      gate(std::move(gate_in)) {}

runtime::awaitable<expected<void, FatalError>> run_setup_listener(config::Config config,
                                                                  SetupPayload payload,
                                                                  SetupListenerOptions options) {
  LOG_INFO(kSetupLogTarget, "tavrel-acp entering setup mode", {"agent", payload.agent_name},
           {"requirements", static_cast<std::uint64_t>(payload.requirements.size())});
  // The keys are cloned into one shared const object that the relay connection and the listener
  // both hold.
  auto keys = std::make_shared<const nostr::Keys>(config.keys.clone());
  const std::string agent_key_hex = keys->public_key().to_hex();
  auto auth_tag = read_auth_tag(process_env::unicode_var(kAuthTagEnv));
  // The watermark is taken from the clock before connecting and handed to the relay once
  // connected; failing to set it later is only a warning.
  const std::uint64_t watermark = startup_watermark(std::chrono::system_clock::now(), std::nullopt);

  auto connected = co_await relay::HarnessRelay::connect(config.relay_url, std::move(auth_tag),
                                                         keys, std::move(options.relay));
  if (!connected)
    co_return unexpected(relay_fatal("setup-mode relay connect error", connected.error()));
  relay::HarnessRelay relay = std::move(*connected);

  if (auto set = co_await relay.set_startup_watermark(watermark); !set) {
    LOG_WARN(kSetupLogTarget,
             "setup-mode: failed to set startup watermark: " + set.error().to_string());
  }
  // A failure here is fatal: handle_setup_event trusts membership events only from this
  // subscription, so without it channel changes would never be followed.
  if (auto membership = co_await relay.subscribe_membership_notifications(); !membership) {
    co_return unexpected(relay_fatal("setup-mode membership subscribe error", membership.error()));
  }
  LOG_INFO(kSetupLogTarget, "setup-mode: connected and subscribed to membership notifications");

  // The owner is resolved once at start-up and shared read-only with the author gate.
  auto owners = std::make_shared<const OwnerCache>(resolve_agent_owner(config));

  auto discovered = co_await relay.discover_channels();
  if (!discovered) {
    co_return unexpected(relay_fatal("setup-mode channel discovery error", discovered.error()));
  }
  LOG_INFO(kSetupLogTarget,
           fmt::format("setup-mode: discovered {} channel(s)", discovered->size()));
  std::vector<base::Uuid> channel_ids;
  // Only the discovered ids feed filter resolution; the full discovery map seeds the gate's
  // channel resolver below.
  for (const auto& [id, info] : *discovered) channel_ids.push_back(id);

  // The same rules are later moved into the listener, so channels added by membership
  // notifications resolve with the rules used here.
  auto rules = build_setup_subscription_rules(config);
  const auto filters = config::resolve_channel_filters(config, channel_ids, rules);
  if (filters.empty()) {
    LOG_WARN(kSetupLogTarget,
             "setup-mode: no channel subscriptions resolved — nudge listener will sit idle");
  }
  // Subscription failures are logged per channel and do not stop start-up.
  co_await subscribe_filters(relay, filters, "channel");

  // rest_client is taken here, while relay is still a local, because relay is moved into the
  // listener afterwards.
  AuthorGate gate{
      .channels = pool::ChannelInfoResolver(relay.rest_client(), *discovered),
      .rest = relay.rest_client(),
      .owners = std::move(owners),
      .mode = config.respond_to,
      .allowlist = config.respond_to_allowlist,
      .agent_hex = agent_key_hex,
  };
  SetupListener listener(std::move(config), std::move(payload), std::move(keys), std::move(relay),
                         std::move(gate), std::move(rules));
  co_return co_await run_setup_events(listener);
}

runtime::awaitable<expected<void, FatalError>> run_setup_events(SetupListener& listener) {
  for (;;) {
    auto item = co_await listener.relay.events().recv();
    // Only a present item that holds an event is handled; any other result from recv counts as a
    // dropped connection.
    if (item && *item) {
      co_await handle_setup_event(listener, std::move(**item));
      continue;
    }
    // A dropped connection, or the end of the channel.
    LOG_WARN(kSetupLogTarget, "setup-mode: relay event stream ended — requesting reconnect");
    auto reconnected = co_await listener.relay.reconnect();
    // A successful reconnect resumes receiving; the loop ends only when reconnect itself returns
    // an error.
    if (reconnected) continue;
    LOG_ERROR(kSetupLogTarget,
              fmt::format("setup-mode: relay background task is gone: {} — exiting",
                          reconnected.error().to_string()));
    co_return unexpected(
        relay_fatal("setup-mode relay background task is gone", reconnected.error()));
  }
}

runtime::awaitable<void> handle_setup_event(SetupListener& listener, relay::TavrelEvent event) {
  // Membership kinds are tested before the candidate test, which accepts only kinds 9 and 46010
  // and would otherwise drop them.
  if (membership_kind(event.event.kind)) {
    // Only the membership subscription speaks for the relay about membership: the same kinds on
    // a channel subscription come from whoever can post there.
    if (event.subscription_id == relay::kMembershipSubId) {
      co_await handle_setup_membership(listener, event);
    } else {
      LOG_DEBUG(kSetupLogTarget, "setup-mode: membership kind outside the membership subscription",
                {"channel_id", event.channel.to_string()}, {"author", event.event.pubkey.to_hex()});
    }
    co_return;
  }
  // This test needs no awaited lookup, so events that are not mentions of the agent never reach
  // the channel or author checks.
  if (!is_nudge_candidate(event.event, listener.agent_key_hex)) co_return;

  // All three inputs of the decision are worked out before it.
  const bool is_dm =
      co_await is_dm_channel(listener.gate.channels, event.channel, &listener.log_repeats);
  const bool allowed = co_await author_allowed(event.event.pubkey.to_hex(), is_dm, listener.gate);
  const bool matched =
      (co_await filter::match_event(event.event, listener.rules, listener.agent_key_hex,
                                    event.channel, &listener.log_repeats))
          .has_value();
  // The id is recorded before publishing, so a nudge that fails below is not tried again for that
  // event.
  if (!should_nudge_for_event(event.event.id, allowed, matched, listener.nudged)) co_return;

  auto published = co_await publish_setup_nudge(listener, event);
  if (!published) {
    LOG_WARN(kSetupLogTarget, "setup-mode: failed to publish nudge: " + published.error());
    co_return;
  }
  LOG_INFO(kSetupLogTarget, "setup-mode: nudge published",
           {"channel_id", event.channel.to_string()}, {"event_id", event.event.id.to_hex()});
}

runtime::awaitable<void> handle_setup_membership(SetupListener& listener,
                                                 const relay::TavrelEvent& event) {
  const base::Uuid channel = event.channel;
  // Only the two membership kinds reach this function, so anything other than an addition is
  // handled as a removal.
  if (event.event.kind == relay::kMembershipAddedKind) {
    const std::vector<base::Uuid> one{channel};
    // The new channel is resolved alone against the listener's config and rules; if no filter
    // results, nothing is subscribed.
    const auto filters = config::resolve_channel_filters(listener.config, one, listener.rules);
    co_await subscribe_filters(listener.relay, filters, "new channel");
    co_return;
  }
  auto unsubscribed = co_await listener.relay.unsubscribe_channel(channel);
  if (!unsubscribed) {
    LOG_WARN(kSetupLogTarget, fmt::format("setup-mode: failed to unsubscribe from channel {}: {}",
                                          channel.to_string(), unsubscribed.error().to_string()));
  }
}

runtime::awaitable<expected<void, std::string>> publish_setup_nudge(
    SetupListener& listener, const relay::TavrelEvent& event) {
  auto thread = nudge_thread(event.event);
  if (!thread) co_return unexpected(std::move(thread.error()));
  // The mention's author is tagged, so the nudge is addressed to the person who mentioned the
  // agent.
  const std::vector<std::string> mentions{event.event.pubkey.to_hex()};
  auto message =
      sdk::builders::build_message(event.channel, listener.nudge_text,
                                   sdk::builders::ThreadRef{*thread, *thread}, mentions, false, {});
  if (!message) {
    co_return unexpected("failed to build setup nudge: " + message.error().to_string());
  }
  // The nudge is signed with the agent's own keys, so it appears as written by the agent.
  auto signed_event = nostr::sign_event(std::move(*message), *listener.keys);
  if (!signed_event) {
    co_return unexpected("failed to sign setup nudge: " + signed_event.error().message);
  }
  // Success means the publisher accepted the event into its queue.
  auto queued = co_await listener.publisher.publish_event(std::move(*signed_event));
  if (!queued) co_return unexpected("failed to publish setup nudge: " + queued.error().to_string());
  co_return expected<void, std::string>{};
}

}  // namespace tavrel::setup_mode
