// Shared helpers of the runtime kit tests: a small runtime per test and a coroutine assertion.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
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

inline Runtime::Options small_runtime() {
  Runtime::Options options;
  options.worker_threads = 4;
  options.blocking_threads = 4;
  return options;
}

// Keeps the calling thread busy (work that does not wait), as a task under load does.
inline void busy_for(std::chrono::microseconds d) {
  const auto until = std::chrono::steady_clock::now() + d;
  while (std::chrono::steady_clock::now() < until) {
  }
}

}  // namespace tavrel::runtime::test
