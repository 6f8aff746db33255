// How a one-shot subcommand ends on an interrupt (Ctrl-C), a termination request or a hang-up.
//
// The adapter runs in a process group of its own, so the terminal's signals never reach it: left
// alone it would outlive the subcommand and keep holding the terminal. `run_interruptible` runs
// the subcommand's body as a task while it watches SIGINT, SIGTERM and SIGHUP. On one of them it
// stops the body, shuts the adapter down (its group killed, or the adapter alone with
// `--inherit-process-group`, then its exit awaited within the client's exit wait) and returns
// 128 + the signal's number as the process status. The body keeps its adapter in the slot it is
// given, so that the adapter can be reached whatever the body was waiting for.
#pragma once

#include <chrono>
#include <optional>

#include "acp/client.hpp"
#include "runtime/runtime.hpp"
#include "subcommands/subcommands.hpp"

namespace tavrel {

// Where a subcommand keeps its adapter; it outlives the body's task.
using AgentSlot = std::optional<acp::AcpClient>;

// Runs `body` (which keeps its adapter in `*slot`) to its end, or until a signal ends it as above.
// An exception escaping the body is rethrown here. `exit_wait` bounds the wait for the stopped
// body.
runtime::awaitable<int> run_interruptible(AgentSlot* slot, runtime::awaitable<int> body,
                                          std::chrono::nanoseconds exit_wait);

// A subcommand's body, given its arguments, its options and the slot for its adapter.
template <class Args>
using SubcommandBody = runtime::awaitable<int> (*)(Args, SubcommandOptions, AgentSlot*);

// Runs `body` with a slot of its own under `run_interruptible`, within the client's exit wait.
template <class Args>
runtime::awaitable<int> run_body_interruptible(SubcommandBody<Args> body, Args args,
                                               SubcommandOptions options) {
  AgentSlot slot;
  const auto exit_wait = options.client.exit_wait;
  // Named first: g++ 12 mishandles a temporary sharing a full expression with a co_await.
  auto task = body(std::move(args), options, &slot);
  co_return co_await run_interruptible(&slot, std::move(task), exit_wait);
}

}  // namespace tavrel
