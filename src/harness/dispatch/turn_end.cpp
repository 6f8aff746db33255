/*
 * Carries out turn-end decisions on the main loop's state. `handle_prompt_result` settles each
 * returned result. `drain_ready_join_results` polls the turn task set without waiting and hands
 * tasks that ended without a result to `recover_panicked_agent`. Both paths can report that no
 * agent is left, which `no_agent_alive` judges from slot occupancy, in-flight records and pending
 * respawns. The plans come from `settle_plan`, `agent_fate`, `panic_plan` and
 * `panic_respawn_plan`. Failure notices are posted from detached tasks.
 */
#include "harness/dispatch/turn_end.hpp"

#include <unistd.h>

#include <algorithm>
#include <utility>

#include "base/log.hpp"
#include "base/time_text.hpp"
#include "harness/dispatch/completion.hpp"
#include "harness/dispatch/steer_ack.hpp"
#include "harness/slots/agent_start.hpp"
#include "pool/posts/notices.hpp"
#include "runtime/join_handle.hpp"

namespace tavrel {
namespace {

log::Field channel_id_field(const base::Uuid& channel) {
  return log::Field("channel_id", channel.to_string());
}
log::Field events_field(const queue::FlushBatch& batch) {
  return log::Field("events", static_cast<std::uint64_t>(batch.events.size()));
}

// Carries out how a returned batch is settled; the batch is gone afterwards.
void settle_batch(TurnSupervision& sup, queue::EventQueue& queue, const SettlePlan& plan,
                  const pool::PromptOutcome& outcome, queue::FlushBatch batch) {
  // The channel is copied first because several branches move the batch away.
  const base::Uuid channel = batch.channel;
  // The three notice actions break to the single notice post at the end. Every other action
  // returns inside the switch.
  switch (plan.action) {
    case SettleAction::kDropRemovedChannel:
      LOG_DEBUG(kHarnessLogTarget, "dropping failed batch for removed channel",
                channel_id_field(channel), events_field(batch));
      return;
    case SettleAction::kKeepInterrupted:
      queue.requeue_as_cancelled(std::move(batch), plan.interrupted_steer);
      return;
    case SettleAction::kTimeLimitStopNotice:
      LOG_ERROR(kHarnessLogTarget,
                "turn reached the time limit \u2014 ending it with the stop notice, not "
                "requeueing",
                channel_id_field(channel), events_field(batch));
      break;
    case SettleAction::kAuthNotice:
      LOG_WARN(kHarnessLogTarget, "dead-lettering batch immediately \u2014 non-retryable auth error",
               channel_id_field(channel), events_field(batch));
      break;
    case SettleAction::kDeadLetterNotice:
      LOG_WARN(kHarnessLogTarget,
               "dead-lettering batch immediately \u2014 request needs user action",
               channel_id_field(channel), events_field(batch));
      break;
    case SettleAction::kRequeue: {
      // `requeue` hands the batch back when it refuses it. A refused batch gets the retries-spent
      // stop notice instead of another try.
      auto refused = queue.requeue(std::move(batch));
      if (!refused) return;
      const GiveUpFacts facts = give_up_facts(outcome);
      LOG_ERROR(kHarnessLogTarget,
                "giving up on batch after repeated failures \u2014 posting the stop notice",
                channel_id_field(channel), events_field(*refused),
                log::Field("reason", facts.reason), log::Field("internal", facts.internal));
      spawn_failure_notice(sup.executor, sup.rest, *refused, retries_spent_notice());
      return;
    }
  }
  // A plan without a notice posts an empty text.
  spawn_failure_notice(sup.executor, sup.rest, batch, plan.notice.value_or(std::string()));
}

// The log of the agent's fate: a plain return names the slot and the outcome; every other row
// also names the model and the harness's process, plus its own detail.
void log_fate(const FatePlan& fate, const pool::OwnedAgent& agent, std::string_view label) {
  // When the level is disabled, the function returns before any fields are built.
  const log::Level level = fate.warn ? log::Level::kWarn : log::Level::kDebug;
  if (!log::enabled(level, kHarnessLogTarget)) return;
  std::vector<log::Field> fields{agent_slot_field(agent.slot), log::Field("outcome", label)};
  // A plain "ok" outcome logs only the slot and the outcome.
  if (label != "ok") {
    fields.emplace_back("configured_model", agent.configured_model.value_or("<none>"));
    fields.emplace_back("pid", static_cast<std::int64_t>(::getpid()));
  }
  if (fate.error) fields.emplace_back("error", *fate.error);
  if (fate.grace) fields.emplace_back("grace", base::duration_text(*fate.grace));
  log::emit(level, kHarnessLogTarget, fate.log, std::move(fields));
}

}  // namespace

bool no_agent_alive(const pool::AgentPool& pool, const std::vector<SlotCircuit>& circuits) {
  AgentCensus census;
  census.occupied_slots = static_cast<std::size_t>(
      std::count_if(pool.slots.begin(), pool.slots.end(), [](const auto& s) { return s.has_value(); }));
  census.running_turns = pool.in_flight.size();
  census.respawn_pending = std::any_of(circuits.begin(), circuits.end(),
                                       [](const SlotCircuit& c) { return c.respawn_pending(); });
  return no_agent_left(census);
}

bool handle_prompt_result(TurnSupervision& sup, pool::AgentPool& pool, queue::EventQueue& queue,
                          pool::PromptResult result, bool& heartbeat_in_flight,
                          const RemovedChannels& removed_channels) {
  const std::size_t slot = result.agent.slot;
  const std::optional<base::Uuid> channel = result.source.channel_id();

  // The slot's records go; the channel's one names the dispatch that this result settles.
  std::optional<queue::DispatchGeneration> generation;
  // Every record of the slot is erased, not just the first. The generation comes from the record
  // whose channel matches the result's source.
  for (auto it = pool.in_flight.begin(); it != pool.in_flight.end();) {
    if (it->second.slot != slot) {
      ++it;
      continue;
    }
    if (channel && it->second.channel == channel) generation = it->second.generation;
    it = pool.in_flight.erase(it);
  }

  std::optional<std::string_view> batch_log_suffix;
  if (result.batch) {
    queue::FlushBatch batch = std::move(*result.batch);
    result.batch.reset();
    // When no record matched, the batch's own generation is used, provided the batch belongs to
    // the result's channel.
    if (!generation && channel == batch.channel) generation = batch.generation;
    const SettlePlan plan =
        settle_plan(result.outcome, batch, removed_channels.contains(batch.channel));
    batch_log_suffix = plan.log_suffix;
    settle_batch(sup, queue, plan, result.outcome, std::move(batch));
  }

  if (channel) {
    // Generation 0 is used when neither a record nor the batch supplied one.
    queue.mark_complete(*channel, generation.value_or(0));
  } else {
    heartbeat_in_flight = false;
  }
  // The agent forgets the removed channels before it is returned or replaced.
  for (const base::Uuid& removed : removed_channels) {
    result.agent.sessions.invalidate_channel(removed);
  }

  const std::string_view label = outcome_label(result.outcome);
  const FatePlan fate = agent_fate(result.outcome, sup.max_turn_duration_secs, batch_log_suffix);
  log_fate(fate, result.agent, label);
  if (fate.turn_error && sup.observer) {
    sup.observer->emit("turn_error", slot, observer::context_for(channel, std::nullopt, result.turn_id),
                       *fate.turn_error);
  }
  if (fate.fate == AgentFate::kReturn) {
    pool.return_agent(std::move(result.agent));
    return false;
  }
  // The function returns true only when the replacement is refused and the census shows no agent
  // in any slot, no running turn and no pending respawn.
  const bool replaced = spawn_respawn_task(sup.executor, std::move(result.agent), sup.launch,
                                           sup.circuits.at(slot), sup.respawn_tx,
                                           sup.respawn_tasks);
  if (!replaced && no_agent_alive(pool, sup.circuits)) {
    LOG_ERROR(kHarnessLogTarget, "all agents dead \u2014 exiting");
    return true;
  }
  return false;
}

std::string task_failure_text(const runtime::TaskEnd<void>& end) {
  const std::string task = "task " + std::to_string(end.id);
  // A failure is checked before an abort, and any other ending reads "finished".
  if (end.outcome.failed()) return task + " panicked: " + end.outcome.failure;
  if (end.outcome.aborted()) return task + " was cancelled";
  return task + " finished";
}

void recover_panicked_agent(TurnSupervision& sup, pool::AgentPool& pool, queue::EventQueue& queue,
                            const runtime::TaskEnd<void>& failure, bool& heartbeat_in_flight,
                            const RemovedChannels& removed_channels, TypingMap& typing) {
  auto found = pool.in_flight.find(failure.id);
  // For an unknown id only the log is written: no flag, typing entry or circuit changes.
  if (found == pool.in_flight.end()) {
    LOG_ERROR(kHarnessLogTarget,
              "panic for unknown task " + std::to_string(failure.id) + " \u2014 bug");
    return;
  }
  // Its control and steer senders close when the record goes at the end.
  pool::TaskMeta record = std::move(found->second);
  pool.in_flight.erase(found);
  const std::size_t slot = record.slot;
  const std::string slot_text = std::to_string(slot);

  const PanicPlan plan =
      panic_plan(record, record.channel && removed_channels.contains(*record.channel));
  switch (plan.batch) {
    case PanicBatchAction::kNone:
    case PanicBatchAction::kDrop:
      break;
    case PanicBatchAction::kDropRemovedChannel:
      LOG_DEBUG(kHarnessLogTarget, "dropping panicked batch for removed channel",
                channel_id_field(*record.channel));
      break;
    case PanicBatchAction::kRequeue: {
      // A refused batch comes back and gets the retries-spent stop notice.
      auto refused = queue.requeue(std::move(*record.batch));
      record.batch.reset();
      if (!refused) {
        LOG_WARN(kHarnessLogTarget, "requeued batch for panicked agent " + slot_text);
        break;
      }
      LOG_ERROR(kHarnessLogTarget,
                "giving up on batch after repeated panics \u2014 posting the stop notice",
                channel_id_field(*record.channel), events_field(*refused));
      spawn_failure_notice(sup.executor, sup.rest, *refused, retries_spent_notice());
      break;
    }
  }

  // A record with a channel frees that channel and its typing entry. Without a channel, the failed
  // turn was the heartbeat.
  if (plan.channel) {
    queue.mark_complete(*plan.channel, record.generation);
    typing.erase(*plan.channel);
    LOG_WARN(kHarnessLogTarget, "cleared wedged in-flight channel " + plan.channel->to_string() +
                                    " from panicked agent " + slot_text);
  } else {
    heartbeat_in_flight = false;
    LOG_WARN(kHarnessLogTarget,
             "cleared wedged heartbeat_in_flight from panicked agent " + slot_text);
  }

  if (sup.observer) {
    sup.observer->emit("agent_panic", slot,
                       observer::context_for(record.channel, std::nullopt, record.turn_id),
                       agent_panic_payload(task_failure_text(failure)));
  }

  SlotCircuit& circuit = sup.circuits.at(slot);
  const PanicRespawnPlan respawn =
      panic_respawn_plan(circuit.record_crash(runtime::Clock::now(), std::chrono::system_clock::now()));
  std::vector<log::Field> fields{agent_slot_field(slot)};
  if (respawn.delay_ms) fields.emplace_back("delay_ms", *respawn.delay_ms);
  if (log::enabled(respawn.level, kHarnessLogTarget)) {
    log::emit(respawn.level, kHarnessLogTarget, respawn.log, std::move(fields));
  }
  if (respawn.respawn) {
    start_respawn_task(sup.executor, sup.respawn_tasks, sup.respawn_tx, circuit, std::nullopt,
                       respawn.delay, sup.launch, slot);
  }
}

bool drain_ready_join_results(TurnSupervision& sup, pool::AgentPool& pool,
                              queue::EventQueue& queue, bool& heartbeat_in_flight,
                              const RemovedChannels& removed_channels, TypingMap& typing) {
  // `try_join_next` only returns tasks that have already ended. Normally finished tasks are
  // skipped because their result arrives through the result channel.
  while (auto end = pool.tasks.try_join_next()) {
    // A task that finished normally already sent its result.
    if (end->outcome.finished()) continue;
    LOG_ERROR(kHarnessLogTarget, "agent task panicked: " + task_failure_text(*end));
    recover_panicked_agent(sup, pool, queue, *end, heartbeat_in_flight, removed_channels, typing);
    // The function returns as soon as no agent is left. Tasks that ended later stay in the set for
    // the next call.
    if (no_agent_alive(pool, sup.circuits)) return true;
  }
  return false;
}

void spawn_failure_notice(const runtime::Executor& executor,
                          const std::optional<relay::RestClient>& rest,
                          const queue::FlushBatch& batch, std::string text) {
  if (!rest) return;
  // The task gets its own client clone and is detached, so nothing waits on the post.
  std::move(runtime::spawn(executor, pool::post_failure_notice(rest->clone(), batch,
                                                                std::move(text))))
      .detach();
}

void keep_accepted_steer(pool::AgentPool& pool, const queue::EventQueue& queue,
                         const base::Uuid& channel, std::string_view event_id,
                         const std::optional<pool::SteerAck>& ack) {
  // Only a `Success` acknowledgement keeps the event.
  if (!ack || !ack->is_success()) return;
  // Only the first record for the channel is considered. The function returns after it whether or
  // not the queue still withholds the event.
  for (auto& [id, record] : pool.in_flight) {
    if (record.channel != channel) continue;
    if (auto event = queue.withheld_event(channel, event_id)) {
      keep_steered_in_batch_copy(record, std::move(*event));
    }
    return;
  }
}

}  // namespace tavrel
