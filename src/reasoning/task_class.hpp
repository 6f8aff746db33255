// Task classes of a turn and the reasoning effort the operator's policy names for them.
//
// Every batch a turn answers is sorted into one of six task types (plan, coding, debugging,
// review, research, chat) by a small keyword classifier over the message text: fenced code and
// quoted lines are not read, only the first 4096 bytes count, and fixed rules tested in a fixed
// order decide. The policy (`ReasoningPolicy`, built by the configuration) then names an effort
// for the task type, or leaves it to the policy's default.
//
// Pure functions over values; they never fail, log or throw.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "config/reasoning_policy.hpp"
#include "core/agent_reasoning.hpp"
#include "queue/batch.hpp"

namespace tavrel::reasoning {

using core::ReasoningTaskType;

// How much of a message the classifier reads, in bytes.
inline constexpr std::size_t kClassifiedTextBytes = 4096;

// The task type of one message text; chat when no rule holds (an empty text included).
ReasoningTaskType classify_task(std::string_view text);

// The task type of a batch: its newest event with a non-blank text is classified. A bare request
// to go on ("continue", "keep going", ...) that steers interrupted work keeps the task type of
// that work. Chat for a batch without text.
ReasoningTaskType task_for_batch(const queue::FlushBatch& batch);

// The policy's effort for the task type (no fallback to the default).
const std::optional<std::string>& task_override(const ReasoningPolicy& policy,
                                                ReasoningTaskType task);

}  // namespace tavrel::reasoning
