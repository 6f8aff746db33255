// Waiting on many sources at once.
//
// A `Select` is built for a wait (or a loop of waits): each `add` registers a pollable source
// (poll.hpp) and returns a typed `Branch` naming it; `wait()` suspends until one source yields
// an item and returns that branch's index; `take(branch)` then moves the item out.
//
//     Select select(SelectOrder::kPriority);
//     auto results = select.add_values(result_rx);           // Result; left out once closed
//     auto ticks = select.add_if(typing_on, typing_interval); // Clock::time_point
//     auto stop = select.add(shutdown_rx);                    // expected<void, Closed>
//     std::size_t fired = co_await select.wait();
//     if (fired == results) { auto r = select.take(results); ... }
//
// No item is ever lost: sources are only polled (poll.hpp), and a source's item is taken only
// when the wait settles on that source. A wait that is cancelled, or that settles on another
// source, leaves every other item where it was.
//
// Every item a wait hands out must be taken (`take` or `try_take`) before the next `wait()` on
// the same Select: a wait that finds the previous item still there throws std::logic_error and
// leaves the item in place, rather than drop it. Items of type std::monostate (a deadline, a
// notification) carry nothing and need no take.
//
// Order: with `kPriority` the sources are examined in the order they were added, always from
// the first, so the lowest ready branch wins; with `kRandom` each examination starts at a
// random branch, so no ready source is favoured.
//
// Branches: `add(source)` fires with every item, end-of-stream included. `add_values(source)`
// fires only with values: when the source reports its end (a closed, drained channel; a gone
// one-shot or watch sender) the branch is left out for the rest of this wait, and its item type
// is the bare value (`T` for a channel of `T`). An end is a state, not an item, so nothing is
// consumed by leaving the branch out. `add_if(false, ...)`, `add_values_if(false, ...)` and
// `add(nullptr)` give an absent branch that never fires. When every branch has been left out,
// `wait()` returns `Select::kNone`.
//
// A Select and its sources belong to the waiting task; the sources must outlive the Select's
// waits. Like `next`, `wait` draws on the task's cooperative budget (poll.hpp).
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <variant>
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
    entries_.push_back(std::make_unique<Entry<S>>(&source));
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

  template <Pollable S>
  requires HasStreamEnd<poll_item_t<S>> Branch<typename StreamEnd<poll_item_t<S>>::value_type>
  add_values(S& source) {
    entries_.push_back(std::make_unique<ValueEntry<S>>(&source));
    return Branch<typename StreamEnd<poll_item_t<S>>::value_type>(entries_.size() - 1);
  }
  template <Pollable S>
  requires HasStreamEnd<poll_item_t<S>> Branch<typename StreamEnd<poll_item_t<S>>::value_type>
  add_values_if(bool take_part, S& source) {
    if (!take_part) return {};
    return add_values(source);
  }

  // The index of the branch that fired, or kNone when every branch was left out. Throws
  // std::logic_error when the item of the previous wait was not taken.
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
  enum class PollOutcome { kPending, kFired, kEnded };

  struct EntryBase {
    virtual ~EntryBase() = default;
    virtual PollOutcome poll(PollContext& cx) = 0;
    // Whether an item handed out by the last wait is still waiting to be taken.
    virtual bool holds_item() const = 0;
    bool enabled = true;
  };
  template <class Item>
  struct TypedEntry : EntryBase {
    std::optional<Item> item;
    bool holds_item() const override {
      if constexpr (std::is_same_v<Item, std::monostate>) {
        return false;
      } else {
        return item.has_value();
      }
    }
  };
  template <class S>
  struct Entry final : TypedEntry<poll_item_t<S>> {
    explicit Entry(S* s) : source(s) {}
    PollOutcome poll(PollContext& cx) override {
      auto got = source->poll(cx);
      if (!got) return PollOutcome::kPending;
      this->item = std::move(got);
      return PollOutcome::kFired;
    }
    S* source;
  };
  template <class S>
  struct ValueEntry final : TypedEntry<typename StreamEnd<poll_item_t<S>>::value_type> {
    using End = StreamEnd<poll_item_t<S>>;
    explicit ValueEntry(S* s) : source(s) {}
    PollOutcome poll(PollContext& cx) override {
      auto got = source->poll(cx);
      if (!got) return PollOutcome::kPending;
      if (End::is_end(*got)) return PollOutcome::kEnded;
      this->item.emplace(End::value(std::move(*got)));
      return PollOutcome::kFired;
    }
    S* source;
  };

  std::size_t first_index() const;

  SelectOrder order_;
  std::vector<std::unique_ptr<EntryBase>> entries_;
  std::size_t fired_ = kNone;
  PollContext cx_;
};

}  // namespace tavrel::runtime
