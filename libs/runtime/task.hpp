// Tasks: the whole task layer of the kit in one include.
//
//   task_outcome.hpp  how a task ended (TaskOutcome, TaskEnd)
//   join_handle.hpp   spawn, owned, AbortHandle, JoinHandle
//   task_set.hpp      TaskSet
//   cleanup.hpp       shielded, with_cleanup
#pragma once

#include "runtime/cleanup.hpp"
#include "runtime/join_handle.hpp"
#include "runtime/task_outcome.hpp"
#include "runtime/task_set.hpp"
