// How a task ended: finished with its value, failed (an exception escaped it: the task's
// "panic"), or aborted (it was asked to stop and ended by operation_aborted).
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>

namespace tavrel::runtime {

using TaskId = std::uint64_t;

enum class TaskEndKind { kFinished, kFailed, kAborted };

template <class T>
struct TaskOutcome {
  using value_type = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

  TaskEndKind kind = TaskEndKind::kFinished;
  std::optional<value_type> value;  // set when finished
  std::string failure;              // the escaped exception's text when failed
  std::exception_ptr exception;     // the escaped exception itself when failed

  bool finished() const { return kind == TaskEndKind::kFinished; }
  bool failed() const { return kind == TaskEndKind::kFailed; }
  bool aborted() const { return kind == TaskEndKind::kAborted; }
};

// One task's end as a task set reports it.
template <class T>
struct TaskEnd {
  TaskId id = 0;
  TaskOutcome<T> outcome;
};

}  // namespace tavrel::runtime
