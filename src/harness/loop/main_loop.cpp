/*
 * Runs the harness's single event loop as a coroutine. MainLoop owns the loop-local state: the
 * room-post and steer-ack channels, the relay source, routing, the timers and the activity times.
 * Each iteration does the housekeeping, builds a priority select over the live sources, waits once
 * and hands the source that fired to its handler. Handlers that change turns or agents end with
 * dispatch_step, so queued work reaches idle agents promptly, and every exit goes through leave,
 * which fires shutdown first.
 */
#include "harness/loop/main_loop.hpp"

#include <boost/asio/this_coro.hpp>
#include <optional>
#include <utility>

#include "base/log.hpp"
#include "harness/dispatch/turn_end.hpp"
#include "harness/loop/control_targets.hpp"
#include "harness/loop/loop_head.hpp"
#include "harness/loop/loop_ticks.hpp"
#include "harness/observer_mirror/control_frames.hpp"
#include "harness/slots/agent_start.hpp"
#include "harness/slots/pool_start.hpp"
#include "pause_watch/pause_watch.hpp"
#include "room_posts.hpp"
#include "runtime/select.hpp"
#include "runtime/time.hpp"

namespace tavrel {
namespace {

// How often an idle loop wakes to write the counts of collapsed warnings whose interval ended.
constexpr auto kLogCountsPeriod = std::chrono::seconds(30);

// A zero or negative period, like an absent one, yields no interval, so that timer is not created.
std::optional<runtime::Interval> interval_if(std::optional<runtime::Clock::duration> period) {
  if (!period || *period <= runtime::Clock::duration::zero()) return std::nullopt;
  return runtime::Interval::after_period(*period);
}

// Wall-clock seconds since the Unix epoch, taken from the system clock rather than runtime::Clock,
// for the control-frame handler.
std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The loop's own state besides the harness, and one handler per source.
class MainLoop {
 public:
  // Declaration order matters here. options_, room_posts_ and steer_acks_ precede relay_source_
  // and routing_, which read them, and events() reads options_. The hooks capture this, so the
  // object must stay where it was built.
  MainLoop(runtime::Executor ex, Harness& harness, LoopOptions options)
      : ex_(std::move(ex)),
        harness_(harness),
        options_(std::move(options)),
        room_posts_(runtime::unbounded_channel<relay::TavrelEvent>()),
        steer_acks_(runtime::unbounded_channel<SteerAckEvent>()),
        // A replayed event was accepted by the run that was interrupted: the switch alone
        // marks it, whatever start-up decided about the claim check for new posts.
        relay_source_(harness.resume_inbox, room_posts_.second, events(), harness.agent_key_hex,
                      room_posts::enabled()),
        routing_(
            harness, ex_, room_posts_.first, steer_acks_.first,
            LoopRoutingHooks{.dispatch = [this] { dispatch_step(); },
                             .stop_typing = [this](base::Uuid c) { harness_.typing.erase(c); }},
            options_.routing),
        rest_(harness.relay ? std::optional(harness.relay->rest_client()) : std::nullopt) {
    // After this line a pool starter is always set, so the lazy wake check has one to call.
    if (!options_.start_pool) options_.start_pool = initialize_agent_pool_in_task;
    const std::uint64_t bound = harness.config.exit_after_inactivity_secs;
    // A bound of 0 creates no inactivity timer. An options override wins over the derived period;
    // otherwise a bound of 600 gives a 30 s tick.
    if (bound > 0) {
      inactivity_ = interval_if(options_.inactivity_period ? options_.inactivity_period
                                                           : inactivity_period(bound));
    }
    const std::uint64_t heartbeat_secs = harness.config.heartbeat_interval_secs;
    // Ticks every heartbeat_interval_secs unless a test period overrides it; 0 means no heartbeat
    // at all.
    if (heartbeat_secs > 0) {
      heartbeat_ = interval_if(
          options_.heartbeat_period
              ? options_.heartbeat_period
              : std::optional<runtime::Clock::duration>(std::chrono::seconds(heartbeat_secs)));
    }
    // The presence and typing timers exist only when their publisher or relay is present, so the
    // tick handlers can dereference them.
    if (harness.config.presence && harness.publisher) {
      presence_timer_ = interval_if(options_.presence_period);
    }
    if (harness.config.typing && harness.relay) typing_timer_ = interval_if(options_.typing_period);
  }

  runtime::awaitable<LoopExit> run();

 private:
  // A static coroutine wrapper so initialize_agent_pool fits the starter slot without capturing
  // loop state.
  static runtime::awaitable<expected<pool::AgentPool, std::string>> initialize_agent_pool_in_task(
      PoolStartup startup, ShutdownReceiver shutdown) {
    co_return co_await initialize_agent_pool(std::move(startup), std::move(shutdown));
  }

  // Without an override this requires harness_.relay to be present.
  relay::EventReceiver& events() {
    return options_.events ? *options_.events : harness_.relay->events();
  }

  // Ends the loop: every task watching the shutdown signal stops.
  LoopExit leave(LoopExit exit) {
    fire_shutdown(*harness_.shutdown_tx);
    return exit;
  }

  void head(runtime::Clock::time_point now);
  void dispatch_step();
  TurnSupervision supervision() {
    return TurnSupervision{ex_,
                           harness_.pool_startup,
                           harness_.config.max_turn_duration_secs,
                           harness_.circuits,
                           *harness_.respawn_tx,
                           harness_.respawn_tasks,
                           harness_.observer,
                           rest_};
  }
  std::optional<LoopExit> on_turn_result(std::optional<pool::PromptResult> result);
  std::optional<LoopExit> on_turn_task_end(runtime::TaskEnd<void> end);
  void on_inactivity_tick();
  void on_observer_control(std::optional<nostr::Event> frame);

  runtime::Executor ex_;
  Harness& harness_;
  LoopOptions options_;
  // The loop keeps both senders for its whole life, so neither channel ever reports closed.
  std::pair<RoomPostSender, RoomPostReceiver> room_posts_;
  std::pair<SteerAckSender, SteerAckReceiver> steer_acks_;
  RelayEventSource relay_source_;
  LoopRouting routing_;
  std::optional<relay::RestClient> rest_;
  HandledControlFrames handled_frames_;
  std::optional<runtime::Interval> inactivity_;
  std::optional<runtime::Interval> heartbeat_;
  std::optional<runtime::Interval> presence_timer_;
  std::optional<runtime::Interval> typing_timer_;
  runtime::Interval log_counts_timer_ =
      runtime::Interval::after_period(kLogCountsPeriod, runtime::MissedTick::kDelay);
  runtime::Clock::time_point last_activity_ = runtime::Clock::now();
  runtime::Clock::time_point last_maintenance_ = last_activity_;
};

void MainLoop::dispatch_step() {
  // Without a ready pool, a queue or a turn starter nothing can start, and the work stays queued.
  if (!harness_.pool_ready || !harness_.queue || !options_.turn_starter) return;
  const TurnSpawner spawner{ex_, options_.turn_starter};
  auto dispatched = dispatch_pending(spawner, *harness_.pool, *harness_.queue,
                                     harness_.prompt_context, last_activity_, harness_.paused);
  // Records the started turns in the typing map that the typing tick walks.
  note_dispatched(harness_.typing, dispatched);
}

void MainLoop::head(runtime::Clock::time_point now) {
  // Each step that reports dispatchable work dispatches at once, before the wait.
  routing_.flush_due_logs();
  check_lazy_wake(ex_, harness_, harness_.wake, options_.start_pool, now);
  if (maintenance_due(harness_, last_maintenance_, now)) {
    last_maintenance_ = now;
    if (run_maintenance(ex_, harness_, now)) dispatch_step();
  }
  if (harness_.respawn_rx && drain_respawn_results(harness_, now)) dispatch_step();
}

std::optional<LoopExit> MainLoop::on_turn_result(std::optional<pool::PromptResult> result) {
  // A closed result channel means no further turn can finish, so the loop ends.
  if (!result) {
    LOG_INFO(kHarnessLogTarget, "result channel closed — exiting main loop");
    return LoopExit::kResultsClosed;
  }
  // Only channel-sourced results clear typing and count as activity; other sources leave
  // last_activity_ unchanged.
  if (const auto* channel = std::get_if<pool::PromptSource::Channel>(&result->source.value)) {
    const base::Uuid id = channel->channel;
    harness_.typing.erase(id);
    last_activity_ = runtime::Clock::now();
    // A channel removed while its turn ran has its conversation forgotten only now, after its
    // result.
    if (routing_.removed_channels().contains(id)) routing_.forget_conversation(id);
  }
  auto sup = supervision();
  // Either step returning true means every agent is gone.
  if (handle_prompt_result(sup, *harness_.pool, *harness_.queue, std::move(*result),
                           harness_.heartbeat_in_flight, routing_.removed_channels())) {
    return LoopExit::kAllAgentsDead;
  }
  if (drain_ready_join_results(sup, *harness_.pool, *harness_.queue, harness_.heartbeat_in_flight,
                               routing_.removed_channels(), harness_.typing)) {
    return LoopExit::kAllAgentsDead;
  }
  dispatch_step();
  return std::nullopt;
}

std::optional<LoopExit> MainLoop::on_turn_task_end(runtime::TaskEnd<void> end) {
  // A normally finished task already delivered its result on result_rx, so only a failure needs
  // recovery here.
  if (end.outcome.finished()) return std::nullopt;  // its result came over the channel
  LOG_ERROR(kHarnessLogTarget, "agent task panicked: " + task_failure_text(end));
  last_activity_ = runtime::Clock::now();
  auto sup = supervision();
  recover_panicked_agent(sup, *harness_.pool, *harness_.queue, end, harness_.heartbeat_in_flight,
                         routing_.removed_channels(), harness_.typing);
  // Checked after recovery, so a crash that leaves no agent alive ends the loop.
  if (no_agent_alive(*harness_.pool, harness_.circuits)) {
    LOG_ERROR(kHarnessLogTarget, "all agents dead — exiting");
    return LoopExit::kAllAgentsDead;
  }
  dispatch_step();
  return std::nullopt;
}

void MainLoop::on_inactivity_tick() {
  const std::uint64_t bound = harness_.config.exit_after_inactivity_secs;
  // Busy while a heartbeat turn runs or the queue has work in flight or waiting; a missing queue
  // counts as idle.
  const bool busy =
      harness_.heartbeat_in_flight ||
      (harness_.queue && (harness_.queue->in_flight_count() > 0 || harness_.queue->has_work()));
  if (!inactivity_exit_due(busy, last_activity_, runtime::Clock::now(), bound)) return;
  LOG_INFO(kHarnessLogTarget, "inactivity bound reached — exiting gracefully",
           {"inactivity_seconds", bound});
  // Fires shutdown instead of returning; the stop branch, examined first on the next wait, then
  // ends the loop with kShutdown.
  fire_shutdown(*harness_.shutdown_tx);
}

void MainLoop::on_observer_control(std::optional<nostr::Event> frame) {
  // Targets are rebuilt for each frame; harness_.pool must hold a value here.
  PoolControlTargets targets(*harness_.pool);
  if (!on_observer_control_value(*harness_.keys, std::move(frame), targets, harness_.observer,
                                 harness_.owner, handled_frames_, unix_now(),
                                 &routing_.log_repeats())) {
    // A false result drops the control channel, so later iterations pass a null source for that
    // branch.
    harness_.observer_control.reset();
  }
}

runtime::awaitable<LoopExit> MainLoop::run() {
  auto reconnect = options_.reconnect;
  if (!reconnect) reconnect = [this] { return harness_.relay->reconnect(); };

  for (;;) {
    head(runtime::Clock::now());
    // Wake results are awaited only while the lazy pool is not yet ready.
    const bool lazy_waiting = harness_.config.lazy_pool && !harness_.pool_ready;
    const bool pool_ready = harness_.pool_ready && harness_.pool.has_value();

    // When several sources are ready, the one added first is handled, so the add order below is
    // the priority.
    runtime::Select select(runtime::SelectOrder::kPriority);
    auto stop = select.add(*harness_.shutdown_rx);
    auto turn_result = select.add_if(pool_ready, harness_.pool->result_rx);
    auto turn_task = select.add_if(pool_ready, harness_.pool->tasks);
    auto steer_ack = select.add_values(steer_acks_.second);
    auto wake_result = select.add_values_if(lazy_waiting, harness_.wake.result_rx);
    auto wake_retry = select.add(harness_.wake.retry ? &*harness_.wake.retry : nullptr);
    auto wake_task = select.add(harness_.wake.tasks);
    auto control = select.add(harness_.observer_control ? &*harness_.observer_control : nullptr);
    runtime::Branch<bool> pause;
    if (harness_.pause_rx) pause = select.add_values(*harness_.pause_rx);
    auto relay_event = select.add(relay_source_);
    auto inactivity_tick = select.add(inactivity_ ? &*inactivity_ : nullptr);
    auto heartbeat_tick_branch = select.add(heartbeat_ ? &*heartbeat_ : nullptr);
    auto presence_tick = select.add(presence_timer_ ? &*presence_timer_ : nullptr);
    auto typing_tick = select.add(typing_timer_ ? &*typing_timer_ : nullptr);
    auto log_counts_tick = select.add(log_counts_timer_);
    // The select is rebuilt each iteration, so pool readiness and the optional sources are read
    // again after every event.
    const std::size_t fired = co_await select.wait();

    if (fired == stop) {
      (void)select.take(stop);
      LOG_INFO(kHarnessLogTarget, "shutting down");
      co_return leave(LoopExit::kShutdown);
    }
    if (fired == turn_result) {
      // A handler either returns an exit, which goes through leave, or the loop continues to the
      // next head.
      if (auto exit = on_turn_result(select.take(turn_result))) co_return leave(*exit);
      continue;
    }
    if (fired == turn_task) {
      if (auto exit = on_turn_task_end(select.take(turn_task))) co_return leave(*exit);
      continue;
    }
    if (fired == steer_ack) {
      routing_.on_steer_ack(select.take(steer_ack));
      continue;
    }
    if (fired == wake_result) {
      if (on_wake_result(harness_, select.take(wake_result), runtime::Clock::now())) {
        dispatch_step();
      }
      continue;
    }
    // The expiry only needs to wake the loop; the head's lazy wake check acts on it.
    if (fired == wake_retry) continue;  // the next head starts the retry
    if (fired == wake_task) {
      on_wake_task_end(harness_, select.take(wake_task), runtime::Clock::now());
      continue;
    }
    if (fired == control) {
      on_observer_control(select.take(control));
      continue;
    }
    if (fired == pause) {
      apply_pause(harness_, select.take(pause));
      continue;
    }
    if (fired == relay_event) {
      RelayItem item = select.take(relay_event);
      // An item without an event marks the end of the relay's stream.
      if (item.event) {
        if (options_.inbound) {
          options_.inbound(std::move(item));
        } else {
          // Routing is awaited inline, so no other source is served until it returns.
          co_await routing_.on_relay_event(std::move(item));
        }
        continue;
      }
      LOG_WARN(kHarnessLogTarget, "relay event stream ended — requesting reconnect");
      // A successful reconnect keeps the same source; a failure waits relay_gone_pause and then
      // leaves with kRelayGone.
      auto reconnected = co_await reconnect();
      if (reconnected) continue;
      LOG_ERROR(kHarnessLogTarget,
                "relay background task is gone: " + reconnected.error().to_string() + " — exiting");
      co_await runtime::sleep(options_.relay_gone_pause);
      co_return leave(LoopExit::kRelayGone);
    }
    if (fired == inactivity_tick) {
      (void)select.take(inactivity_tick);
      on_inactivity_tick();
      continue;
    }
    if (fired == heartbeat_tick_branch) {
      (void)select.take(heartbeat_tick_branch);
      if (!options_.turn_starter || !harness_.queue) continue;
      heartbeat_tick(TurnSpawner{ex_, options_.turn_starter}, *harness_.pool, *harness_.queue,
                     harness_.prompt_context, last_activity_, harness_.pool_ready, harness_.paused,
                     harness_.heartbeat_in_flight, harness_.typing);
      continue;
    }
    // The replaced handle is discarded; the new refresh stays in harness_.presence_refresh for the
    // stop to abort.
    if (fired == presence_tick) {
      (void)select.take(presence_tick);
      (void)refresh_presence_on_tick(harness_.presence_refresh, ex_, *harness_.publisher,
                                     harness_.keys);
      continue;
    }
    if (fired == typing_tick) {
      (void)select.take(typing_tick);
      // Covers only the channels in the typing map: those added at dispatch and not yet removed by
      // a result or the stop-typing hook.
      publish_typing(*harness_.relay, harness_.typing);
      continue;
    }
    // This tick only wakes an idle loop; routing_.flush_due_logs at the next head writes the
    // counts.
    if (fired == log_counts_tick) {
      (void)select.take(log_counts_tick);
      continue;  // the next head writes the counts that are due
    }
  }
}

}  // namespace

void apply_pause(Harness& harness, bool paused) {
  // A repeated value returns early, so duplicate notifications neither cancel again nor log again.
  if (paused == harness.paused) return;
  harness.paused = paused;
  if (!paused) {
    LOG_INFO(kHarnessLogTarget, "agents resumed by a space admin");
    return;
  }
  // A missing pool or queue counts as zero; resuming later does not restore the dropped work.
  const std::size_t cancelled = harness.pool ? cancel_all_in_flight(*harness.pool) : 0;
  const std::size_t dropped = harness.queue ? drop_queued_while_paused(*harness.queue) : 0;
  LOG_WARN(kHarnessLogTarget,
           "agents paused by a space admin: turns in flight cancelled, nothing new starts",
           {"cancelled", static_cast<std::uint64_t>(cancelled)},
           {"dropped", static_cast<std::uint64_t>(dropped)});
}

runtime::awaitable<LoopExit> run_main_loop(Harness& harness, LoopOptions options) {
  // The loop uses the executor of the coroutine awaiting it, so the tasks it spawns share that
  // executor.
  auto ex = co_await boost::asio::this_coro::executor;
  // The loop lives in this coroutine frame for the whole run, which keeps its this-capturing hooks
  // valid.
  MainLoop loop(ex, harness, std::move(options));
  co_return co_await loop.run();
}

}  // namespace tavrel
