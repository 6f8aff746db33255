/*
 * Provides mid-turn helpers over the agent pool and event queue. `running_turn` finds a channel's
 * turn by scanning `pool.in_flight`. A native steer formats the event as steer text, hands it to
 * the running turn and withholds the event in the queue. A detached waiter then sends the agent's
 * answer to the loop. The loop's `apply_steer_ack` uses `steer_ack_plan` to keep, drop, release or
 * fall back. `signal_in_flight_task` spends the turn's control sender, so each turn takes at most
 * one control signal.
 */
#include "harness/routing/mid_turn.hpp"

#include <fmt/format.h>

#include <utility>

#include "base/log.hpp"
#include "harness/dispatch/turn_end.hpp"
#include "harness/slots/agent_start.hpp"
#include "queue/event_block.hpp"
#include "queue/prompt_text.hpp"
#include "runtime/join_handle.hpp"
#include "runtime/oneshot.hpp"
#include "steer_scope.hpp"
#include "task_routing/decide.hpp"
#include "task_routing/input.hpp"

namespace tavrel {
namespace {

// The record of the turn running in the channel (const or not, as the pool).
template <class Pool>
auto running_turn(Pool& pool, const base::Uuid& channel)
    -> decltype(&pool.in_flight.begin()->second) {
  // Linear scan that returns the first turn whose channel matches, or null when none does.
  for (auto& entry : pool.in_flight) {
    if (entry.second.channel && *entry.second.channel == channel) return &entry.second;
  }
  return nullptr;
}

// The reason a steer was not taken, as the fallback line shows it.
std::string refusal_text(const pool::SteerError& error) {
  // Transport errors show their message, and every other error shows its debug text.
  if (const auto* transport = error.get_if<pool::SteerError::Transport>()) {
    return transport->message;
  }
  return error.debug_text();
}

// Waits for the agent's answer to one steer (no limit of its own: the turn's read loop answers
// every steer it took, or the answer channel closes with the turn) and hands it to the loop.
runtime::awaitable<void> await_steer_answer(runtime::OneshotReceiver<pool::SteerAck> answer,
                                            SteerAckEvent ack, SteerAckSender acks) {
  auto received = co_await answer.recv();
  // When the answer channel closes without an answer, `ack.ack` stays empty. `apply_steer_ack`
  // logs that case as "Closed".
  if (received) ack.ack = std::move(*received);
  (void)acks.send(std::move(ack));  // the loop is gone: nobody needs it
}

}  // namespace

std::optional<SeparateCandidate> separate_candidate(const pool::AgentPool& pool,
                                                    const base::Uuid& channel,
                                                    const nostr::Event& event) {
  // A candidate needs routing enabled, a running turn with a batch, a steer scope and a router
  // input. Without any of them the caller proceeds by mode.
  if (!task_routing::enabled()) return std::nullopt;
  const pool::TaskMeta* record = running_turn(pool, channel);
  if (record == nullptr || !record->batch) return std::nullopt;
  auto scope = steer_scope::scope(event, *record->batch);
  if (!scope) return std::nullopt;
  auto input = task_routing::mid_turn_input(event, record->batch->events);
  if (!input) return std::nullopt;
  return SeparateCandidate{std::move(*input), std::move(*scope)};
}

bool signal_in_flight_task(pool::AgentPool& pool, const base::Uuid& channel,
                           pool::ControlSignal signal) {
  pool::TaskMeta* record = running_turn(pool, channel);
  if (record == nullptr || !record->control_tx) return false;
  // Moving the sender out and resetting it spends it. A second signal to the same turn, such as a
  // Steer fallback after an Interrupt, returns false.
  auto sender = std::move(*record->control_tx);
  record->control_tx.reset();
  LOG_INFO(kHarnessLogTarget, "control signal sent to in-flight task",
           {"channel", channel.to_string()}, {"mode", signal.debug_text()});
  (void)sender.send(std::move(signal));  // a turn that already ended never reads it
  return true;
}

std::string native_steer_text(const base::Uuid& channel, const queue::BatchEvent& event,
                              const std::optional<OwnerStanding>& owner,
                              std::string_view agent_key) {
  std::string block = queue::format_event_block(channel, nullptr, event.event, nullptr);
  if (owner) {
    queue::KeySet managers;
    // The managers set holds the author only when they are a manager, so the standing line can
    // mark them as one.
    if (owner->author_is_manager) managers.insert(event.event.pubkey.to_hex());
    if (auto standing =
            queue::standing_line(event.event, owner->owner_key, &managers, nullptr, agent_key)) {
      block += '\n';
      block += *standing;
    }
  }
  return fmt::format("{}\n\n[Tavrel event: {}]\n{}\n\n{}", queue::kSteerSingleHeading,
                     event.prompt_tag, block, queue::kSteerNote);
}

bool try_native_steer(pool::AgentPool& pool, queue::EventQueue& queue, const base::Uuid& channel,
                      const nostr::Event& event, std::string prompt_tag, const SteerAckSender& acks,
                      const std::optional<OwnerStanding>& owner, std::string_view agent_key,
                      runtime::Executor ex) {
  const std::string event_id = event.id.to_hex();
  // Stamped with the queue's clock at the moment of the steer.
  const queue::BatchEvent steered{event, std::move(prompt_tag), queue.now()};
  std::string text = native_steer_text(channel, steered, owner, agent_key);
  const pool::TaskMeta* record = running_turn(pool, channel);
  // An empty turn id when no turn is running. `apply_steer_ack` compares it, so an answer cannot
  // keep a steer for a different turn.
  std::string turn_id = record ? record->turn_id : std::string();

  auto [reply_tx, reply_rx] = runtime::oneshot<pool::SteerAck>();
  pool::SteerRequest request{{std::move(text)}, steered, std::move(reply_tx)};
  auto sent = pool.send_steer(channel, std::move(request));
  // A refused steer returns false, and the caller then sends a Steer control signal instead.
  if (!sent) {
    LOG_INFO(kHarnessLogTarget, "non-cancelling steer not accepted — falling back to cancel+merge",
             {"channel", channel.to_string()}, {"error", refusal_text(sent.error())});
    return false;
  }
  // The steer still counts as sent even when the event could not be withheld.
  if (!queue.mark_native_steer_pending(channel, event_id)) {
    LOG_WARN(kHarnessLogTarget,
             "native steer accepted by read loop but event was not in queue to withhold — "
             "possible duplicate delivery if steer succeeds",
             {"channel", channel.to_string()}, {"event_id", event_id});
  }
  SteerAckEvent ack{event_id, std::nullopt, channel, std::move(turn_id)};
  // The waiter is detached. Its only result reaches the loop through `acks`.
  runtime::spawn(ex, await_steer_answer(std::move(reply_rx), std::move(ack), acks)).detach();
  return true;
}

SteerAckPlan apply_steer_ack(pool::AgentPool& pool, queue::EventQueue& queue, SteerAckEvent ack,
                             std::uint64_t max_turn_duration_secs) {
  // The plan's steps are independent. Each runs only when its flag is set, in the order shown.
  const SteerAckPlan plan = steer_ack_plan(ack.ack);
  if (plan.extend_deadline) queue.extend_in_flight_deadline(ack.channel, max_turn_duration_secs);
  if (plan.drop_withheld) {
    const pool::TaskMeta* record = running_turn(pool, ack.channel);
    // The accepted steer is kept only if the same turn is still running. The event leaves the
    // queue in either case.
    if (record != nullptr && record->turn_id == ack.turn_id) {
      keep_accepted_steer(pool, queue, ack.channel, ack.event_id, ack.ack);
    }
    queue.remove_event(ack.channel, ack.event_id);
  }
  if (plan.release_withheld) queue.release_native_steer(ack.channel, ack.event_id);
  // The fallback reaches the turn only if its control sender was not already spent.
  if (plan.signal_fallback) {
    (void)signal_in_flight_task(pool, ack.channel,
                                pool::ControlSignal{pool::ControlSignal::Steer{}});
  }
  LOG_INFO(kHarnessLogTarget, "non-cancelling steer ack received",
           {"channel", ack.channel.to_string()}, {"event_id", ack.event_id},
           {"ack", ack.ack ? ack.ack->debug_text() : std::string("Closed")},
           {"release_withheld", plan.release_withheld}, {"drop_withheld", plan.drop_withheld},
           {"signal_fallback", plan.signal_fallback});
  return plan;
}

}  // namespace tavrel
