#include "relay/background.hpp"

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/time_text.hpp"
#include "relay/frame_check.hpp"
#include "relay/inbound.hpp"
#include "relay/paced_drain.hpp"
#include "relay/reconnect.hpp"
#include "runtime/cleanup.hpp"
#include "runtime/select.hpp"
#include "runtime/time.hpp"

namespace tavrel::relay {
namespace {

runtime::Clock::duration to_clock(std::chrono::nanoseconds d) {
  return std::chrono::duration_cast<runtime::Clock::duration>(d);
}

// What a handled source asks of the loop.
enum class Flow { kContinue, kLost, kStop };

// The task's view of the current connection; reset by every (re)connection.
struct ConnectionTimers {
  bool awaiting_pong = false;
  Instant last_pong_at;
  Instant connected_at;
  bool backoff_reset_done = false;

  void reset(Instant now) {
    awaiting_pong = false;
    last_pong_at = now;
    connected_at = now;
    backoff_reset_done = false;
  }
};

// The connection-lost steps: tell the main loop (if its channel has room), then reconnect.
// False when the task must end.
runtime::awaitable<bool> recover_connection(RelayLink& link, BgState& state) {
  // The counts of collapsed warnings go out before a reconnect that may take long.
  state.log_repeats.flush();
  state.notice_repeats.flush();
  // The old connection is given up; it ends now rather than when a new one replaces it.
  link.websocket.close_now();
  link.close_sent = true;
  (void)link.outlets.events.try_send(std::optional<TavrelEvent>{});
  const ReconnectResult reconnected = co_await try_autonomous_reconnect(link, state);
  if (reconnected == ReconnectResult::kStop) co_return false;
  DrainResult drained = DrainResult::kDone;
  if (reconnected == ReconnectResult::kReconnected) {
    drained = co_await drain_post_reconnect(link, state);
  } else {
    drained = co_await wait_for_reconnect(link, state);
  }
  co_return drained != DrainResult::kStop;
}

runtime::awaitable<Flow> on_websocket_item(std::optional<ws_client::Incoming> item, RelayLink& link,
                                           BgState& state, ConnectionTimers& timers);

// A text frame, together with the text frames already waiting behind it (at most a run's
// worth, in count and in bytes): their events are checked in parallel, then every frame is
// handled in arrival order. An item that is not a text frame ends the run and is handled after
// it.
runtime::awaitable<Flow> on_text_run(std::string first, RelayLink& link, BgState& state,
                                     ConnectionTimers& timers) {
  std::vector<std::string> texts;
  std::size_t bytes = first.size();
  texts.push_back(std::move(first));
  std::optional<std::optional<ws_client::Incoming>> after;
  while (texts.size() < kFrameRun && bytes < kFrameRunBytes) {
    runtime::PollContext cx;
    auto waiting = link.websocket.poll(cx);
    if (!waiting) break;  // nothing more has arrived
    if (!*waiting || !(*waiting)->has_value() ||
        (**waiting)->kind != ws_client::MessageKind::kText) {
      after = std::move(*waiting);
      break;
    }
    bytes += (**waiting)->data.size();
    texts.push_back(std::move((**waiting)->data));
  }
  std::vector<CheckedFrame> frames = co_await check_frames(std::move(texts), state.dedup);
  for (CheckedFrame& frame : frames) {
    const bool kept = co_await handle_checked_frame(std::move(frame), link.websocket, link.outlets,
                                                    state, link.context);
    if (!kept) co_return Flow::kLost;  // the rest belong to the connection being replaced
  }
  if (after) co_return co_await on_websocket_item(std::move(*after), link, state, timers);
  co_return Flow::kContinue;
}

runtime::awaitable<Flow> on_websocket_item(std::optional<ws_client::Incoming> item, RelayLink& link,
                                           BgState& state, ConnectionTimers& timers) {
  if (!item) {
    LOG_DEBUG(kRelayLogTarget, "WebSocket stream ended");
    co_return Flow::kLost;
  }
  if (!item->has_value()) {
    LOG_WARN(kRelayLogTarget,
             fmt::format("WebSocket error in background task: {}", item->error().text()));
    co_return Flow::kLost;
  }
  ws_client::Message& message = **item;
  if (message.kind == ws_client::MessageKind::kPong) {
    timers.last_pong_at = state.now();
    timers.awaiting_pong = false;
    co_return Flow::kContinue;
  }
  if (message.kind == ws_client::MessageKind::kText) {
    co_return co_await on_text_run(std::move(message.data), link, state, timers);
  }
  const bool kept = co_await handle_ws_message(std::move(message), link.websocket, link.outlets,
                                               state, link.context);
  co_return kept ? Flow::kContinue : Flow::kLost;
}

runtime::awaitable<Flow> on_command(std::optional<RelayCommand> command, RelayLink& link,
                                    BgState& state, ConnectionTimers& timers) {
  if (!command || command->is<RelayCommand::Shutdown>()) {
    LOG_DEBUG(kRelayLogTarget, "background task shutting down — sending close frame");
    co_return Flow::kStop;
  }
  if (command->is<RelayCommand::Reconnect>()) {
    if (co_await wait_for_reconnect(link, state) == DrainResult::kStop) co_return Flow::kStop;
    timers.reset(state.now());
    co_return Flow::kContinue;
  }
  const bool sent =
      co_await execute_connected_command(std::move(*command), link.websocket, state, link.context);
  if (!sent) {
    LOG_WARN(kRelayLogTarget, "command send failed — triggering reconnect");
    co_return Flow::kLost;
  }
  co_return Flow::kContinue;
}

runtime::awaitable<Flow> on_ping_tick(RelayLink& link, BgState& state, ConnectionTimers& timers) {
  const RelayTimings& timings = link.context.timings;
  state.expire_stale_requests();
  state.log_repeats.flush_due();
  state.notice_repeats.flush_due();
  if (timers.awaiting_pong) {
    if (state.now() - timers.last_pong_at > timings.pong_limit) {
      LOG_WARN(kRelayLogTarget,
               fmt::format("no pong received within {} — connection dead, reconnecting",
                           base::duration_text(timings.pong_limit)));
      co_return Flow::kLost;
    }
    co_return Flow::kContinue;  // a ping is outstanding; its limit has not passed yet
  }
  auto sent =
      co_await ws_send_timeout(link.websocket, OutgoingMessage::ping(""), timings.send_limit);
  if (!sent) {
    LOG_WARN(kRelayLogTarget, fmt::format("failed to send ping: {} — triggering reconnect",
                                          sent.error().to_string()));
    co_return Flow::kLost;
  }
  timers.awaiting_pong = true;
  LOG_DEBUG(kRelayLogTarget, "sent ping to relay");
  co_return Flow::kContinue;
}

// The ladder of the open-ended reconnect starts again from its first step once a connection has
// stayed up long enough.
void check_stable_connection(BgState& state, ConnectionTimers& timers,
                             const RelayTimings& timings) {
  if (timers.backoff_reset_done) return;
  if (state.now() - timers.connected_at <= timings.stable_after) return;
  timers.backoff_reset_done = true;
  state.reconnect_backoff_step = 0;
  LOG_DEBUG(
      kRelayLogTarget,
      fmt::format("connection stable for >{}s — backoff ladder reset",
                  std::chrono::duration_cast<std::chrono::seconds>(timings.stable_after).count()));
}

// The loop; returns when the task must end.
runtime::awaitable<void> run_loop(RelayLink& link, BgState& state) {
  runtime::Interval ping = runtime::Interval::immediate(to_clock(link.context.timings.ping_period),
                                                        runtime::MissedTick::kDelay);
  ConnectionTimers timers;
  timers.reset(state.now());
  std::optional<Instant> drain_deadline;

  for (;;) {
    if (state.proactive_resubscribe_pending) {
      state.proactive_resubscribe_pending = false;
      LOG_INFO(kRelayLogTarget, "proactive resubscribe triggered by backpressure event loss");
      const DrainResult resubscribed = co_await resubscribe_after_reconnect(link, state, false);
      if (resubscribed == DrainResult::kStop) co_return;
      if (resubscribed == DrainResult::kFailed) {
        LOG_WARN(kRelayLogTarget, "proactive resubscribe had failures — triggering reconnect");
        if (!co_await recover_connection(link, state)) co_return;
        timers.reset(state.now());
      }
    }
    // A pass with nothing parked would change nothing; it is skipped on the busy path.
    if ((!drain_deadline || *drain_deadline <= state.now()) && has_parked_work(state)) {
      co_await drain_parked_work(link.websocket, state, link.context, drain_deadline);
    }

    std::optional<runtime::Deadline> wake;
    if (drain_deadline) wake.emplace(*drain_deadline);
    runtime::Select select(runtime::SelectOrder::kRandom);
    const auto frame = select.add(link.websocket);
    const auto command = select.add(link.commands);
    const auto tick = select.add(ping);
    const auto drain = select.add(wake ? &*wake : nullptr);
    const std::size_t fired = co_await select.wait();

    Flow flow = Flow::kContinue;
    if (fired == frame) {
      flow = co_await on_websocket_item(select.take(frame), link, state, timers);
    } else if (fired == command) {
      flow = co_await on_command(select.take(command), link, state, timers);
    } else if (fired == tick) {
      (void)select.take(tick);
      flow = co_await on_ping_tick(link, state, timers);
    } else if (fired == drain) {
      drain_deadline.reset();  // the next pass runs at the top of the loop
    }

    if (flow == Flow::kStop) co_return;
    if (flow == Flow::kLost) {
      if (!co_await recover_connection(link, state)) co_return;
      timers.reset(state.now());
    }
    check_stable_connection(state, timers, link.context.timings);
  }
}

// The task until it must end: the handshake leftovers, then the loop.
runtime::awaitable<void> run_task(RelayLink& link, BgState& state, HandshakeBuffer leftovers) {
  const bool kept = co_await process_handshake_buffer(std::move(leftovers), link.websocket,
                                                      link.outlets, state, link.context);
  if (!kept) {
    LOG_WARN(kRelayLogTarget,
             "handshake buffer contained a drop signal — attempting autonomous reconnect");
    if (!co_await recover_connection(link, state)) co_return;
  }
  co_await run_loop(link, state);
}

}  // namespace

runtime::awaitable<void> run_background_task(RelayContext context,
                                             AuthenticatedConnection connection,
                                             CommandReceiver commands, Outlets outlets) {
  BgState state;
  RelayLink link{std::move(context), std::move(connection.websocket), std::move(commands),
                 std::move(outlets)};
  auto body = run_task(link, state, std::move(connection.handshake_buffer));
  // However the task ends (Shutdown, its command channel closed, or an abort when the handle is
  // dropped or stopping took too long), a live connection is closed with a close frame, within
  // the close limit. The channels close as `link` goes.
  auto close = [&link]() -> runtime::awaitable<void> { co_await send_close_frame(link); };
  co_await runtime::with_cleanup(std::move(body), to_clock(link.context.timings.close_limit),
                                 close);
  // Pending counts of collapsed warnings are written as `state` goes, however the task ended.
}

}  // namespace tavrel::relay
