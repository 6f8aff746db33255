// The project-context scope the broker reports for a conversation: which workspace and project
// it is grounded in, with what access. A plain value (copied field by field, compared field by
// field). Its compact JSON text is hashed by callers, so the writer's key order and escaping are
// fixed. Pure: no I/O, no state, no logging.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/expected.hpp"
#include "keelbrook_protocol/json_error.hpp"

namespace tavrel::keelbrook {

enum class ContextAccess { ReadOnly, ReadWrite };

// "read_only" / "read_write".
std::string_view context_access_name(ContextAccess access);

struct ContextScope {
  std::string workspace_id;
  std::string workspace_name;
  std::string project_id;
  std::string project_name;
  ContextAccess access = ContextAccess::ReadOnly;
  std::string source;
  std::optional<std::string> source_id;  // absent differs from empty text
  std::string collaboration_session;
  std::string knowledge_revision;
  std::string pack_revision;
  std::string focus_digest;

  friend bool operator==(const ContextScope&, const ContextScope&) = default;
};

// Compact JSON text, keys in declaration order, every key present (`source_id` null when
// absent), strings escaped minimally with non-ASCII characters written as UTF-8.
std::string write_context_scope(const ContextScope& scope);

// Reads a scope from JSON text: an object (unknown members skipped, a member given twice refused,
// the three revision/digest texts empty when absent) or an array of the values in order.
expected<ContextScope, JsonReadError> read_context_scope(std::string_view text);
// The same from an already parsed value (for a scope nested in a larger record).
expected<ContextScope, JsonReadError> read_context_scope_value(const nlohmann::json& value);

}  // namespace tavrel::keelbrook
