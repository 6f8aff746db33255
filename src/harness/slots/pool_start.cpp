#include "harness/slots/pool_start.hpp"

#include <fmt/format.h>

#include <utility>

#include "base/log.hpp"
#include "runtime/select.hpp"
#include "runtime/task.hpp"
#include "runtime/time.hpp"

namespace tavrel {
namespace {

// A handshake run as a task of its own, so that the wait can watch the shutdown signal and the
// time limit beside it; the client travels back with its answer (inside an optional: a task's
// value must have a default state).
struct Handshake {
  acp::AcpClient client;
  expected<nlohmann::json, acp::AcpError> answer;
};

struct InitWait {
  enum class End { kAnswered, kFailed, kTimedOut, kShutdown };
  End end = End::kTimedOut;
  std::optional<acp::AcpClient> client;  // absent when the client went with an aborted task
  nlohmann::json answer;
  std::string error;
};

// Takes the handshake back from an aborted task when it had already finished.
runtime::awaitable<std::optional<acp::AcpClient>> abandon(runtime::JoinHandle<std::optional<Handshake>> task) {
  task.abort();
  auto outcome = co_await task.join();
  if (outcome.finished()) co_return std::move((*outcome.value)->client);
  co_return std::nullopt;  // the client was dropped with the task's frame: its group is killed
}

// Aborts the handshake task when the wait is left while it may still run: the start that waits
// was itself aborted (a stop signal during start-up). The client then goes with the task's frame,
// which kills the agent's process group at once, instead of living on until the handshake's own
// time limit. Harmless once the task has ended.
struct AbortHandshakeOnExit {
  runtime::AbortHandle task;
  ~AbortHandshakeOnExit() { task.abort(); }
};

// The handshake wait: the shutdown signal is examined first on every wake-up, then the
// handshake, then the time limit.
runtime::awaitable<InitWait> initialization_wait(acp::AcpClient client,
                                                 ShutdownReceiver* shutdown,
                                                 std::chrono::nanoseconds limit) {
  auto ex = co_await boost::asio::this_coro::executor;
  auto body = [client = std::move(client)]() mutable
      -> runtime::awaitable<std::optional<Handshake>> {
    auto answer = co_await client.initialize();
    co_return Handshake{std::move(client), std::move(answer)};
  };
  auto task = runtime::spawn(ex, std::move(body));
  const AbortHandshakeOnExit abort_on_exit{task.abort_handle()};
  auto deadline = runtime::Deadline::after(
      std::chrono::duration_cast<runtime::Clock::duration>(limit));
  runtime::Select select(runtime::SelectOrder::kPriority);
  auto stop = select.add(shutdown);
  auto done = select.add(task);
  auto expired = select.add(deadline);
  const std::size_t fired = co_await select.wait();
  InitWait wait;
  if (fired == stop) {
    (void)select.take(stop);
    wait.end = InitWait::End::kShutdown;
    wait.client = co_await abandon(std::move(task));
  } else if (fired == done) {
    auto outcome = select.take(done);
    if (!outcome.finished()) {
      wait.end = InitWait::End::kFailed;
      wait.error = outcome.failed() ? outcome.failure : "handshake task aborted";
    } else {
      Handshake& handshake = **outcome.value;
      if (handshake.answer) {
        wait.end = InitWait::End::kAnswered;
        wait.answer = std::move(*handshake.answer);
      } else {
        wait.end = InitWait::End::kFailed;
        wait.error = handshake.answer.error().to_string();
      }
      wait.client = std::move(handshake.client);
    }
  } else {
    (void)expired;
    wait.end = InitWait::End::kTimedOut;
    wait.client = co_await abandon(std::move(task));
  }
  co_return wait;
}

}  // namespace

runtime::awaitable<void> shutdown_agent_slots(AgentSlots& slots) {
  for (auto& slot : slots) {
    if (slot) co_await slot->client.shutdown();
  }
}

runtime::awaitable<expected<pool::AgentPool, std::string>> initialize_agent_pool(
    PoolStartup startup, std::optional<ShutdownReceiver> shutdown) {
  const std::uint32_t wanted = startup.agents;
  AgentSlots slots;
  slots.reserve(wanted);
  for (std::size_t slot = 0; slot < wanted; ++slot) {
    auto client = co_await spawn_agent(startup, slot);
    if (!client) {
      LOG_ERROR(kHarnessLogTarget, "agent failed to spawn: " + client.error().to_string(),
                agent_slot_field(slot));
      slots.emplace_back();
      continue;
    }
    auto wait = co_await initialization_wait(std::move(*client),
                                             shutdown ? &*shutdown : nullptr, startup.init_limit);
    switch (wait.end) {
      case InitWait::End::kShutdown:
        if (wait.client) co_await wait.client->shutdown();
        co_await shutdown_agent_slots(slots);
        co_return unexpected(std::string(kPoolStartCancelled));
      case InitWait::End::kFailed:
        LOG_ERROR(kHarnessLogTarget, "agent initialize failed: " + wait.error,
                  agent_slot_field(slot));
        if (wait.client) co_await wait.client->shutdown();
        slots.emplace_back();
        continue;
      case InitWait::End::kTimedOut:
        LOG_ERROR(kHarnessLogTarget, "agent timed out during init (60s)", agent_slot_field(slot));
        if (wait.client) co_await wait.client->shutdown();
        slots.emplace_back();
        continue;
      case InitWait::End::kAnswered:
        break;
    }
    report_agent_initialized(*wait.client, wait.answer, slot, /*name_line=*/true);
    slots.emplace_back(pool::OwnedAgent(std::move(*wait.client), slot,
                                        normalized_agent_name(wait.answer),
                                        agent_protocol_version(wait.answer),
                                        startup.configured_model));
  }
  std::size_t started = 0;
  for (const auto& slot : slots) started += slot ? 1 : 0;
  if (started == 0) {
    co_return unexpected(
        fmt::format("all {} agents failed to start — cannot continue", wanted));
  }
  if (started < wanted) {
    LOG_WARN(kHarnessLogTarget,
             fmt::format("started {}/{} agents — continuing with reduced pool", started, wanted));
  }
  LOG_INFO(kHarnessLogTarget, fmt::format("agent_pool_ready agents={}", started));
  co_return pool::AgentPool::from_slots(std::move(slots));
}

}  // namespace tavrel
