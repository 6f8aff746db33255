// Background replacement of a slot's agent: the result record a respawn task hands back over
// the bounded respawn channel, the guard that makes every respawn task hand back exactly one
// result, and the start of a respawn task as the slot's circuit breaker allows it.
//
// The main loop owns the circuits, the respawn channel's receiver and the set of respawn tasks;
// a respawn task shares nothing with it but a clone of the channel's sender, and never waits on
// the channel (a full or closed channel drops the result, killing any agent in it).
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

#include "acp/client.hpp"
#include "base/expected.hpp"
#include "harness/slots/agent_start.hpp"
#include "harness/slots/slot_circuit.hpp"
#include "pool/agents/records.hpp"
#include "runtime/channel.hpp"
#include "runtime/task.hpp"

namespace tavrel {

// The failure a guard hands over for a task that ended without a result.
inline constexpr std::string_view kRespawnTaskLost = "respawn task panicked or was cancelled";

struct RespawnResult {
  std::size_t slot = 0;
  expected<StartedAgent, std::string> outcome;
};

using RespawnSender = runtime::Sender<RespawnResult>;
using RespawnReceiver = runtime::Receiver<RespawnResult>;
using RespawnTasks = runtime::TaskSet<void>;

// Owned by one respawn task from its creation. `send` hands the result over without waiting;
// a guard that goes without having sent (the task failed, was aborted, or the channel refused
// the result) logs an error and offers the failure `kRespawnTaskLost` for its slot once.
class RespawnGuard {
 public:
  RespawnGuard(RespawnSender sender, std::size_t slot) : sender_(std::move(sender)), slot_(slot) {}
  RespawnGuard(RespawnGuard&& other) noexcept
      : sender_(std::move(other.sender_)), slot_(other.slot_), sent_(other.sent_) {
    other.sender_.reset();
  }
  RespawnGuard& operator=(RespawnGuard&&) = delete;
  RespawnGuard(const RespawnGuard&) = delete;
  ~RespawnGuard();

  void send(expected<StartedAgent, std::string> outcome);
  bool sent() const { return sent_; }

 private:
  std::optional<RespawnSender> sender_;
  std::size_t slot_;
  bool sent_ = false;
};

// The respawn task's body: shuts the lost agent down when there is one, waits `delay`, starts
// a new agent for the slot and hands the result over through the guard.
runtime::awaitable<void> respawn_agent(RespawnGuard guard, std::optional<acp::AcpClient> lost,
                                       std::chrono::nanoseconds delay, PoolStartup launch,
                                       std::size_t slot);

// Starts a respawn task into `tasks` with a fresh guard; sets the slot's respawn-pending flag.
void start_respawn_task(runtime::Executor ex, RespawnTasks& tasks, const RespawnSender& sender,
                        SlotCircuit& circuit, std::optional<acp::AcpClient> lost,
                        std::chrono::nanoseconds delay, const PoolStartup& launch,
                        std::size_t slot);

// The agent of `lost.slot` was lost: asks the circuit (`record_crash` at `now`, jitter from `wall`) and
// starts the replacement ("respawn backoff" with its delay, or "circuit half-open — probe
// respawn"), or drops and kills the lost agent ("circuit open — not respawning") and answers
// false.
bool spawn_respawn_task(runtime::Executor ex, pool::OwnedAgent lost, const PoolStartup& launch, SlotCircuit& circuit,
                        const RespawnSender& sender, RespawnTasks& tasks,
                        SlotCircuit::Instant now = runtime::Clock::now(),
                        SlotCircuit::WallTime wall = std::chrono::system_clock::now());

}  // namespace tavrel
