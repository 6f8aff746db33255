/*
 * Picks where each examination of the branches starts, and runs the wait loop: every enabled entry
 * is polled once from that start, the first that fires settles the wait, entries that report an
 * end stay out, and the task parks on cx_ until a source wakes it.
 */
#include "runtime/select.hpp"

#include <random>

namespace tavrel::runtime {

std::size_t Select::first_index() const {
  if (order_ == SelectOrder::kPriority || entries_.size() < 2) return 0;
  thread_local std::minstd_rand rng{std::random_device{}()};
  return std::uniform_int_distribution<std::size_t>(0, entries_.size() - 1)(rng);
}

awaitable<std::size_t> Select::wait() {
  if (fired_ != kNone && entries_[fired_]->holds_item()) {
    throw std::logic_error(
        "select: the item of the branch that fired was not taken before the "
        "next wait");
  }
  fired_ = kNone;
  if (detail::consume_budget()) co_await detail::yield_for_budget();
  for (auto& entry : entries_) entry->enabled = true;
  const std::size_t n = entries_.size();
  for (;;) {
    const std::size_t start = first_index();
    std::size_t enabled = 0;
    for (std::size_t k = 0; k < n; ++k) {
      // With 3 entries and a start of 2, the entries are examined in the order 2, 0, 1.
      const std::size_t i = (start + k) % n;
      auto& entry = *entries_[i];
      if (!entry.enabled) continue;
      switch (entry.poll(cx_)) {
        case PollOutcome::kFired:
          fired_ = i;
          co_return i;
        case PollOutcome::kEnded:
          entry.enabled = false;
          break;
        case PollOutcome::kPending:
          ++enabled;
          break;
      }
    }
    // Every entry has ended, so there is nothing left to wait for.
    if (enabled == 0) co_return kNone;
    co_await cx_.wait();
  }
}

}  // namespace tavrel::runtime
