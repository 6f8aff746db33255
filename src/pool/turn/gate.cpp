/*
 * Runs the gate that decides whether a batch gets a turn. It marks the channel's turn start for
 * steer scoping, collects the deferred-seen event ids, resolves the channel, and takes an early
 * task-routing reading only when the batch may stay out. `declines_turn` turns that reading into
 * the verdict, and declined turns list which eyes reactions to clear. `browser_thread_for`
 * separately derives the hosted browser's thread from the batch's last event.
 */
#include "pool/turn/gate.hpp"

#include <algorithm>
#include <utility>

#include "base/log.hpp"
#include "keelbrook_protocol/task_routing.hpp"
#include "queue/prompt_records.hpp"
#include "steer_scope.hpp"
#include "task_routing/input.hpp"
#include "task_routing/seen.hpp"

namespace tavrel::pool {
namespace {

using keelbrook::task_routing::Audience;

// Log text only: "none" when there is no route or no audience, otherwise the audience's wire name.
std::string audience_text(const EarlyReading& early) {
  if (!early.route || !early.route->audience) return "none";
  return std::string(keelbrook::task_routing::wire_name(*early.route->audience));
}

std::string by_text(const EarlyReading& early) {
  if (!early.route || !early.route->by) return "none";
  return std::string(keelbrook::decisions::wire_name(*early.route->by));
}

}  // namespace

// Naming someone else declines whatever the route says. Without a route or an audience the turn is
// accepted.
bool declines_turn(const EarlyReading& early) {
  if (early.names_someone_else) return true;
  if (!early.route || !early.route->audience) return false;
  return *early.route->audience == Audience::SomeoneElse ||
         *early.route->audience == Audience::Everyone;
}

runtime::awaitable<GateDecision> task_routing_gate(queue::FlushBatch batch,
                                                   SharedPromptContext context,
                                                   bool routing_enabled,
                                                   task_routing::DecideOptions decide_options) {
  GateDecision gate;
  // Only a batch that continues no interrupted work starts a fresh steer scope for the channel.
  if (batch.interrupted.empty()) steer_scope::turn_started(batch.channel);
  for (const auto& e : batch.events) {
    std::string id = e.event.id.to_hex();
    // Every event id is taken, whether or not the turn is later declined. Ids answered true keep
    // batch order.
    if (task_routing::take_deferred_seen(id)) gate.deferred_seen.push_back(std::move(id));
  }

  auto resolving = context->channel_info.resolve(batch.channel);
  gate.channel_info = co_await std::move(resolving);
  gate.direct_message = gate.channel_info && gate.channel_info->channel_type == "dm";
  // When the batch may not stay out, `early` keeps its default value and no routing call is made.
  if (task_routing::may_stay_out(batch, gate.direct_message)) {
    auto reading = read_early(batch, gate.channel_info, context, routing_enabled,
                              std::move(decide_options));
    gate.early = co_await std::move(reading);
  }
  gate.declined = declines_turn(gate.early);
  if (!gate.declined) co_return gate;

  LOG_INFO(kTaskRoutingLogTarget, "message is not for this agent — no turn",
           {"channel", batch.channel.to_string()},
           {"names_someone_else", gate.early.names_someone_else},
           {"audience", audience_text(gate.early)}, {"by", by_text(gate.early)});
  // Deferred-seen events never got their reaction, so only the batch's other events are listed for
  // clearing.
  for (const auto& e : batch.events) {
    std::string id = e.event.id.to_hex();
    if (std::find(gate.deferred_seen.begin(), gate.deferred_seen.end(), id) ==
        gate.deferred_seen.end()) {
      gate.reactions_to_clear.push_back(std::move(id));
    }
  }
  co_return gate;
}

std::optional<keelbrook::HostedBrowserThread> browser_thread_for(const queue::FlushBatch& batch) {
  if (batch.events.empty()) return std::nullopt;
  const nostr::Event& last = batch.events.back().event;
  const queue::ThreadTags thread = queue::parse_thread_tags(last);
  keelbrook::HostedBrowserThread hold;
  hold.channel = batch.channel;
  // An event with no root tag counts as the root of its own thread.
  hold.root = thread.root ? *thread.root : last.id.to_hex();
  // The comparison is against the last event's author, so a one-event batch always has a trigger.
  const bool one_author =
      std::all_of(batch.events.begin(), batch.events.end(),
                  [&](const queue::BatchEvent& e) { return e.event.pubkey == last.pubkey; });
  if (one_author) hold.trigger = last.id.to_hex();
  return hold;
}

}  // namespace tavrel::pool
