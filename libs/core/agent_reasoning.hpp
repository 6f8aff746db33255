// Per-task reasoning effort: the six kinds of work a turn can be, and the operator's setting that
// names an agent effort for some of them.
//
// `TaskReasoningPolicy::parse` reads the setting from JSON text under a size limit and returns
// either the policy or one of four fixed sentences; it logs nothing and never returns a partial
// policy. Effort names are opaque to this unit: they are the agent adapter's own option values.
#pragma once

#include <cstddef>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/expected.hpp"

namespace tavrel::core::agent_reasoning {

enum class ReasoningTaskType { Plan, Coding, Debugging, Review, Research, Chat };

// The wire name: "plan", "coding", "debugging", "review", "research", "chat".
std::string_view task_type_name(ReasoningTaskType type);
// JSON form: the wire name as a string.
void to_json(nlohmann::json& out, ReasoningTaskType type);

struct TaskReasoningPolicy {
  static constexpr std::size_t kMaxSettingBytes = 2048;
  static constexpr std::size_t kMaxEffortNameBytes = 128;

  std::optional<std::string> plan;
  std::optional<std::string> coding;
  std::optional<std::string> debugging;
  std::optional<std::string> review;
  std::optional<std::string> research;
  std::optional<std::string> chat;

  // Reads the setting text as given (not trimmed). The error is one of the fixed sentences.
  static expected<TaskReasoningPolicy, std::string> parse(std::string_view text);

  friend bool operator==(const TaskReasoningPolicy&, const TaskReasoningPolicy&) = default;
};

}  // namespace tavrel::core::agent_reasoning

namespace tavrel::core {
using agent_reasoning::ReasoningTaskType;
using agent_reasoning::TaskReasoningPolicy;
}  // namespace tavrel::core
