/*
 * Turns queued batches and heartbeat ticks into running turn tasks on the agent pool.
 * `dispatch_pending` flushes batches from the queue one by one and claims an agent for each
 * batch's channel. For each claimed agent it installs a fresh steer receiver, creates a oneshot
 * control channel, and spawns the task through `spawn_turn`. It then stores a `TaskMeta` record in
 * `pool.in_flight`, keyed by the new task's id, so the record can only be inserted after the
 * spawn. `heartbeat_tick` either dispatches queued work or fires one heartbeat turn, and
 * `note_dispatched` folds each dispatch list into the typing map.
 */
#include "harness/dispatch/dispatch.hpp"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "base/log.hpp"
#include "date_time.hpp"
#include "harness/loop/loop_timers.hpp"
#include "harness/slots/agent_start.hpp"
#include "pause_watch/pause_watch.hpp"

namespace tavrel {
namespace {

std::uint64_t count(std::size_t n) { return static_cast<std::uint64_t>(n); }

// Whether an agent waiting in its slot already holds a session for the channel.
bool affinity_hit(const pool::AgentPool& pool, const base::Uuid& channel) {
  // Slots without an agent are skipped. The check runs before `try_claim` so it sees the slots as
  // they were before the claim. Its result only feeds the "affinity_hit" log field.
  return std::any_of(pool.slots.begin(), pool.slots.end(), [&](const auto& slot) {
    return slot && slot->sessions.sessions.contains(channel);
  });
}

// Spawns the turn into the pool's turn task set; the id of its task keys its record.
runtime::TaskId spawn_turn(const TurnSpawner& spawner, pool::AgentPool& pool,
                           pool::OwnedAgent agent,
                           std::optional<runtime::OneshotReceiver<pool::ControlSignal>> control,
                           std::string turn_id, std::optional<queue::FlushBatch> batch,
                           std::optional<std::string> prompt_text,
                           const pool::SharedPromptContext& context) {
  // The pool's result sender goes into the task, which reports its `PromptResult` through it.
  auto body = spawner.start(std::move(agent), std::move(control), std::move(turn_id),
                            std::move(batch), std::move(prompt_text), context, pool.result_tx);
  // The returned id is the key that `dispatch_pending` and `dispatch_heartbeat` use for the turn's
  // record in `pool.in_flight`.
  return pool.tasks.spawn(spawner.executor, std::move(body)).id();
}

// `heartbeat_prompt` joins these two parts around the time text.
constexpr std::string_view kHeartbeatHead = "[System: Heartbeat]\nTime: ";
constexpr std::string_view kHeartbeatBody =
    "\n\nYou have been awakened for a routine heartbeat. You have NO incoming messages or\n"
    "active channel context for this turn.\n\nYour tasks:\n"
    "1. Run `tavrel feed get --types needs_action` to check for pending workflow approvals or\n"
    "high-priority requests addressed to you.\n"
    "2. Run `tavrel feed get --types mentions` to check for unanswered @mentions.\n"
    "3. If you find actionable items, address them using the appropriate CLI commands\n"
    "(e.g., `tavrel workflows approve --token <UUID>`, `tavrel messages send`,\n"
    "`tavrel messages send --reply-to <event-id>`).\n"
    "4. If there are no pending actions or mentions, end your turn immediately.\n\n"
    "Do not run `tavrel channels list` or `tavrel messages search` unless you have a specific "
    "reason.\n"
    "Do not invent work \u2014 only act on items surfaced by the feed commands.";

}  // namespace

void note_dispatched(TypingMap& typing, const DispatchList& dispatched) {
  // `insert_or_assign` lets a channel dispatched again replace the thread position it had before.
  for (const auto& [channel, position] : dispatched) typing.insert_or_assign(channel, position);
}

DispatchList dispatch_pending(const TurnSpawner& spawner, pool::AgentPool& pool,
                              queue::EventQueue& queue, const pool::SharedPromptContext& context,
                              runtime::Clock::time_point& last_activity, bool paused) {
  DispatchList dispatched;
  // While paused, the queued work is dropped, nothing starts, and `last_activity` is not touched.
  if (paused) {
    drop_queued_while_paused(queue);
    return dispatched;
  }
  // The record keeps a copy of the batch only under Queue dedup mode. Accepted steers extend that
  // copy and panic recovery requeues it. In other modes the record's batch stays empty.
  const bool keep_copy = context->dedup_mode == config::DedupMode::Queue;
  while (auto batch = queue.flush_next()) {
    const base::Uuid channel = batch->channel;
    // An empty batch gets default tags. Otherwise the position comes from the batch's last event.
    queue::ThreadTags position =
        batch->events.empty() ? queue::ThreadTags{}
                              : queue::parse_thread_tags(batch->events.back().event);
    const bool affinity = affinity_hit(pool, channel);
    auto agent = pool.try_claim(channel);
    // With no free agent, the batch goes back with its timestamps and its channel is marked
    // complete for the batch's generation, so the channel does not stay in flight. The loop stops
    // and later batches stay queued.
    if (!agent) {
      LOG_DEBUG(kHarnessLogTarget, "pool_exhausted",
                log::Field("pending_channels", count(queue.queued_channel_count())));
      const auto generation = batch->generation;
      queue.requeue_preserve_timestamps(std::move(*batch));
      queue.mark_complete(channel, generation);
      break;
    }
    const std::size_t slot = agent->slot;
    LOG_DEBUG(kHarnessLogTarget, "agent_claimed", agent_slot_field(slot),
              log::Field("channel", channel.to_string()), log::Field("affinity_hit", affinity));

    // The batch copy must be taken here, before the batch is moved into the task.
    pool::TaskMeta record;
    if (keep_copy) record.batch = *batch;
    // Each turn gets its own steer channel. The receiver must be installed before the agent is
    // moved into the task.
    auto [steer_tx, steer_rx] = runtime::channel<pool::SteerRequest>(pool::kSteerChannelCapacity);
    // Throws when the agent still holds an earlier turn's receiver: a broken invariant that
    // stops the harness rather than routing one turn's steers into another.
    agent->client.install_steer_rx(std::move(steer_rx));
    auto [control_tx, control_rx] = runtime::oneshot<pool::ControlSignal>();
    // The same random id names both the record and the task.
    record.turn_id = base::Uuid::v4().to_string();
    record.generation = batch->generation;

    const runtime::TaskId id =
        spawn_turn(spawner, pool, std::move(*agent), std::move(control_rx), record.turn_id,
                   std::move(*batch), std::nullopt, context);
    // The senders go into the record only after the spawn, because the record's key is the new
    // task's id.
    record.control_tx.emplace(std::move(control_tx));
    record.steer_tx.emplace(std::move(steer_tx));
    record.slot = slot;
    record.channel = channel;
    pool.in_flight.insert_or_assign(id, std::move(record));

    dispatched.emplace_back(channel, std::move(position));
    last_activity = runtime::Clock::now();
  }
  LOG_DEBUG(kHarnessLogTarget, "dispatch_pending", log::Field("dispatched", count(dispatched.size())),
            log::Field("queue_depth", count(queue.queued_channel_count())));
  return dispatched;
}

// A configured heartbeat prompt is returned unchanged, so no time is added to it.
std::string heartbeat_prompt(const pool::PromptContext& context, base::SystemTime now) {
  if (context.heartbeat_prompt) return *context.heartbeat_prompt;
  std::string time = base::rfc3339_utc(now);
  // The person's clock is floored to whole seconds and appended in parentheses after the RFC 3339
  // UTC time.
  if (context.date_time_display) {
    time += " (the person's time: " +
            date_time::clock_text(*context.date_time_display,
                                  std::chrono::floor<std::chrono::seconds>(now)) +
            ")";
  }
  std::string prompt(kHeartbeatHead);
  prompt += time;
  prompt += kHeartbeatBody;
  return prompt;
}

void dispatch_heartbeat(const TurnSpawner& spawner, pool::AgentPool& pool,
                        const pool::SharedPromptContext& context, bool& heartbeat_in_flight) {
  if (heartbeat_in_flight) return;
  // A claim with no channel has no session preference. When no agent is free, nothing starts and
  // the flag stays as it was.
  auto agent = pool.try_claim(std::nullopt);
  if (!agent) return;
  const std::size_t slot = agent->slot;
  std::string prompt = heartbeat_prompt(*context, std::chrono::system_clock::now());
  pool::TaskMeta record;
  record.turn_id = base::Uuid::v4().to_string();
  record.slot = slot;
  // A heartbeat has no control receiver and no batch, so its record carries neither a channel nor
  // any senders.
  const runtime::TaskId id = spawn_turn(spawner, pool, std::move(*agent), std::nullopt,
                                        record.turn_id, std::nullopt, std::move(prompt), context);
  pool.in_flight.insert_or_assign(id, std::move(record));
  // `handle_prompt_result` clears this flag for a result without a channel, and
  // `recover_panicked_agent` clears it when the record has no channel.
  heartbeat_in_flight = true;
  LOG_INFO(kHarnessLogTarget, "heartbeat_fired", agent_slot_field(slot));
}

void heartbeat_tick(const TurnSpawner& spawner, pool::AgentPool& pool, queue::EventQueue& queue,
                    const pool::SharedPromptContext& context,
                    runtime::Clock::time_point& last_activity, bool pool_ready, bool paused,
                    bool& heartbeat_in_flight, TypingMap& typing) {
  // Each condition is read only when the earlier ones let the tick get that far.
  const bool flushable = pool_ready && queue.has_flushable_work();
  // True when any slot currently holds a waiting agent.
  const bool idle_agent = std::any_of(pool.slots.begin(), pool.slots.end(),
                                      [](const auto& slot) { return slot.has_value(); });
  const HeartbeatAction action = heartbeat_action(pool_ready, flushable, paused, idle_agent);
  if (action == HeartbeatAction::kFire) {
    dispatch_heartbeat(spawner, pool, context, heartbeat_in_flight);
    return;
  }
  LOG_DEBUG(kHarnessLogTarget, heartbeat_skip_text(action));
  // On kSkipEvents, queued work is dispatched instead of the heartbeat and recorded in the typing
  // map.
  if (action == HeartbeatAction::kSkipEvents) {
    note_dispatched(typing, dispatch_pending(spawner, pool, queue, context, last_activity, paused));
  }
}

}  // namespace tavrel
