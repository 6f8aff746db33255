// Cancellation tokens: an orderly "please stop" that a task notices at a point of its choosing,
// as opposed to `abort`, which stops a task at its next wait.
//
// A token is a shared handle: copies address the same state, any thread may cancel it, and
// cancelling is permanent and idempotent. `child_token()` gives a token that is cancelled
// together with its parent (and its parent's parent...) but whose own cancellation reaches only
// its own children: the harness hands each component a child of its shutdown token and can stop
// one component alone. A child made from a cancelled token is born cancelled.
//
// The token is a pollable source (poll.hpp): it is ready once cancelled and stays ready, so it
// can sit in every Select of a task's loop; `cancelled()` waits for it. Nothing here blocks or
// throws; cancelling only sets a flag and wakes waiters (never inline: waiters resume on their
// own strands).
#pragma once

#include <memory>
#include <optional>
#include <variant>

#include "runtime/poll.hpp"

namespace tavrel::runtime {

class CancellationToken {
 public:
  // A fresh token, not cancelled, with no parent.
  CancellationToken();

  // Cancels this token and, transitively, every child made from it.
  void cancel() const;
  bool is_cancelled() const;
  // A token cancelled with this one (at once if this one already is); cancelling it leaves this
  // one alone.
  CancellationToken child_token() const;

  // Waits until the token is cancelled (returns at once when it already is).
  awaitable<std::monostate> cancelled() { return next(*this); }
  std::optional<std::monostate> poll(PollContext& cx);

  struct State;

 private:
  explicit CancellationToken(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace tavrel::runtime
