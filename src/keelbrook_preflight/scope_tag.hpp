// The scope tag of a saved conversation: a digest of the project-context scope a session runs
// in, which changes when the scope's focus changes but not when only the task within the same
// focus changes. Pure.
#pragma once

#include <optional>
#include <string>

#include "keelbrook_protocol/scope.hpp"

namespace tavrel::keelbrook_preflight {

// Lower-case hex SHA-256 of the scope's JSON text, after dropping a leading per-task part
// ("task:" + 64 hex digits + "|focus:") from the focus digest; none when the scope cannot be
// written.
std::optional<std::string> conversation_scope_tag(const keelbrook::ContextScope& scope);

}  // namespace tavrel::keelbrook_preflight
