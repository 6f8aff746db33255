// A mutex around a value that remembers when a holder failed: if an exception leaves the scope
// of a guard (the holder "panicked" while holding the lock), the mutex is marked poisoned.
// Later lockers still get the guard and learn that the data may be half-updated; each decides
// whether to use it (take it over) or to leave it alone.
//
// A plain, non-asynchronous lock: hold it only for in-memory work, never across a co_await.
#pragma once

#include <exception>
#include <mutex>
#include <string_view>
#include <utility>

namespace tavrel::runtime {

// The text of the lock error, as logged by callers that find a poisoned lock.
inline constexpr std::string_view kPoisonedLockText = "poisoned lock: another task failed inside";

template <class T>
class PoisonableMutex {
 public:
  class Guard {
   public:
    Guard(Guard&&) noexcept = default;
    ~Guard() {
      if (lock_.owns_lock() && std::uncaught_exceptions() > exceptions_at_lock_) {
        owner_->poisoned_ = true;
      }
    }
    // The mutex was poisoned before this guard took it.
    bool poisoned() const { return poisoned_at_lock_; }
    T& operator*() { return owner_->value_; }
    T* operator->() { return &owner_->value_; }

   private:
    friend class PoisonableMutex;
    explicit Guard(PoisonableMutex& owner)
        : owner_(&owner),
          lock_(owner.mutex_),
          exceptions_at_lock_(std::uncaught_exceptions()),
          poisoned_at_lock_(owner.poisoned_) {}

    PoisonableMutex* owner_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_at_lock_;
    bool poisoned_at_lock_;
  };

  PoisonableMutex() = default;
  template <class... Args>
  explicit PoisonableMutex(std::in_place_t, Args&&... args) : value_(std::forward<Args>(args)...) {}

  Guard lock() { return Guard(*this); }

  bool is_poisoned() const {
    std::lock_guard lock(mutex_);
    return poisoned_;
  }
  void clear_poison() {
    std::lock_guard lock(mutex_);
    poisoned_ = false;
  }

 private:
  mutable std::mutex mutex_;
  bool poisoned_ = false;  // guarded by mutex_
  T value_;
};

}  // namespace tavrel::runtime
