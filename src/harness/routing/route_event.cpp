/*
 * Decides for each inbound relay event on the main loop whether it is handled at once, dropped or
 * queued for a turn. `route_inbound` runs the checks in a fixed order and reports where it stopped
 * in a `RouteResult`. It reads the loop's state through `RoutingContext` and acts only through
 * `RoutingPorts`. `is_host_task` is a separate broker question the loop asks beforehand to set the
 * host-task mark.
 */
#include "harness/routing/route_event.hpp"

#include <fmt/format.h>

#include <utility>

#include "base/log.hpp"
#include "core/hosted_agent.hpp"
#include "filter/match.hpp"
#include "harness/routing/conversation_reset.hpp"
#include "harness/routing/owner_commands.hpp"
#include "harness/slots/agent_start.hpp"
#include "keelbrook_preflight/host_task.hpp"
#include "relay/wire.hpp"
#include "runtime/time.hpp"

namespace tavrel {
namespace {

// Claimed posts skip the rule filter, so this is their prompt tag.
constexpr std::string_view kClaimedPromptTag = "@mention";

bool membership_kind(std::uint16_t kind) {
  return kind == relay::kMembershipAddedKind || kind == relay::kMembershipRemovedKind;
}

}  // namespace

runtime::awaitable<bool> is_host_task(nostr::Event event, std::string agent_key_hex,
                                      const OwnerCache& owners) {
  // Without a broker grant, or for an event that is not a scheduled task, no question is sent.
  if (!owners.device_broker() || !core::hosted_agent::is_schedule_task(event, agent_key_hex)) {
    co_return false;
  }
  const std::string id = event.id.to_hex();
  auto answer = co_await keelbrook_preflight::host_task(owners.device_broker(), id);
  // A failed broker question is not retried; it counts as false.
  if (!answer) {
    LOG_WARN(kHarnessLogTarget, fmt::format("host task check failed: {}", answer.error()),
             {"event_id", id});
    co_return false;
  }
  co_return *answer;
}

runtime::awaitable<RouteResult> route_inbound(InboundEvent inbound, RoutingContext& context) {
  relay::TavrelEvent& event = inbound.event;
  const base::Uuid channel = event.channel;
  const std::string channel_text = channel.to_string();
  RouteResult result;

  // Only the membership subscription speaks for the relay about membership: the same kinds on a
  // channel subscription come from whoever can post there.
  if (membership_kind(event.event.kind)) {
    // A membership kind from any other subscription is dropped, not treated as a message.
    if (event.subscription_id != relay::kMembershipSubId) {
      LOG_DEBUG(kHarnessLogTarget, "membership kind outside the membership subscription — dropping",
                {"channel_id", channel_text},
                {"kind", static_cast<std::uint64_t>(event.event.kind)},
                {"author", event.event.pubkey.to_hex()});
      result.end = RouteEnd::MembershipKindDropped;
      co_return result;
    }
    MembershipInputs inputs{context.config, context.rules, context.room_posts_on};
    co_await handle_membership(std::move(event), inputs, context.membership, context.channels,
                               context.ports);
    result.end = RouteEnd::Membership;
    co_return result;
  }

  const std::string author = event.event.pubkey.to_hex();
  // Host tasks are written by the agent itself, so they are exempt from the self-authored drop.
  if (context.config.ignore_self && author == context.agent_key_hex && !inbound.host_task) {
    LOG_DEBUG(kHarnessLogTarget, "dropping self-authored event", {"channel_id", channel_text});
    result.end = RouteEnd::SelfAuthored;
    co_return result;
  }

  // Room posts: a post that does not name the agent is routed only once the broker gives it to
  // this agent (it then comes back claimed); each post is offered once.
  if (context.room_posts_on && !inbound.claimed && !inbound.host_task &&
      !names_agent(event.event, context.agent_key_hex)) {
    // Every such post ends as RoomPost, whether or not a claim starts; a claimed post comes back
    // with `claimed` set and skips this branch.
    std::string id = event.event.id.to_hex();
    // A claim starts only when the asked set exists, the post is a candidate and its id is being
    // offered for the first time.
    if (context.asked != nullptr && room_posts::candidate(event.event, context.agent_key_hex) &&
        context.asked->first(id)) {
      context.ports.start_room_claim(std::move(event), std::move(id));
    }
    result.end = RouteEnd::RoomPost;
    co_return result;
  }

  // Commands come before the author gate; `handle_owner_command` does its own manager check.
  if (co_await handle_owner_command(event, context.agent_key_hex, *context.gate.owners,
                                    context.ports)) {
    result.end = RouteEnd::Command;
    co_return result;
  }

  const GateVerdict verdict = co_await run_author_gate(
      channel, author, inbound.host_task, context.gate, context.warned, context.log_repeats);
  // `is_dm` is reported even for an event the gate drops.
  result.is_dm = verdict.is_dm;
  if (!verdict.pass) {
    result.end = RouteEnd::AuthorGate;
    co_return result;
  }

  // Reset markers come after the gate, so only authors who pass it can reset a conversation.
  if (event.event.kind == kConversationResetKind) {
    handle_reset_marker(context.ports, channel, author, verdict.is_dm, context.log_repeats);
    result.end = RouteEnd::ResetMarker;
    co_return result;
  }

  std::string prompt_tag(kClaimedPromptTag);
  // Only unclaimed events go through the rule filter, which may drop them or replace the tag.
  if (!inbound.claimed) {
    auto matched = co_await filter::match_event(event.event, context.rules, context.agent_key_hex,
                                                channel, context.log_repeats);
    if (!matched) {
      LOG_DEBUG(kHarnessLogTarget, "event matched no rule — dropping", {"channel_id", channel_text},
                {"kind", static_cast<std::uint64_t>(event.event.kind)});
      result.end = RouteEnd::NoRule;
      co_return result;
    }
    prompt_tag = std::move(matched->prompt_tag);
  }
  // The tag is copied into the result before it is moved into the queued event.
  result.prompt_tag = prompt_tag;

  queue::QueuedEvent queued{std::move(event.event), std::move(prompt_tag), runtime::Clock::now(),
                            channel};
  // A refusal by the queue is reported as Refused, not retried.
  result.end = context.ports.push_event(std::move(queued)) ? RouteEnd::Queued : RouteEnd::Refused;
  co_return result;
}

}  // namespace tavrel
