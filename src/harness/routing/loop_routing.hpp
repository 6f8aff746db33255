// The main loop's side of inbound routing: `LoopRouting` holds the routing state the loop keeps
// (membership generations, the DM warning set, the removed channels, the room posts already
// offered, the author gate, the collapser of warnings that each dropped event could write) and
// implements the routing ports over the loop's `Harness`: its pool, queue, relay, shared turn
// context and channel sets.
//
// The loop calls `on_relay_event` for every event of its relay source and `on_steer_ack` for
// every item of the steer-acknowledgement channel, both on its own task; each ends with the
// loop's dispatch hook when the routing asks for a dispatch. The room-post claim tasks, the eyes
// reactions and the steer-answer waiters it starts are detached and reach the loop only through
// the room-post and steer-acknowledgement channels given at construction.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/log_repeats.hpp"
#include "harness/loop/relay_source.hpp"
#include "harness/routing/author_gate.hpp"
#include "harness/routing/membership.hpp"
#include "harness/routing/mid_turn.hpp"
#include "harness/routing/room_claim.hpp"
#include "harness/routing/routing_ports.hpp"
#include "harness/startup/harness_main.hpp"
#include "pool/posts/post_common.hpp"
#include "room_posts.hpp"
#include "runtime/poll.hpp"
#include "task_routing/decide.hpp"

namespace tavrel {

// How long the loop waits for the hosted task router's word on a mid-turn message.
inline constexpr auto kSeparateQuestionLimit = std::chrono::milliseconds(1500);

// What the loop does itself, called back from routing.
struct LoopRoutingHooks {
  // The dispatch step; the hook checks that the pool is ready (nothing happens otherwise).
  std::function<void()> dispatch;
  // Stops the channel's typing indicator (the loop's typing map).
  std::function<void(base::Uuid)> stop_typing;
};

// The bounds routing works under; tests shorten them.
struct LoopRoutingOptions {
  RoomClaimLimits room_claim;
  std::chrono::steady_clock::duration separate_question = kSeparateQuestionLimit;
  task_routing::DecideOptions decide;
  pool::PostLimits reactions;
  AuthorGateLimits gate;
};

class LoopRouting final : public RoutingPorts {
 public:
  // `harness` outlives this object. Room posts are on when start-up attached the room-post
  // broker (`Harness::room_post_broker`). `room_posts` and `steer_acks` are the senders of the
  // loop's room-post return channel and steer-acknowledgement channel.
  LoopRouting(Harness& harness, runtime::Executor ex, RoomPostSender room_posts,
              SteerAckSender steer_acks, LoopRoutingHooks hooks, LoopRoutingOptions options = {});

  // Routes one item of the relay source (an item without event does nothing): host-task check,
  // the routing steps, the eyes reaction or its deferral, the mid-turn handling, the dispatch
  // hook and the deferred reaction of an event still queued after it.
  runtime::awaitable<void> on_relay_event(RelayItem item);

  // Carries out the answer to a native steer ("non-cancelling steer ack received"), then calls
  // the dispatch hook.
  void on_steer_ack(SteerAckEvent ack);

  // Channels the agent was removed from; turn completion drops their batches.
  const std::set<base::Uuid>& removed_channels() const { return removed_; }

  // The loop's collapser of warnings that anyone sending events can cause once per event (the
  // drops of routing, the rule filter and the owner's control frames). Its pending counts are
  // written when their interval has ended (`flush_due_logs`) and when routing goes.
  log::RepeatedLines& log_repeats() { return log_repeats_; }
  // Writes the counts whose interval has ended: routing's and the event queue's.
  void flush_due_logs();

  // --- RoutingPorts over the harness ---
  bool signal_in_flight_task(base::Uuid channel, pool::ControlSignal signal) override;
  std::size_t invalidate_idle_sessions(base::Uuid channel) override;
  std::size_t defer_channel_reset(base::Uuid channel) override;
  void forget_conversation(base::Uuid channel) override;
  void request_shutdown() override;
  runtime::awaitable<expected<void, relay::RelayError>> subscribe_channel_from(
      base::Uuid channel, std::optional<std::vector<std::uint16_t>> kinds, bool mention_filter,
      std::uint64_t since) override;
  runtime::awaitable<expected<void, relay::RelayError>> unsubscribe_channel(
      base::Uuid channel) override;
  std::vector<std::string> drain_queue(base::Uuid channel) override;
  bool push_event(queue::QueuedEvent event) override;
  void stop_typing(base::Uuid channel) override;
  void remove_eyes(base::Uuid channel, std::vector<std::string> event_ids) override;
  void start_room_claim(relay::TavrelEvent event, std::string event_id) override;

 private:
  // Steps 10 and 11 for an event the queue took.
  runtime::awaitable<void> after_queued(nostr::Event event, base::Uuid channel,
                                        std::string prompt_tag, bool is_dm);
  runtime::awaitable<void> handle_mid_turn(nostr::Event event, base::Uuid channel,
                                           std::string prompt_tag, bool is_dm);
  bool channel_in_flight(const base::Uuid& channel) const;
  void add_seen_reaction(std::string event_id);

  Harness* harness_;
  runtime::Executor ex_;
  RoomPostSender room_posts_;
  SteerAckSender steer_acks_;
  LoopRoutingHooks hooks_;
  LoopRoutingOptions options_;
  AuthorGate gate_;
  MembershipState membership_;
  DmWarningSet warned_;
  std::set<base::Uuid> removed_;
  room_posts::Asked asked_;
  log::RepeatedLines log_repeats_;
};

}  // namespace tavrel
