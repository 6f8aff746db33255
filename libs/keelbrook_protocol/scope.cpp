/*
 * Converts a ContextScope to and from JSON. The writer builds an insertion-ordered object whose
 * keys follow the same order as kScopeFields, writing `source_id` as null when it is absent. The
 * reader accepts either an object keyed by those names or an array holding the values by position.
 * A shared `field` lookup hides that difference, so every field is read through one index. Fields
 * are read in index order, and the first error stops all later reads and is the one returned.
 */
#include "keelbrook_protocol/scope.hpp"

#include <fmt/format.h>

#include "base/json.hpp"
#include "keelbrook_protocol/record_reader.hpp"

namespace tavrel::keelbrook {

namespace {

const detail::Names kAccessNames = {"read_only", "read_write"};
// Index i of this list names field i in both input forms. `field` and the missing-field messages
// depend on this order, which is the same as the writer's key order.
const detail::Names kScopeFields = {"workspace_id",
                                    "workspace_name",
                                    "project_id",
                                    "project_name",
                                    "access",
                                    "source",
                                    "source_id",
                                    "collaboration_session",
                                    "knowledge_revision",
                                    "pack_revision",
                                    "focus_digest"};
// The array form needs at least the first eight positions, indices 0 to 7, up to
// `collaboration_session`. Positions 8 to 10 may be left off. An array of nine values fills
// `knowledge_revision` and leaves `pack_revision` and `focus_digest` empty.
constexpr std::size_t kRequiredScopeFields = 8;

expected<ContextAccess, JsonReadError> access_from_name(const std::string& name) {
  if (name == "read_only") return ContextAccess::ReadOnly;
  if (name == "read_write") return ContextAccess::ReadWrite;
  return unexpected(JsonReadError{fmt::format("unknown variant `{}`, expected {}", name,
                                              detail::describe_choices(kAccessNames))});
}

// The plain string form, or the one-member object form whose value is null.
expected<ContextAccess, JsonReadError> read_access(const nlohmann::json& value) {
  // A string must match a name exactly. "READ_ONLY" fails with "unknown variant `READ_ONLY`,
  // expected `read_only` or `read_write`".
  if (value.is_string()) return access_from_name(value.get_ref<const std::string&>());
  if (value.is_object()) {
    // Only {"read_only": null} or {"read_write": null} pass. An empty object or one with two
    // members fails here, before any key is read.
    if (value.size() != 1) {
      return unexpected(JsonReadError{"invalid value: map, expected map with a single key"});
    }
    auto it = value.begin();
    auto access = access_from_name(it.key());
    if (!access) return access;
    if (!it.value().is_null()) return unexpected(detail::invalid_type(it.value(), "unit variant"));
    return access;
  }
  return unexpected(detail::invalid_type(value, "variant identifier"));
}

}  // namespace

std::string_view context_access_name(ContextAccess access) {
  // Any value other than ReadOnly gives "read_write".
  return access == ContextAccess::ReadOnly ? "read_only" : "read_write";
}

std::string write_context_scope(const ContextScope& scope) {
  nlohmann::ordered_json out;
  out["workspace_id"] = scope.workspace_id;
  out["workspace_name"] = scope.workspace_name;
  out["project_id"] = scope.project_id;
  out["project_name"] = scope.project_name;
  out["access"] = context_access_name(scope.access);
  out["source"] = scope.source;
  // An absent id is written as an explicit null rather than left out, so the key set stays the
  // same for every scope.
  out["source_id"] =
      scope.source_id ? nlohmann::ordered_json(*scope.source_id) : nlohmann::ordered_json(nullptr);
  out["collaboration_session"] = scope.collaboration_session;
  out["knowledge_revision"] = scope.knowledge_revision;
  out["pack_revision"] = scope.pack_revision;
  out["focus_digest"] = scope.focus_digest;
  return base::dump_compact(out);
}

expected<ContextScope, JsonReadError> read_context_scope_value(const nlohmann::json& value) {
  if (!value.is_object() && !value.is_array()) {
    return unexpected(detail::invalid_type(value, "struct ContextScope"));
  }
  if (value.is_array() &&
      (value.size() < kRequiredScopeFields || value.size() > kScopeFields.size())) {
    return unexpected(detail::invalid_length(
        value.size(), fmt::format("struct ContextScope with {} elements", kScopeFields.size())));
  }
  // The i-th field's value, or nullptr when absent (an unknown object member is never looked at).
  auto field = [&](std::size_t i) -> const nlohmann::json* {
    if (value.is_array()) return i < value.size() ? &value[i] : nullptr;
    return base::json_member(value, *(kScopeFields.begin() + i));
  };

  ContextScope scope;
  std::optional<JsonReadError> error;
  auto text = [&](std::size_t i, std::string& out, bool required) {
    // Once an earlier field has failed, this does nothing, so only the first failure is reported.
    if (error) return;
    const nlohmann::json* v = field(i);
    if (v == nullptr) {
      if (required) error = detail::missing_field(*(kScopeFields.begin() + i));
      return;  // optional: stays empty
    }
    auto s = detail::read_string(*v);
    if (!s) {
      error = std::move(s).error();
      return;
    }
    out = std::move(*s);
  };
  text(0, scope.workspace_id, true);
  text(1, scope.workspace_name, true);
  text(2, scope.project_id, true);
  text(3, scope.project_name, true);
  // `access` is not text, so it is read here rather than through `text`. It is still skipped after
  // an earlier error so that the order of reported failures is kept.
  if (!error) {
    const nlohmann::json* v = field(4);
    if (v == nullptr) {
      error = detail::missing_field("access");
    } else if (auto access = read_access(*v); access) {
      scope.access = *access;
    } else {
      error = std::move(access).error();
    }
  }
  text(5, scope.source, true);
  if (!error) {
    // When `source_id` is absent it stays none. When it is present, null also gives none, while a
    // string gives that text, even an empty one.
    if (const nlohmann::json* v = field(6); v != nullptr) {
      if (auto id = detail::read_optional_string(*v); id) {
        scope.source_id = std::move(*id);
      } else {
        error = std::move(id).error();
      }
    }
  }
  text(7, scope.collaboration_session, true);
  // The last three fields are optional, so an absent one leaves an empty string. A present value
  // must still be a string.
  text(8, scope.knowledge_revision, false);
  text(9, scope.pack_revision, false);
  text(10, scope.focus_digest, false);
  if (error) return unexpected(std::move(*error));
  return scope;
}

expected<ContextScope, JsonReadError> read_context_scope(std::string_view text) {
  auto parsed = base::parse_json_strict(text);
  // Parse failures are turned into a JsonReadError carrying the parser's message unchanged.
  if (!parsed) return unexpected(JsonReadError{parsed.error().message});
  return read_context_scope_value(*parsed);
}

}  // namespace tavrel::keelbrook
