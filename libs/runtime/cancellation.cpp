/*
 * Implements the token's shared state: a mutex-guarded flag, a waiter list and weak links to child
 * states. `cancel` walks the tree of states with a work list, setting each flag once, waking its
 * waiters and detaching its children before visiting them. `child_token` registers new children
 * under the parent's lock, and `poll` either reports cancellation or registers the caller to be
 * woken.
 */
#include "runtime/cancellation.hpp"

#include <mutex>
#include <vector>

namespace tavrel::runtime {

struct CancellationToken::State {
  std::mutex mutex;
  bool cancelled = false;
  WaitList waiters;
  std::vector<std::weak_ptr<State>> children;  // pruned of gone children as new ones arrive
};

CancellationToken::CancellationToken() : state_(std::make_shared<State>()) {}

void CancellationToken::cancel() const {
  // Walked with an explicit stack: a long chain of children must not deepen the call stack.
  std::vector<std::shared_ptr<State>> pending{state_};
  while (!pending.empty()) {
    auto state = std::move(pending.back());
    pending.pop_back();
    std::vector<std::weak_ptr<State>> children;
    {
      // Declared before the lock, so it outlives the lock.
      Wakeups wake;
      std::lock_guard lock(state->mutex);
      if (state->cancelled) continue;  // its children were cancelled with it
      state->cancelled = true;
      state->waiters.take_into(wake);
      // Empties the parent's list, so children are visited after its mutex is released; expired
      // children are skipped below.
      children.swap(state->children);
    }
    for (auto& weak : children) {
      if (auto child = weak.lock()) pending.push_back(std::move(child));
    }
  }
}

bool CancellationToken::is_cancelled() const {
  std::lock_guard lock(state_->mutex);
  return state_->cancelled;
}

CancellationToken CancellationToken::child_token() const {
  auto child = std::make_shared<State>();
  std::lock_guard lock(state_->mutex);
  // Checked under the parent's lock, so a concurrent cancel either finds the child in the list or
  // the child starts cancelled.
  if (state_->cancelled) {
    child->cancelled = true;
  } else {
    std::erase_if(state_->children, [](const std::weak_ptr<State>& w) { return w.expired(); });
    state_->children.push_back(child);
  }
  return CancellationToken(std::move(child));
}

std::optional<std::monostate> CancellationToken::poll(PollContext& cx) {
  std::lock_guard lock(state_->mutex);
  if (state_->cancelled) return std::monostate{};
  // Registered under the same lock as the check, so a cancel in between cannot go unnoticed.
  state_->waiters.add(cx);
  return std::nullopt;
}

}  // namespace tavrel::runtime
