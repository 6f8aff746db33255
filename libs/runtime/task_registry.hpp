// The tasks alive on one io_context, kept so that a runtime being shut down can abort them and
// give them a moment to end before their frames are destroyed. Once the shutdown has begun, a
// task that registers (spawned by a task on its way out) is aborted at once. Internal to the
// kit.
#pragma once

#include <boost/asio/execution_context.hpp>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "runtime/task_control.hpp"

namespace tavrel::runtime::detail {

class TaskRegistry : public boost::asio::execution_context::service {
 public:
  using key_type = TaskRegistry;
  static boost::asio::execution_context::id id;

  explicit TaskRegistry(boost::asio::execution_context& context);

  void add(const std::shared_ptr<TaskControl>& control);
  void remove(TaskId id);
  std::size_t size() const;
  // Aborts every registered task, and every task registered from now on, and waits up to
  // `grace` for all of them to end. Returns true when none is left.
  bool abort_all_and_wait(std::chrono::milliseconds grace);

 private:
  // The io_context is going: tasks still registered let go of their strands now, while the
  // strand service still exists, so that their handles can outlive the runtime.
  void shutdown() override;

  mutable std::mutex mutex_;
  std::condition_variable empty_;
  std::unordered_map<TaskId, std::weak_ptr<TaskControl>> tasks_;
  bool closing_ = false;
};

}  // namespace tavrel::runtime::detail
