/*
 * Reads the operator's per-task reasoning setting from JSON into a TaskReasoningPolicy, and gives
 * each task type its name. parse checks size, then shape, then each member, then each effort name.
 * It stops at the first failure and returns one fixed sentence.
 */
#include "core/agent_reasoning.hpp"

#include <array>
#include <nlohmann/json.hpp>
#include <utility>

#include "base/json.hpp"
#include "base/utf8.hpp"

namespace tavrel::core::agent_reasoning {
namespace {

constexpr std::string_view kTooLarge = "Task reasoning settings exceed the supported size.";
constexpr std::string_view kNotObject = "Task reasoning settings must be a JSON object.";
constexpr std::string_view kUnreadable =
    "Task reasoning settings must be a JSON object with supported task types and effort names.";
constexpr std::string_view kBadName =
    "Task reasoning effort names must contain 1\u2013128 letters, numbers, underscores or "
    "hyphens.";

using Field = std::optional<std::string> TaskReasoningPolicy::*;

struct NamedField {
  std::string_view key;
  Field field;
};

// The order must follow ReasoningTaskType, since task_type_name indexes this array by the enum's
// value.
constexpr std::array<NamedField, 6> kFields{{
    {"plan", &TaskReasoningPolicy::plan},
    {"coding", &TaskReasoningPolicy::coding},
    {"debugging", &TaskReasoningPolicy::debugging},
    {"review", &TaskReasoningPolicy::review},
    {"research", &TaskReasoningPolicy::research},
    {"chat", &TaskReasoningPolicy::chat},
}};

// Only ASCII letters, digits, underscore and hyphen, 1 to 128 bytes; any byte of a multi-byte
// character fails.
bool is_effort_name(std::string_view name) {
  if (name.empty() || name.size() > TaskReasoningPolicy::kMaxEffortNameBytes) return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

std::string_view task_type_name(ReasoningTaskType type) {
  return kFields[static_cast<std::size_t>(type)].key;
}

void to_json(nlohmann::json& out, ReasoningTaskType type) { out = task_type_name(type); }

expected<TaskReasoningPolicy, std::string> TaskReasoningPolicy::parse(std::string_view text) {
  // The limit applies to the raw bytes, surrounding whitespace included.
  if (text.size() > kMaxSettingBytes) return unexpected(std::string(kTooLarge));

  const std::string_view rest = base::trim_unicode_whitespace(text);
  // A non-object gets the plainer kNotObject message. The trim only serves this check; the
  // untrimmed text is what gets parsed.
  if (rest.empty() || rest.front() != '{') return unexpected(std::string(kNotObject));

  auto value = base::parse_json_strict(text);
  if (!value || !value->is_object()) return unexpected(std::string(kUnreadable));

  TaskReasoningPolicy policy;
  for (const auto& [key, member] : value->items()) {
    const NamedField* target = nullptr;
    for (const auto& named : kFields) {
      if (named.key == key) target = &named;
    }
    if (target == nullptr) return unexpected(std::string(kUnreadable));
    // A null member leaves that task unset, the same as leaving the key out.
    if (member.is_null()) continue;
    if (!member.is_string()) return unexpected(std::string(kUnreadable));
    policy.*(target->field) = member.get<std::string>();
  }

  // Names are checked only after every member has the right shape, so {"plan":"!!","coding":5}
  // reports kUnreadable, not kBadName.
  for (const auto& named : kFields) {
    const auto& effort = policy.*(named.field);
    if (effort && !is_effort_name(*effort)) return unexpected(std::string(kBadName));
  }
  return policy;
}

}  // namespace tavrel::core::agent_reasoning
