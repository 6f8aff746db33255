/*
 * Carries out the typing and presence ticks. Typing indicators are offered to the relay without
 * waiting and are dropped on refusal. Each presence tick replaces the previous refresh task with a
 * new one, so one refresh runs at a time.
 */
#include "harness/loop/loop_ticks.hpp"

#include <string>
#include <utility>

#include "base/log.hpp"
#include "harness/presence/presence.hpp"
#include "harness/slots/agent_start.hpp"
#include "runtime/task.hpp"

namespace tavrel {
namespace {

runtime::awaitable<void> refresh_presence(relay::RelayEventPublisher publisher,
                                          std::shared_ptr<const nostr::Keys> keys) {
  auto published = co_await publish_presence(std::move(publisher), std::move(keys), "online");
  if (!published) {
    LOG_WARN(kHarnessLogTarget, "presence heartbeat failed: " + published.error().to_string());
  }
}

}  // namespace

void publish_typing(relay::HarnessRelay& relay, const TypingMap& typing) {
  for (const auto& [channel, thread] : typing) {
    auto event = relay.build_typing_event(channel, thread.root, thread.parent);
    // A channel whose event cannot be built gets no indicator this tick; the next typing tick
    // tries again.
    if (!event) continue;
    auto offered = relay.try_publish_event(std::move(*event));
    if (!offered) {
      LOG_DEBUG(kHarnessLogTarget, "typing indicator dropped for " + channel.to_string() + ": " +
                                       offered.error().to_string());
    }
  }
}

std::optional<runtime::JoinHandle<void>> refresh_presence_on_tick(
    std::optional<runtime::JoinHandle<void>>& task, runtime::Executor ex,
    relay::RelayEventPublisher publisher, std::shared_ptr<const nostr::Keys> keys) {
  // Only an unfinished task is aborted; std::exchange then stores the new handle and hands back
  // the old one, which is either finished or aborted.
  if (task && !task->is_finished()) task->abort();
  return std::exchange(task,
                       runtime::spawn(ex, refresh_presence(std::move(publisher), std::move(keys))));
}

}  // namespace tavrel
