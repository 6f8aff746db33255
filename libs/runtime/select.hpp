// Waiting on many sources at once.
//
// A `Select` is built for one wait: each `add` registers a pollable source (poll.hpp) and
// returns a typed `Branch` naming it; `wait()` suspends until one source yields an item it
// accepts and returns that branch's index; `take(branch)` then moves the item out.
//
//     Select select(SelectOrder::kPriority);
//     auto results = select.add(result_rx);                  // std::optional<Result>
//     auto ticks = select.add_if(typing_on, typing_interval); // Clock::time_point
//     auto stop = select.add(shutdown_rx);                    // expected<void, Closed>
//     std::size_t fired = co_await select.wait();
//     if (fired == results) { auto r = select.take(results); ... }
//
// No item is ever lost: sources are only polled (poll.hpp), and a source's item is taken only
// when the wait settles on that source. A wait that is cancelled, or that settles on another
// source, leaves every other item where it was.
//
// Order: with `kPriority` the sources are examined in the order they were added, always from
// the first, so the lowest ready branch wins; with `kRandom` each examination starts at a
// random branch, so no ready source is favoured.
//
// Patterns: `add(source, accept)` takes a predicate over the item. An item the predicate
// rejects (a channel's end when only values are wanted, a task that ended normally) is consumed
// and that branch is left out for the rest of this wait. `add_if(false, ...)` and `add(nullptr)`
// give an absent branch that never fires. When every branch has been left out, `wait()`
// returns `Select::kNone`.
//
// A Select and its sources belong to the waiting task; the sources must outlive the wait.
// An item not taken before the next `wait()` on the same Select is discarded.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "runtime/poll.hpp"

namespace tavrel::runtime {

enum class SelectOrder { kPriority, kRandom };

template <class Item>
class Branch {
 public:
  static constexpr std::size_t kAbsent = static_cast<std::size_t>(-2);
  Branch() = default;
  explicit Branch(std::size_t index) : index_(index) {}
  std::size_t index() const { return index_; }
  bool absent() const { return index_ == kAbsent; }
  friend bool operator==(std::size_t fired, const Branch& b) { return fired == b.index_; }

 private:
  std::size_t index_ = kAbsent;
};

class Select {
 public:
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);

  explicit Select(SelectOrder order = SelectOrder::kPriority) : order_(order) {}
  Select(const Select&) = delete;
  Select& operator=(const Select&) = delete;

  template <Pollable S>
  Branch<poll_item_t<S>> add(S& source) {
    return add(source, AcceptAll{});
  }
  template <Pollable S, class Accept>
  Branch<poll_item_t<S>> add(S& source, Accept accept) {
    entries_.push_back(std::make_unique<Entry<S, Accept>>(&source, std::move(accept)));
    return Branch<poll_item_t<S>>(entries_.size() - 1);
  }
  template <Pollable S>
  Branch<poll_item_t<S>> add(S* source) {
    if (source == nullptr) return {};
    return add(*source);
  }
  template <Pollable S>
  Branch<poll_item_t<S>> add_if(bool take_part, S& source) {
    if (!take_part) return {};
    return add(source);
  }
  template <Pollable S, class Accept>
  Branch<poll_item_t<S>> add_if(bool take_part, S& source, Accept accept) {
    if (!take_part) return {};
    return add(source, std::move(accept));
  }

  // The index of the branch that fired, or kNone when every branch was left out.
  awaitable<std::size_t> wait();

  std::size_t fired() const { return fired_; }

  // The item of the branch that fired; a broken invariant when `branch` did not fire.
  template <class Item>
  Item take(Branch<Item> branch) {
    auto item = try_take(branch);
    if (!item) throw std::logic_error("select: took an item from a branch that did not fire");
    return std::move(*item);
  }
  // The item when `branch` fired and it was not taken yet.
  template <class Item>
  std::optional<Item> try_take(Branch<Item> branch) {
    if (branch.absent() || branch.index() != fired_) return std::nullopt;
    auto& entry = static_cast<TypedEntry<Item>&>(*entries_[branch.index()]);
    return std::exchange(entry.item, std::nullopt);
  }

 private:
  struct AcceptAll {
    template <class T>
    bool operator()(const T&) const {
      return true;
    }
  };

  enum class PollOutcome { kPending, kFired, kRejected };

  struct EntryBase {
    virtual ~EntryBase() = default;
    virtual PollOutcome poll(PollContext& cx) = 0;
    virtual void discard() = 0;
    bool enabled = true;
  };
  template <class Item>
  struct TypedEntry : EntryBase {
    std::optional<Item> item;
    void discard() override { item.reset(); }
  };
  template <class S, class Accept>
  struct Entry final : TypedEntry<poll_item_t<S>> {
    Entry(S* s, Accept a) : source(s), accept(std::move(a)) {}
    PollOutcome poll(PollContext& cx) override {
      auto got = source->poll(cx);
      if (!got) return PollOutcome::kPending;
      if (!accept(std::as_const(*got))) return PollOutcome::kRejected;
      this->item = std::move(got);
      return PollOutcome::kFired;
    }
    S* source;
    Accept accept;
  };

  std::size_t first_index() const;

  SelectOrder order_;
  std::vector<std::unique_ptr<EntryBase>> entries_;
  std::size_t fired_ = kNone;
  PollContext cx_;
};

}  // namespace tavrel::runtime
