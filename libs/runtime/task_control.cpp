#include "runtime/task_control.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/system/system_error.hpp>

#include "runtime/task_registry.hpp"

#include <utility>

namespace tavrel::runtime::detail {

namespace asio = boost::asio;

namespace {
std::atomic<TaskId> next_task_id{1};
}  // namespace

TaskControl::TaskControl(Executor strand)
    : id_(next_task_id.fetch_add(1)), strand_(std::move(strand)) {}

Executor TaskControl::strand() const {
  std::lock_guard lock(strand_mutex_);
  return strand_;
}

void TaskControl::release_strand() {
  Executor released;
  {
    std::lock_guard lock(strand_mutex_);
    released = std::exchange(strand_, Executor());
  }
}

void TaskControl::abort() {
  if (abort_requested_.exchange(true)) return;
  // The signal and the slot it feeds belong to the task's strand; a task that has ended, or
  // whose runtime is gone, has none left to abort.
  const Executor strand = this->strand();
  if (!strand) return;
  asio::post(strand, [self = shared_from_this()] { self->deliver_abort(); });
}

void TaskControl::mark_started() {
  started_ = true;
  // An abort requested while co_spawn ran the body up to its first wait: deliver it now.
  if (abort_requested()) deliver_abort();
}

void TaskControl::deliver_abort() {
  if (!started_ || delivered_ || ended()) return;
  delivered_ = true;
  if (auto signal = signal_.lock()) signal->emit(asio::cancellation_type::all);
}

void register_task(const std::shared_ptr<TaskControl>& control) {
  control->registry_ =
      &asio::use_service<TaskRegistry>(asio::query(control->strand(), asio::execution::context));
  control->registry_->add(control);
}

void unregister_task(const TaskControl& control) { control.registry_->remove(control.id()); }

std::pair<bool, std::string> describe_exception(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& error) {
    return {error.code() == asio::error::operation_aborted, error.what()};
  } catch (const std::exception& error) {
    return {false, error.what()};
  } catch (...) {
    return {false, "unknown exception"};
  }
}

}  // namespace tavrel::runtime::detail
