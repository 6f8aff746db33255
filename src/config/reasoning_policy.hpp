// The reasoning settings of the configured agent: a default effort and per-task overrides, both
// in the selected adapter's own option values. Built by `Config::from_args`, read by the agent
// client. Plain value.
#pragma once

#include <optional>
#include <string>

#include "core/agent_reasoning.hpp"

namespace tavrel::reasoning {

struct ReasoningPolicy {
  // Applied when no task override applies.
  std::optional<std::string> default_effort;
  core::TaskReasoningPolicy by_task;

  friend bool operator==(const ReasoningPolicy&, const ReasoningPolicy&) = default;
};

}  // namespace tavrel::reasoning
