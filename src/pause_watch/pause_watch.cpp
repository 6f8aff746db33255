/*
 * Polls the relay for agents pause orders and passes each change of decision to the main loop over
 * a bounded channel. `spawn` creates that channel and starts `watch_pauses` on the executor. Each
 * query uses `pause_filter`, and `paused_in` reads the answer, keeping only elements that parse as
 * events and pass verification. The two free functions at the end act on the main loop's pool and
 * queue when a pause takes effect.
 */
#include "pause_watch/pause_watch.hpp"

#include <utility>
#include <vector>

#include "base/log.hpp"
#include "core/agents_pause.hpp"
#include "core/verification.hpp"
#include "runtime/join_handle.hpp"
#include "runtime/time.hpp"

namespace tavrel::pause_watch {
namespace {

runtime::awaitable<void> watch_pauses(relay::RestClient client, runtime::Sender<bool> tx,
                                      runtime::Clock::duration period) {
  // The immediate interval makes the first read happen at start-up, before any period has passed.
  runtime::Interval ticks = runtime::Interval::immediate(period, runtime::MissedTick::kDelay);
  std::optional<bool> last;
  for (;;) {
    (void)co_await ticks.tick();
    std::vector<nostr::Filter> filters;
    filters.push_back(pause_filter());
    auto answer = co_await client.query(std::move(filters));
    if (!answer) {
      LOG_DEBUG(kLogTarget, "agents pause read failed: " + answer.error().to_string());
      continue;
    }
    const std::optional<bool> decision = paused_in(*answer);
    // A failed read or a non-array answer keeps the previous decision. Only a change is sent: a
    // first read of not-paused sends false once, and later equal readings send nothing.
    if (!decision || decision == last) continue;
    last = decision;
    if (!co_await tx.send(*decision)) co_return;  // the main loop is gone
  }
}

}  // namespace

nostr::Filter pause_filter() {
  nostr::Filter filter;
  filter.with_kinds({kAgentsPauseKind}).with_limit(16).tag('d', {"agents"});
  return filter;
}

std::optional<bool> paused_in(const nlohmann::json& answer) {
  if (!answer.is_array()) return std::nullopt;
  std::vector<nostr::Event> events;
  for (const auto& element : answer) {
    auto event = nostr::Event::from_json_value(element);
    if (!event || !core::verification::verify_event(*event)) continue;
    events.push_back(std::move(*event));
  }
  const auto newest = core::agents_pause::newest_pause(events);
  // An empty list, or one with no valid order, yields false; that differs from a non-array answer,
  // which yields no decision at all.
  return newest && newest->paused;
}

PauseReceiver spawn(runtime::Executor ex, relay::RestClient client,
                    runtime::Clock::duration period) {
  auto [tx, rx] = runtime::channel<bool>(kPauseChannelCapacity);
  (void)runtime::spawn(ex, watch_pauses(std::move(client), std::move(tx), period));
  return std::move(rx);
}

}  // namespace tavrel::pause_watch

namespace tavrel {

// Moving the sender out and resetting the optional lets each turn be cancelled at most once, so a
// second call reaches only turns that got a sender since the first. A send that fails still uses
// up the sender but is not counted.
std::size_t cancel_all_in_flight(pool::AgentPool& pool) {
  std::size_t cancelled = 0;
  for (auto& [task, meta] : pool.in_flight) {
    if (!meta.control_tx) continue;
    auto sender = std::move(*meta.control_tx);
    meta.control_tx.reset();
    if (sender.send(pool::ControlSignal{pool::ControlSignal::Cancel{}})) ++cancelled;
  }
  return cancelled;
}

std::size_t drop_queued_while_paused(queue::EventQueue& queue) {
  std::size_t dropped = 0;
  // Each batch is marked complete with its own generation, as a finished batch would be, so its
  // events are dropped rather than dispatched. The loop ends when `flush_next` has nothing left to
  // give.
  while (auto batch = queue.flush_next()) {
    LOG_INFO(pause_watch::kLogTarget, "agents paused: dropping queued work",
             {"channel", batch->channel.to_string()},
             {"events", static_cast<std::uint64_t>(batch->events.size())});
    queue.mark_complete(batch->channel, batch->generation);
    ++dropped;
  }
  return dropped;
}

}  // namespace tavrel
