#include "harness/loop/main_loop.hpp"

#include <boost/asio/this_coro.hpp>
#include <optional>

#include "base/log.hpp"
#include "harness/presence/presence.hpp"
#include "harness/slots/agent_start.hpp"
#include "pause_watch/pause_watch.hpp"
#include "room_posts.hpp"
#include "runtime/join_handle.hpp"
#include "runtime/select.hpp"
#include "runtime/time.hpp"

namespace tavrel {
namespace {

std::optional<runtime::Interval> interval_if(std::optional<runtime::Clock::duration> period) {
  if (!period) return std::nullopt;
  return runtime::Interval::after_period(*period);
}

// The presence refresh: publishes "online" once; failures are only logged.
runtime::awaitable<void> refresh_presence(relay::RelayEventPublisher publisher,
                                          std::shared_ptr<const nostr::Keys> keys) {
  auto published = co_await publish_presence(std::move(publisher), std::move(keys), "online");
  if (!published) {
    LOG_WARN(kHarnessLogTarget, "presence heartbeat failed: " + published.error().to_string());
  }
}

}  // namespace

void apply_pause(Harness& harness, bool paused) {
  if (paused == harness.paused) return;
  harness.paused = paused;
  if (!paused) {
    LOG_INFO(kHarnessLogTarget, "agents resumed by a space admin");
    return;
  }
  const std::size_t cancelled = harness.pool ? cancel_all_in_flight(*harness.pool) : 0;
  const std::size_t dropped = harness.queue ? drop_queued_while_paused(*harness.queue) : 0;
  LOG_WARN(kHarnessLogTarget,
           "agents paused by a space admin: turns in flight cancelled, nothing new starts",
           {"cancelled", static_cast<std::uint64_t>(cancelled)},
           {"dropped", static_cast<std::uint64_t>(dropped)});
}

runtime::awaitable<LoopExit> run_main_loop(Harness& harness, LoopOptions options) {
  auto ex = co_await boost::asio::this_coro::executor;
  relay::EventReceiver& events = options.events ? *options.events : harness.relay->events();
  auto reconnect = options.reconnect;
  if (!reconnect) reconnect = [&harness] { return harness.relay->reconnect(); };

  // The loop keeps this sender for its whole life, so the room-post channel never closes.
  auto [room_post_tx, room_post_rx] = runtime::unbounded_channel<relay::TavrelEvent>();
  RelayEventSource relay_source(harness.resume_inbox, room_post_rx, events, harness.agent_key_hex,
                                room_posts::enabled());

  const std::uint64_t inactivity_bound = harness.config.exit_after_inactivity_secs;
  auto inactivity = interval_if(options.inactivity_period
                                    ? options.inactivity_period
                                    : std::optional<runtime::Clock::duration>(
                                          inactivity_period(inactivity_bound)));
  if (inactivity_bound == 0) inactivity.reset();
  const bool presence_on = harness.config.presence && harness.publisher.has_value();
  auto presence = interval_if(presence_on ? std::optional(options.presence_period) : std::nullopt);
  // The refresh still running when the loop ends is the stop's to abort.
  std::optional<runtime::JoinHandle<void>>& presence_task = harness.presence_refresh;
  const runtime::Clock::time_point last_activity = runtime::Clock::now();

  for (;;) {
    runtime::Select select(runtime::SelectOrder::kPriority);
    auto stop = select.add(*harness.shutdown_rx);
    runtime::Branch<bool> pause;
    if (harness.pause_rx) pause = select.add_values(*harness.pause_rx);
    auto relay_event = select.add(relay_source);
    auto inactivity_tick = select.add(inactivity ? &*inactivity : nullptr);
    auto presence_tick = select.add(presence ? &*presence : nullptr);
    const std::size_t fired = co_await select.wait();

    if (fired == stop) {
      (void)select.take(stop);
      LOG_INFO(kHarnessLogTarget, "shutting down");
      co_return LoopExit::kShutdown;
    }
    if (fired == pause) {
      apply_pause(harness, select.take(pause));
      continue;
    }
    if (fired == relay_event) {
      RelayItem item = select.take(relay_event);
      if (item.event) {
        if (options.inbound) options.inbound(std::move(item));
        continue;
      }
      LOG_WARN(kHarnessLogTarget, "relay event stream ended — requesting reconnect");
      auto reconnected = co_await reconnect();
      if (reconnected) continue;
      LOG_ERROR(kHarnessLogTarget, "relay background task is gone: " +
                                       reconnected.error().to_string() + " — exiting");
      co_await runtime::sleep(options.relay_gone_pause);
      co_return LoopExit::kRelayGone;
    }
    if (fired == inactivity_tick) {
      (void)select.take(inactivity_tick);
      const bool busy = harness.queue &&
                        (harness.queue->in_flight_count() > 0 || harness.queue->has_work());
      if (inactivity_exit_due(busy, last_activity, runtime::Clock::now(), inactivity_bound)) {
        LOG_INFO(kHarnessLogTarget, "inactivity bound reached — exiting gracefully",
                 {"inactivity_seconds", inactivity_bound});
        fire_shutdown(*harness.shutdown_tx);
      }
      continue;
    }
    if (fired == presence_tick) {
      (void)select.take(presence_tick);
      if (presence_task && !presence_task->is_finished()) presence_task->abort();
      presence_task = runtime::spawn(ex, refresh_presence(*harness.publisher, harness.keys));
      continue;
    }
  }
}

}  // namespace tavrel
