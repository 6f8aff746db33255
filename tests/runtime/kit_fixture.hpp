// Shared helpers of the runtime kit tests: a small runtime per test and a way to run lambdas as
// tasks without their captures dangling.
#pragma once

#include <gtest/gtest.h>

#include <stdexcept>
#include <utility>

#include "runtime/runtime.hpp"

// ASSERT_* cannot be used inside a coroutine (it expands to `return`): this records the failure
// and ends the coroutine by throwing, which `block_on` passes on to the test.
#define CO_ASSERT(cond)                                     \
  do {                                                      \
    if (!(cond)) {                                          \
      ADD_FAILURE() << "assertion failed: " #cond;          \
      throw std::runtime_error("assertion failed: " #cond); \
    }                                                       \
  } while (0)

namespace tavrel::runtime::test {

// Runs a lambda coroutine with the lambda object kept alive in the coroutine frame, so its
// captures live as long as the task.
template <class F>
auto owned(F f) -> decltype(f()) {
  co_return co_await f();
}

inline Runtime::Options small_runtime() {
  Runtime::Options options;
  options.worker_threads = 4;
  options.blocking_threads = 4;
  return options;
}

}  // namespace tavrel::runtime::test
