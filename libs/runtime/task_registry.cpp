/*
 * Keeps a weak reference to each live task's control, keyed by id: `launch` adds each task and its
 * end removes it. `abort_all_and_wait` sets `closing_`, so later adds abort at once, then aborts
 * every live task and waits for `remove` to signal an empty map. `shutdown` releases each
 * remaining strand.
 */
#include "runtime/task_registry.hpp"

#include <vector>

namespace tavrel::runtime::detail {

boost::asio::execution_context::id TaskRegistry::id;

TaskRegistry::TaskRegistry(boost::asio::execution_context& context)
    : boost::asio::execution_context::service(context) {}

void TaskRegistry::add(const std::shared_ptr<TaskControl>& control) {
  bool closing = false;
  {
    std::lock_guard lock(mutex_);
    tasks_.emplace(control->id(), control);
    closing = closing_;
  }
  // The abort is requested after the lock is dropped, so its post never runs under the registry's
  // mutex.
  if (closing) control->abort();
}

void TaskRegistry::remove(TaskId id) {
  std::lock_guard lock(mutex_);
  tasks_.erase(id);
  if (tasks_.empty()) empty_.notify_all();
}

void TaskRegistry::shutdown() {
  std::vector<std::shared_ptr<TaskControl>> alive;
  {
    std::lock_guard lock(mutex_);
    for (auto& [id, weak] : tasks_) {
      if (auto control = weak.lock()) alive.push_back(std::move(control));
    }
  }
  for (auto& control : alive) control->release_strand();
}

std::size_t TaskRegistry::size() const {
  std::lock_guard lock(mutex_);
  return tasks_.size();
}

bool TaskRegistry::abort_all_and_wait(std::chrono::milliseconds grace) {
  std::vector<std::shared_ptr<TaskControl>> alive;
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
    for (auto& [id, weak] : tasks_) {
      if (auto control = weak.lock()) alive.push_back(std::move(control));
    }
  }
  for (auto& control : alive) control->abort();
  // Dropped before waiting, so the registry keeps no control alive while the tasks end.
  alive.clear();
  std::unique_lock lock(mutex_);
  return empty_.wait_for(lock, grace, [this] { return tasks_.empty(); });
}

}  // namespace tavrel::runtime::detail
