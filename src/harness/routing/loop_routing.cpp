/*
 * Implements the routing ports for the main loop over its `Harness`. The author gate is built once
 * at construction. `on_relay_event` runs the routing steps and then handles a queued event: the
 * eyes reaction or its deferral, the mid-turn handling, the dispatch hook and the late reaction.
 * Most ports simply forward to the harness pool, queue or relay. When the pool or queue is absent,
 * those ports do nothing and return false, zero or an empty list. Reactions and room claims run as
 * detached tasks.
 */
#include "harness/routing/loop_routing.hpp"

#include <utility>

#include "base/log.hpp"
#include "computer_link.hpp"
#include "harness/loop/reactions.hpp"
#include "harness/routing/route_event.hpp"
#include "harness/slots/agent_start.hpp"
#include "pool/posts/reactions.hpp"
#include "runtime/join_handle.hpp"
#include "runtime/time.hpp"
#include "task_routing/input.hpp"
#include "task_routing/seen.hpp"

namespace tavrel {
namespace {

// Dereferences `harness.prompt_context`, so that must be set before `LoopRouting` is built.
AuthorGate gate_for(const Harness& harness, const AuthorGateLimits& limits) {
  const pool::PromptContext& context = *harness.prompt_context;
  return AuthorGate{.channels = context.channel_info,
                    .rest = context.rest_client,
                    .owners = harness.owner_cache,
                    .mode = harness.config.respond_to,
                    .allowlist = harness.config.respond_to_allowlist,
                    .agent_hex = harness.agent_key_hex,
                    .link_channel = computer_link::approved_channel(),
                    .link_owner = computer_link::approved_owner(context.owner_pubkey),
                    .limits = limits};
}

}  // namespace

// `gate_` reads `options_.gate`. This works only because `options_` is declared before `gate_`, so
// it is already initialised when `gate_` is.
LoopRouting::LoopRouting(Harness& harness, runtime::Executor ex, RoomPostSender room_posts,
                         SteerAckSender steer_acks, LoopRoutingHooks hooks,
                         LoopRoutingOptions options)
    : harness_(&harness),
      ex_(std::move(ex)),
      room_posts_(std::move(room_posts)),
      steer_acks_(std::move(steer_acks)),
      hooks_(std::move(hooks)),
      options_(std::move(options)),
      gate_(gate_for(harness, options_.gate)) {}

runtime::awaitable<void> LoopRouting::on_relay_event(RelayItem item) {
  if (!item.event) co_return;
  Harness& h = *harness_;
  const base::Uuid channel = item.event->channel;
  // The host-task check runs before the event is moved into `inbound` below, while it still reads
  // the original.
  const bool host_task = co_await is_host_task(item.event->event, h.agent_key_hex, *h.owner_cache);
  // Routing moves the event into the queue; the later steps read this copy.
  const nostr::Event event = item.event->event;
  // The channel sets pair the harness's subscribed channels with this object's removed set. Room
  // posts count as on exactly when a broker is attached.
  RoutingContext context{h.config,
                         h.agent_key_hex,
                         h.rules,
                         h.room_post_broker != nullptr,
                         gate_,
                         membership_,
                         {h.subscribed, removed_},
                         warned_,
                         *this,
                         &asked_,
                         &log_repeats_};
  // A named argument: a braced temporary handed to a coroutine is destroyed twice by GCC 12.
  InboundEvent inbound{std::move(*item.event), item.room_post, host_task};
  const RouteResult routed = co_await route_inbound(std::move(inbound), context);
  if (routed.end == RouteEnd::Refused) {
    // A refused event gets no reaction and no mid-turn handling; the dispatch still runs.
    if (hooks_.dispatch) hooks_.dispatch();
    co_return;
  }
  // Any result other than Refused or Queued ends here with no dispatch and no reaction.
  if (routed.end != RouteEnd::Queued) co_return;

  // Runs before the dispatch. This way the in-flight check in `after_queued` sees only a turn that
  // was already running, not one the dispatch would start for this event.
  co_await after_queued(event, channel, routed.prompt_tag, routed.is_dm);
  if (hooks_.dispatch) hooks_.dispatch();

  // A deferred reaction whose event no turn took at once is added now; a turn that took it
  // decides about it itself.
  const std::string id = event.id.to_hex();
  // `take_deferred_seen` is reached only while the event is still queued after dispatch, so a turn
  // that took it keeps the deferral.
  if (h.queue && h.queue->is_queued(channel, id) && task_routing::take_deferred_seen(id)) {
    add_seen_reaction(id);
  }
}

void LoopRouting::flush_due_logs() {
  log_repeats_.flush_due();
  if (harness_->queue) harness_->queue->flush_due_logs();
}

runtime::awaitable<void> LoopRouting::after_queued(nostr::Event event, base::Uuid channel,
                                                   std::string prompt_tag, bool is_dm) {
  // Read once, so the reaction choice and the mid-turn handling agree on whether a turn was
  // running.
  const bool in_flight = channel_in_flight(channel);
  // DM events never get an eyes reaction here.
  if (!is_dm) {
    const std::string id = event.id.to_hex();
    // The reaction is deferred only when the event allows it and no turn is running. With a turn
    // running, the reaction is added at once.
    if (task_routing::defers_seen(event, false) && !in_flight) {
      task_routing::defer_seen(id);
    } else {
      add_seen_reaction(id);
    }
  }
  if (in_flight) co_await handle_mid_turn(std::move(event), channel, std::move(prompt_tag), is_dm);
}

runtime::awaitable<void> LoopRouting::handle_mid_turn(nostr::Event event, base::Uuid channel,
                                                      std::string prompt_tag, bool is_dm) {
  Harness& h = *harness_;
  const config::MultipleEventHandling mode = h.config.multiple_event_handling;
  const std::string id = event.id.to_hex();
  // The separate-request check applies only to non-DM events, in any mode but Queue, and only when
  // a pool exists.
  if (!is_dm && mode != config::MultipleEventHandling::Queue && h.pool) {
    if (auto candidate = separate_candidate(*h.pool, channel, event)) {
      // A timeout (empty outer result) or a failed decision falls through to the mode's handling
      // below, as does any relation other than Separate.
      auto route = co_await runtime::with_timeout(
          options_.separate_question, task_routing::decide(candidate->input, options_.decide));
      if (route && *route && (*route)->relation == keelbrook::task_routing::Relation::Separate) {
        LOG_INFO(kHarnessLogTarget,
                 "mid-turn message is a separate request — queued for its own turn",
                 {"channel", channel.to_string()}, {"event_id", id});
        // A separate request is only marked in the queue. No signal reaches the running turn.
        if (h.queue) h.queue->mark_separate(channel, id, std::move(candidate->scope));
        co_return;
      }
    }
  }

  const std::string author = event.pubkey.to_hex();
  // In Queue mode the event simply waits in the queue for a later turn.
  switch (mode) {
    case config::MultipleEventHandling::Queue:
      co_return;
    case config::MultipleEventHandling::Steer: {
      // Standing is known only when the harness has an owner. The manager flag comes from the
      // owner cache.
      std::optional<OwnerStanding> standing;
      if (h.owner) {
        const bool manager = co_await h.owner_cache->is_manager(author);
        standing = OwnerStanding{*h.owner, manager};
      }
      // A native steer needs both the pool and the queue. When it is refused or impossible, the
      // running turn gets a Steer control signal instead.
      const bool steered = h.pool && h.queue &&
                           try_native_steer(*h.pool, *h.queue, channel, event, prompt_tag,
                                            steer_acks_, standing, h.agent_key_hex, ex_);
      if (!steered) {
        (void)signal_in_flight_task(channel, pool::ControlSignal{pool::ControlSignal::Steer{}});
      }
      co_return;
    }
    case config::MultipleEventHandling::Interrupt:
      (void)signal_in_flight_task(channel, pool::ControlSignal{pool::ControlSignal::Interrupt{}});
      co_return;
    // Only manager authors interrupt. Anyone else's event just stays queued.
    case config::MultipleEventHandling::OwnerInterrupt:
      if (co_await h.owner_cache->is_manager(author)) {
        (void)signal_in_flight_task(channel, pool::ControlSignal{pool::ControlSignal::Interrupt{}});
      }
      co_return;
  }
}

void LoopRouting::on_steer_ack(SteerAckEvent ack) {
  Harness& h = *harness_;
  // Without pool or queue the ack is dropped, but the dispatch hook still runs.
  if (h.pool && h.queue) {
    (void)apply_steer_ack(*h.pool, *h.queue, std::move(ack), h.config.max_turn_duration_secs);
  }
  if (hooks_.dispatch) hooks_.dispatch();
}

bool LoopRouting::channel_in_flight(const base::Uuid& channel) const {
  // A channel counts as in flight when the queue reports a running entry for it. Without a queue
  // it is never in flight.
  return harness_->queue && harness_->queue->inspect(channel).in_flight.has_value();
}

// Detached: the reaction's result is never observed.
void LoopRouting::add_seen_reaction(std::string event_id) {
  runtime::spawn(ex_, pool::reaction_add(harness_->prompt_context->rest_client, std::move(event_id),
                                         std::string(pool::kEyesEmoji), options_.reactions))
      .detach();
}

bool LoopRouting::signal_in_flight_task(base::Uuid channel, pool::ControlSignal signal) {
  if (!harness_->pool) return false;
  return tavrel::signal_in_flight_task(*harness_->pool, channel, std::move(signal));
}

// Counts only the slots whose sessions held the channel. Empty slots are skipped.
std::size_t LoopRouting::invalidate_idle_sessions(base::Uuid channel) {
  if (!harness_->pool) return 0;
  std::size_t invalidated = 0;
  for (auto& slot : harness_->pool->slots) {
    if (slot && slot->sessions.invalidate_channel(channel)) ++invalidated;
  }
  return invalidated;
}

std::size_t LoopRouting::defer_channel_reset(base::Uuid channel) {
  return harness_->pool ? harness_->pool->defer_channel_reset(channel) : 0;
}

// Like the gate, this relies on `prompt_context` being set.
void LoopRouting::forget_conversation(base::Uuid channel) {
  harness_->prompt_context->conversations.forget(channel);
}

void LoopRouting::request_shutdown() {
  if (harness_->shutdown_tx) fire_shutdown(*harness_->shutdown_tx);
}

// Forwards directly, so `harness_->relay` must be set whenever a membership addition arrives.
runtime::awaitable<expected<void, relay::RelayError>> LoopRouting::subscribe_channel_from(
    base::Uuid channel, std::optional<std::vector<std::uint16_t>> kinds, bool mention_filter,
    std::uint64_t since) {
  co_return co_await harness_->relay->subscribe_channel_from(channel, std::move(kinds),
                                                             mention_filter, since);
}

runtime::awaitable<expected<void, relay::RelayError>> LoopRouting::unsubscribe_channel(
    base::Uuid channel) {
  co_return co_await harness_->relay->unsubscribe_channel(channel);
}

std::vector<std::string> LoopRouting::drain_queue(base::Uuid channel) {
  return harness_->queue ? harness_->queue->drain_channel(channel) : std::vector<std::string>{};
}

bool LoopRouting::push_event(queue::QueuedEvent event) {
  return harness_->queue && harness_->queue->push(std::move(event));
}

void LoopRouting::stop_typing(base::Uuid channel) {
  if (hooks_.stop_typing) hooks_.stop_typing(channel);
}

// The channel is unused: reactions are removed by event id alone.
void LoopRouting::remove_eyes(base::Uuid, std::vector<std::string> event_ids) {
  runtime::spawn(ex_, remove_seen_reactions(harness_->prompt_context->rest_client, harness_->keys,
                                            std::move(event_ids)))
      .detach();
}

void LoopRouting::start_room_claim(relay::TavrelEvent event, std::string event_id) {
  // Without a room-post broker no claim starts. A started claim reports back only through
  // `room_posts_`.
  if (!harness_->room_post_broker) return;
  runtime::spawn(ex_, claim_room_post(std::move(event), std::move(event_id),
                                      harness_->room_post_broker, room_posts_, options_.room_claim))
      .detach();
}

}  // namespace tavrel
