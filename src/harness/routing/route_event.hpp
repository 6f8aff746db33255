// Inbound routing: the fixed sequence of checks every relay event goes through on the main loop's
// task before it is queued for a turn or dropped. In order: membership notifications (only from
// the membership subscription), the agent's own events, room posts that name nobody (offered to
// the broker once, then routed only when claimed), owner commands, the author gate,
// conversation reset markers, the rule filter, the queue.
//
// The loop works out the event's claimed mark (handed back by a room-post claim) and host-task
// mark before calling; the eyes reaction, the mid-turn handling and the dispatch that follow a
// queued event are the loop's, told by the result.
#pragma once

#include <span>
#include <string>

#include "base/log_repeats.hpp"
#include "config/config.hpp"
#include "filter/rules.hpp"
#include "harness/routing/author_gate.hpp"
#include "harness/routing/membership.hpp"
#include "harness/routing/routing_ports.hpp"
#include "relay/tavrel_event.hpp"
#include "room_posts.hpp"
#include "runtime/poll.hpp"

namespace tavrel {

struct InboundEvent {
  relay::TavrelEvent event;
  bool claimed = false;    // handed back by a room-post claim: skips the rule filter
  bool host_task = false;  // a scheduled task of this agent the host confirmed
};

// Where routing of an event ended.
enum class RouteEnd {
  Membership,             // handled as a membership notification
  MembershipKindDropped,  // a membership kind that did not come on the membership subscription
  SelfAuthored,
  RoomPost,    // a room post: handed to a claim task, or dropped
  Command,     // an owner command from a manager, carried out
  AuthorGate,  // dropped by the author gate
  ResetMarker,
  NoRule,
  Refused,  // the queue refused it
  Queued,
};

// The loop's collaborators and state that routing uses; everything outlives the operation.
struct RoutingContext {
  const config::Config& config;
  std::string agent_key_hex;
  std::span<const filter::SubscriptionRule> rules;
  bool room_posts_on = false;
  const AuthorGate& gate;
  MembershipState& membership;
  ChannelSets channels;
  DmWarningSet& warned;
  RoutingPorts& ports;
  // The room posts already offered; needed while `room_posts_on`.
  room_posts::Asked* asked = nullptr;
  // The loop's collapser of warnings that each dropped event could otherwise write (none: every
  // warning is written).
  log::RepeatedLines* log_repeats = nullptr;
};

struct RouteResult {
  RouteEnd end = RouteEnd::Queued;
  bool is_dm = false;      // worked out by the author gate (false before it)
  std::string prompt_tag;  // the tag the event was queued with
};

// The host-task mark: a scheduled task of this agent (written by it, dispatched to it, with a
// schedule value) that the broker confirms as a host task. False without a broker grant in the
// owner cache; a failed question is logged ("host task check failed: {}") and counts as false.
runtime::awaitable<bool> is_host_task(nostr::Event event, std::string agent_key_hex,
                                      const OwnerCache& owners);

runtime::awaitable<RouteResult> route_inbound(InboundEvent inbound, RoutingContext& context);

}  // namespace tavrel
