/*
 * Brings a lost relay connection back and restores its subscriptions. `try_autonomous_reconnect`
 * and `wait_for_reconnect` each loop over `context.connect()`. A successful websocket is swapped
 * into the link with `replace_connection`, its handshake buffer is replayed, and
 * `resubscribe_after_reconnect` then sends the channel, membership and observer-control requests
 * spaced by `pacing_sleep`. Commands that arrive during a pacing pause collect in a
 * `DeferredCommands` queue, which `drain_commands` runs before the commands waiting on the
 * channel. Commands that arrive during a back-off pause go straight into `BgState` as intent.
 * Every pause returns false on Shutdown or a closed channel, so each caller can stop.
 */
#include "relay/reconnect.hpp"

#include <fmt/format.h>

#include <vector>

#include "base/log.hpp"
#include "relay/inbound.hpp"
#include "runtime/select.hpp"
#include "runtime/time.hpp"

namespace tavrel::relay {
namespace {

// Converts to fractional seconds for the `{:.1f}` log format; for example, 1500 ms becomes 1.5.
double as_seconds(std::chrono::nanoseconds d) { return std::chrono::duration<double>(d).count(); }

// `duration_cast` truncates toward zero when the clock's tick is coarser than a nanosecond.
runtime::Clock::duration to_clock(std::chrono::nanoseconds d) {
  return std::chrono::duration_cast<runtime::Clock::duration>(d);
}

// Waits `pause`, handing arriving commands to `on_command`. False on Shutdown or a closed
// command channel. Both sources are examined in random order: neither has priority.
template <class OnCommand>
runtime::awaitable<bool> pause_with_commands(RelayLink& link, std::chrono::nanoseconds pause,
                                             OnCommand on_command) {
  // The deadline is fixed once, before the loop, so handling commands never extends the total
  // pause: a 125 ms pause interrupted at 50 ms waits only the remaining 75 ms.
  runtime::Deadline deadline = runtime::Deadline::after(to_clock(pause));
  for (;;) {
    // A fresh `Select` each round registers the same deadline and the channel again; the indices
    // returned by `add` tell which source fired.
    runtime::Select select(runtime::SelectOrder::kRandom);
    const auto timer = select.add(deadline);
    const auto command = select.add(link.commands);
    const std::size_t fired = co_await select.wait();
    // Expiry of the timer is the only way to return true.
    if (fired == timer) co_return true;
    std::optional<RelayCommand> item = select.take(command);
    // An empty `take` means the command channel closed. Both that and a Shutdown end the pause
    // with false, and the Shutdown is consumed here rather than handed to `on_command`.
    if (!item || item->is<RelayCommand::Shutdown>()) co_return false;
    // Any other command, Reconnect included, goes to `on_command`, and the wait resumes against
    // the same deadline.
    on_command(std::move(*item));
  }
}

// Channel REQs of a resubscription, one per pacing interval. False on stop. On the same
// connection a channel whose request still streams its stored events is left alone: a second
// request would stream them again, and what it lost is asked for once that one has ended.
runtime::awaitable<bool> resubscribe_channels(RelayLink& link, BgState& state,
                                              DeferredCommands& deferred, bool new_connection) {
  // The channel list is collected before any await, so the loop below works on a fixed snapshot
  // even though it passes `state` on to `resend_channel_subscribe`.
  std::vector<base::Uuid> channels;
  channels.reserve(state.subscriptions.size());
  for (const auto& [channel, sub_id] : state.subscriptions) {
    // With `new_connection` every subscribed channel is sent; otherwise only those with no request
    // in flight.
    if (new_connection || !state.channel_request_in_flight(channel)) channels.push_back(channel);
  }
  if (!channels.empty()) {
    LOG_INFO(kRelayLogTarget,
             fmt::format("resubscribing to {} channel(s) after reconnect", channels.size()));
  }
  const RelayContext& context = link.context;
  for (const base::Uuid& channel : channels) {
    // Only a sent request is followed by a pacing pause. Gated, filterless and failed channels
    // move straight to the next channel, and of these only filterless and failed ones are added to
    // `resubscribe_retry`.
    switch (co_await resend_channel_subscribe(link.websocket, state, context, channel)) {
      case ChannelResend::kGated:
        LOG_DEBUG(kRelayLogTarget, fmt::format("rate-gated mid-resubscribe: parking channel {} "
                                               "in rate_limited_pending",
                                               channel.to_string()));
        continue;
      case ChannelResend::kNoFilter:
        LOG_WARN(kRelayLogTarget,
                 fmt::format("missing filter for channel {} — skipping resubscribe (fail-closed)",
                             channel.to_string()));
        state.resubscribe_retry.insert(channel);
        continue;
      case ChannelResend::kFailed:
        LOG_WARN(kRelayLogTarget,
                 fmt::format("failed to resubscribe channel {} after reconnect — parking for "
                             "retry",
                             channel.to_string()));
        state.resubscribe_retry.insert(channel);
        continue;
      case ChannelResend::kSent:
        break;
    }
    // A false pause means Shutdown or a closed channel, and the remaining channels are not sent.
    if (!co_await pacing_sleep(link, context.timings.pacing, deferred)) co_return false;
  }
  co_return true;
}

// Empties the deferred queue in arrival order, handing each command to
// `retain_failed_command_intent`, so what was asked during pacing survives a failed send as
// intent.
void retain_all(BgState& state, DeferredCommands& deferred) {
  while (!deferred.empty()) {
    retain_failed_command_intent(state, std::move(deferred.front()));
    deferred.pop_front();
  }
}

}  // namespace

// Matching is by case-sensitive substring of the display text, so a WebSocket error whose detail
// holds a resolver message counts. For example, "WebSocket error: failed to lookup address
// information" matches.
bool is_dns_error(const RelayError& error) {
  static constexpr std::string_view kTexts[] = {"nodename nor servname",
                                                "Name or service not known", "No such host",
                                                "failed to lookup address"};
  const std::string text = error.to_string();
  for (const std::string_view t : kTexts) {
    if (text.find(t) != std::string::npos) return true;
  }
  return false;
}

// Resetting `close_sent` lets `send_close_frame` send once more on the new websocket.
void replace_connection(RelayLink& link, ws_client::WebSocket websocket) {
  link.websocket = std::move(websocket);
  link.close_sent = false;
}

runtime::awaitable<void> send_close_frame(RelayLink& link) {
  // The flag is set before the await, so a second call made while the first is still sending
  // returns at once; the result of the send is discarded.
  if (link.close_sent) co_return;
  link.close_sent = true;
  (void)co_await ws_send_timeout(link.websocket, OutgoingMessage::close_frame(),
                                 link.context.timings.close_limit);
}

// Arriving commands are queued unchanged for a later `drain_commands` rather than executed, so
// nothing else is sent between paced requests.
runtime::awaitable<bool> pacing_sleep(RelayLink& link, std::chrono::nanoseconds pause,
                                      DeferredCommands& deferred) {
  auto defer = [&deferred](RelayCommand command) { deferred.push_back(std::move(command)); };
  co_return co_await pause_with_commands(link, pause, defer);
}

// Arriving commands are applied to `state` with `apply_command_to_state`, which keeps them as
// intent while no usable connection exists.
runtime::awaitable<bool> backoff_sleep(RelayLink& link, BgState& state,
                                       std::chrono::nanoseconds pause) {
  auto record = [&state](RelayCommand command) {
    apply_command_to_state(state, std::move(command));
  };
  co_return co_await pause_with_commands(link, pause, record);
}

// The jitter is applied here, so callers pass the unjittered `kDnsRetryPause`.
runtime::awaitable<bool> dns_flat_sleep(RelayLink& link, BgState& state,
                                        std::chrono::nanoseconds pause) {
  co_return co_await backoff_sleep(link, state, link.context.timings.jittered(pause));
}

runtime::awaitable<ReconnectResult> try_autonomous_reconnect(RelayLink& link, BgState& state) {
  // Both stages call `forget_requests` and `requeue_observer_in_flight` on the state before any
  // connection attempt.
  state.forget_requests();
  state.requeue_observer_in_flight();
  const RelayContext& context = link.context;
  // `attempt` counts the attempts used; `forgiven` counts the DNS failures that did not use one,
  // across the whole stage.
  int attempt = 1;
  int forgiven = 0;
  while (attempt <= kAutonomousAttempts) {
    LOG_INFO(kRelayLogTarget, fmt::format("autonomous reconnect attempt {}/{} to {}…", attempt,
                                          kAutonomousAttempts, context.relay_url));
    auto connected = co_await context.connect();
    if (!connected) {
      const RelayError& error = connected.error();
      // A DNS failure within the budget repeats the same attempt number after a flat pause. With
      // `kDnsFailuresForgiven` at 10, the eleventh DNS failure of this stage falls through and
      // consumes an attempt, as does every later one.
      if (is_dns_error(error) && forgiven < kDnsFailuresForgiven) {
        ++forgiven;
        LOG_WARN(kRelayLogTarget,
                 fmt::format("autonomous reconnect DNS failure ({}/{}), flat retry in {:.1f}s: {}",
                             forgiven, kDnsFailuresForgiven, as_seconds(kDnsRetryPause),
                             error.to_string()));
        if (!co_await dns_flat_sleep(link, state, kDnsRetryPause)) co_return ReconnectResult::kStop;
        // `continue` skips the back-off below and leaves `attempt` unchanged.
        continue;
      }
      LOG_WARN(kRelayLogTarget, fmt::format("autonomous reconnect attempt {} failed: {}", attempt,
                                            error.to_string()));
    } else {
      // The connection is installed before the handshake buffer is processed, so after a dropped
      // buffer or a failed resubscribe this websocket stays in the slot until the next attempt
      // replaces it.
      replace_connection(link, std::move(connected->websocket));
      LOG_INFO(kRelayLogTarget,
               fmt::format("autonomous reconnect succeeded (attempt {})", attempt));
      const bool kept = co_await process_handshake_buffer(
          std::move(connected->handshake_buffer), link.websocket, link.outlets, state, context);
      // A drop signal counts as a failed attempt and falls through to the back-off.
      if (!kept) {
        LOG_WARN(kRelayLogTarget,
                 fmt::format("handshake buffer drop signal after autonomous reconnect (attempt {})",
                             attempt));
      } else {
        const DrainResult resubscribed = co_await resubscribe_after_reconnect(link, state, true);
        // On kReconnected the queued commands are left undrained; kFailed falls through to the
        // back-off as a failed attempt.
        if (resubscribed == DrainResult::kDone) co_return ReconnectResult::kReconnected;
        if (resubscribed == DrainResult::kStop) co_return ReconnectResult::kStop;
        LOG_WARN(kRelayLogTarget,
                 "resubscribe failed after autonomous reconnect — treating as failed attempt");
      }
    }
    // The last attempt breaks without pausing, so five attempts take four pauses, indexed by
    // `attempt - 1`. After attempt 3, for example, the nominal pause is 4 s before jitter.
    if (attempt == kAutonomousAttempts) break;
    const auto pause = context.timings.jittered(
        std::chrono::seconds(kAutonomousPauseSecs[static_cast<std::size_t>(attempt - 1)]));
    LOG_INFO(kRelayLogTarget,
             fmt::format("retrying autonomous reconnect in {:.1f}s", as_seconds(pause)));
    // A stop during the back-off ends the stage at once.
    if (!co_await backoff_sleep(link, state, pause)) co_return ReconnectResult::kStop;
    ++attempt;
  }
  // Reached only after the final attempt has failed.
  co_return ReconnectResult::kGaveUp;
}

runtime::awaitable<DrainResult> wait_for_reconnect(RelayLink& link, BgState& state) {
  state.forget_requests();
  state.requeue_observer_in_flight();
  const RelayContext& context = link.context;
  // Starts from the stored `reconnect_backoff_step`, so the ladder continues where the previous
  // run of this stage paused last.
  std::uint64_t step = state.reconnect_backoff_step;
  for (;;) {
    LOG_INFO(kRelayLogTarget, fmt::format("attempting relay reconnect to {}…", context.relay_url));
    auto connected = co_await context.connect();
    if (!connected) {
      const RelayError& error = connected.error();
      // Every DNS failure here pauses flat and retries without touching `step`.
      if (is_dns_error(error)) {
        LOG_WARN(kRelayLogTarget,
                 fmt::format("relay reconnect DNS failure (not consuming ladder rung): {}",
                             error.to_string()));
        if (!co_await dns_flat_sleep(link, state, kDnsRetryPause)) co_return DrainResult::kStop;
        continue;
      }
      LOG_WARN(kRelayLogTarget, fmt::format("relay reconnect failed: {}", error.to_string()));
    } else {
      replace_connection(link, std::move(connected->websocket));
      LOG_INFO(kRelayLogTarget, fmt::format("relay reconnected to {}", context.relay_url));
      const bool kept = co_await process_handshake_buffer(
          std::move(connected->handshake_buffer), link.websocket, link.outlets, state, context);
      if (!kept) {
        LOG_WARN(kRelayLogTarget,
                 "handshake buffer contained a drop signal after reconnect — will retry with "
                 "backoff");
      } else {
        const DrainResult resubscribed = co_await resubscribe_after_reconnect(link, state, true);
        if (resubscribed == DrainResult::kStop) co_return DrainResult::kStop;
        // A connection that holds returns the drain's result, so the caller sees kDone, kFailed or
        // kStop from the queued commands.
        if (resubscribed == DrainResult::kDone)
          co_return co_await drain_post_reconnect(link, state);
        LOG_WARN(kRelayLogTarget, "resubscribe failed after reconnect — will retry with backoff");
      }
    }
    // The step is stored before the pause and raised after it, so a later run of this stage
    // starts at the step of the last pause taken.
    state.reconnect_backoff_step = step;
    // Steps 0 to 5 index the ladder and every later step uses the cap: step 3 gives 8 s and step 9
    // gives 60 s, both before jitter.
    const std::chrono::nanoseconds base =
        step < kReconnectLadderSecs.size()
            ? std::chrono::seconds(kReconnectLadderSecs[static_cast<std::size_t>(step)])
            : std::chrono::nanoseconds(kReconnectLadderCap);
    const auto pause = context.timings.jittered(base);
    LOG_WARN(kRelayLogTarget, fmt::format("retrying reconnect in {:.1f}s", as_seconds(pause)));
    if (!co_await backoff_sleep(link, state, pause)) co_return DrainResult::kStop;
    // `step` is a 64-bit counter that keeps rising while the cap holds the pause at 60 s.
    ++step;
  }
}

runtime::awaitable<DrainResult> resubscribe_after_reconnect(RelayLink& link, BgState& state,
                                                            bool new_connection) {
  // One deferred queue is shared by every pacing pause of this call and handed to the final drain,
  // so the drain sees the commands in arrival order.
  DeferredCommands deferred;
  if (new_connection) {
    // On a new connection the parked and retry sets are cleared before the channels are resent;
    // the proactive path keeps them.
    state.rate_limited_pending.clear();
    state.resubscribe_retry.clear();
  }
  // A stop during channel pacing returns kStop at once, without running the final drain.
  if (!co_await resubscribe_channels(link, state, deferred, new_connection)) {
    co_return DrainResult::kStop;
  }

  const RelayContext& context = link.context;
  // Membership is resent when wanted; on the proactive path, only if no membership request is in
  // flight.
  if (state.membership_wanted && (new_connection || !state.membership_request_in_flight())) {
    // When the rate gate is closed the request is only marked pending, and no pacing pause is
    // taken.
    if (state.check_rate_gate()) {
      LOG_DEBUG(kRelayLogTarget, "rate-gated: parking membership resubscribe after reconnect");
      state.membership_resub_pending = true;
    } else {
      // The pause precedes this request whenever `state` holds any subscription, whether or not a
      // channel request was actually sent; with no subscriptions it goes out at once.
      if (!state.subscriptions.empty() &&
          !co_await pacing_sleep(link, context.timings.pacing, deferred)) {
        co_return DrainResult::kStop;
      }
      // The same `since` that goes into the request is recorded by `note_membership_request` after
      // a successful send.
      const auto since = membership_resubscribe_since(state);
      if (!co_await send_membership_subscribe(link.websocket, context.timings.send_limit, since,
                                              context.agent())) {
        LOG_WARN(kRelayLogTarget, "failed to resubscribe membership after reconnect");
        // On a send failure the deferred commands become intent before kFailed, and the final
        // drain does not run.
        retain_all(state, deferred);
        co_return DrainResult::kFailed;
      }
      state.note_membership_request(since);
      state.membership_resub_pending = false;
    }
  }
  // Unlike membership, observer control is not checked for a request in flight, and it always
  // takes a pacing pause first.
  if (state.observer_control_wanted) {
    if (state.check_rate_gate()) {
      LOG_DEBUG(kRelayLogTarget,
                "rate-gated: parking observer control resubscribe after reconnect");
      state.observer_control_resub_pending = true;
    } else {
      if (!co_await pacing_sleep(link, context.timings.pacing, deferred)) {
        co_return DrainResult::kStop;
      }
      if (!co_await send_observer_control_subscribe(link.websocket, context.timings.send_limit,
                                                    context.agent())) {
        LOG_WARN(kRelayLogTarget, "failed to resubscribe observer controls after reconnect");
        retain_all(state, deferred);
        co_return DrainResult::kFailed;
      }
      state.observer_control_resub_pending = false;
    }
  }
  // The deferred queue moves into `drain_commands`, which also picks up commands already waiting
  // on the channel; its result is this call's result.
  co_return co_await drain_commands(link, state, std::move(deferred));
}

runtime::awaitable<DrainResult> drain_commands(RelayLink& link, BgState& state,
                                               DeferredCommands deferred) {
  // Once set, `failed` turns every later command, except Reconnect and Shutdown, into intent, and
  // makes an emptied channel report kFailed instead of kDone.
  bool failed = false;
  for (;;) {
    std::optional<RelayCommand> command;
    if (!deferred.empty()) {
      command = std::move(deferred.front());
      deferred.pop_front();
    } else {
      // `try_recv` never blocks: an empty channel ends the drain, and a disconnected one stops it.
      auto waiting = link.commands.try_recv();
      if (!waiting) {
        if (waiting.error() == runtime::TryRecvError::kDisconnected) co_return DrainResult::kStop;
        co_return failed ? DrainResult::kFailed : DrainResult::kDone;
      }
      command = std::move(*waiting);
    }

    if (command->is<RelayCommand::Reconnect>()) {
      // The connection was just made; a Reconnect queued meanwhile is stale.
      if (!failed) LOG_DEBUG(kRelayLogTarget, "drained stale Reconnect after reconnect");
      continue;
    }
    // A Shutdown is honoured even after a failure: the close frame goes out (once per websocket)
    // and the drain stops, leaving later commands unprocessed.
    if (command->is<RelayCommand::Shutdown>()) {
      if (!failed) LOG_DEBUG(kRelayLogTarget, "shutdown received during post-reconnect drain");
      co_await send_close_frame(link);
      co_return DrainResult::kStop;
    }
    if (failed) {
      retain_failed_command_intent(state, std::move(*command));
      continue;
    }
    const bool subscription = command->is<RelayCommand::Subscribe>() ||
                              command->is<RelayCommand::SubscribeMembership>() ||
                              command->is<RelayCommand::SubscribeObserverControl>();
    // The gate is read before the command runs, so only a subscription executed with the gate open
    // is followed by a pacing pause; a gated Subscribe skips it.
    const bool gate_open = !state.check_rate_gate();
    const bool carried_out = co_await execute_connected_command(std::move(*command), link.websocket,
                                                                state, link.context);
    if (!carried_out) {
      LOG_WARN(kRelayLogTarget,
               "send failed during post-reconnect drain — recording remaining commands as intent");
      failed = true;
      continue;
    }
    // Commands arriving during this pause land in `deferred` and are drained by this same loop.
    if (subscription && gate_open &&
        !co_await pacing_sleep(link, link.context.timings.pacing, deferred)) {
      co_return DrainResult::kStop;
    }
  }
}

runtime::awaitable<DrainResult> drain_post_reconnect(RelayLink& link, BgState& state) {
  // Used after a connection that had no deferred queue of its own, so only the commands waiting on
  // the channel are drained.
  co_return co_await drain_commands(link, state, DeferredCommands{});
}

}  // namespace tavrel::relay
