#include "harness/observer_mirror/publisher.hpp"

#include <algorithm>

#include "base/log.hpp"
#include "core/observer.hpp"
#include "harness/observer_mirror/fitting.hpp"
#include "harness/observer_mirror/publish_queue.hpp"
#include "runtime/select.hpp"
#include "runtime/time.hpp"
#include "sdk/builders.hpp"

namespace tavrel {
namespace {

constexpr std::string_view kLogTarget = "tavrel_acp";

// Seals, builds, signs and sends one frame; a failure drops only this frame.
runtime::awaitable<void> publish_frame(RelayObserverPublisherSetup setup,
                                       observer::ObserverEvent frame) {
  fit_observer_event_to_budget(frame);
  auto content = core::observer::encrypt_observer_payload(*setup.agent_keys, setup.owner_key,
                                                          observer::to_json(frame));
  if (!content) {
    LOG_WARN(kLogTarget, "failed to encrypt relay observer event: " + content.error().to_string());
    co_return;
  }
  auto event_template = sdk::builders::build_agent_observer_frame(setup.owner_key_hex, setup.agent_key_hex,
                                                        "telemetry", *content);
  if (!event_template) {
    LOG_WARN(kLogTarget, "failed to build relay observer event: " + event_template.error().to_string());
    co_return;
  }
  auto signed_event = nostr::sign_event(std::move(*event_template), *setup.agent_keys);
  if (!signed_event) {
    LOG_WARN(kLogTarget, "failed to sign relay observer event: " + signed_event.error().message);
    co_return;
  }
  auto sent = co_await setup.publisher.publish_event(std::move(*signed_event));
  if (!sent) LOG_WARN(kLogTarget, "relay observer event dropped: " + sent.error().to_string());
}

}  // namespace

runtime::awaitable<void> run_relay_observer_publisher(RelayObserverPublisherSetup setup) {
  ObserverPublishQueue queue;
  std::uint64_t last_replayed_seq = 0;
  auto receiver = [&] {
    // The task keeps no handle of the bus, only its receiver, so that the bus can close.
    const observer::ObserverHandle bus = std::move(setup.observer);
    auto rx = bus.subscribe();
    for (auto& record : bus.snapshot()) {
      last_replayed_seq = std::max(last_replayed_seq, record.seq);
      queue.ingest(std::move(record));
    }
    return rx;
  }();
  // Ticks that fell due while a frame was being made or sent are not caught up, and the next tick
  // after a frame comes a full period after it went out: frames stay a period apart.
  runtime::Interval tick = runtime::Interval::after_period(setup.frame_period, runtime::MissedTick::kDelay);
  bool bus_closed = false;

  for (;;) {
    runtime::Select select(runtime::SelectOrder::kRandom);
    auto records = bus_closed ? runtime::Branch<runtime::poll_item_t<decltype(receiver)>>()
                              : select.add(receiver);
    auto ticks = select.add(tick);
    const std::size_t fired = co_await select.wait();
    if (fired == records) {
      auto item = select.take(records);
      if (item) {
        if ((*item)->seq > last_replayed_seq) queue.ingest(observer::ObserverEvent(**item));
      } else if (item.error().lagged()) {
        LOG_WARN(kLogTarget, "relay observer publisher lagged", {"dropped", item.error().missed});
      } else if (item.error().closed()) {
        bus_closed = true;
      }
      continue;
    }
    if (fired == ticks) {
      select.take(ticks);
      if (auto frame = queue.next_frame()) {
        co_await publish_frame(setup, std::move(*frame));
        // The next frame a full period after this one went out, however long this one took.
        tick.reset();
      }
      if (bus_closed && queue.empty()) co_return;
    }
  }
}

runtime::JoinHandle<void> spawn_relay_observer_publisher(runtime::Executor executor,
                                                         RelayObserverPublisherSetup setup) {
  return runtime::spawn(std::move(executor), run_relay_observer_publisher(std::move(setup)));
}

}  // namespace tavrel
