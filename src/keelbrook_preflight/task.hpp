// What the project-context preflight tells the broker about a batch: the task text (what the
// people in the batch ask for, at most 1200 characters), the scope references (Keelbrook items
// the batch's events point at with a "kb" tag, at most six), and the focus digest, a fingerprint
// of both that is kept in the conversation's scope. Also the test of whether a conversation's
// scope changed in a way that matters, which ignores the task part of the digest.
//
// Events are visited interrupted events first, then new events, each in stored order. Counts are
// counts of Unicode scalar values. Pure functions: no network, lock or clock; nothing fails.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "keelbrook_protocol/scope.hpp"
#include "queue/batch.hpp"

namespace tavrel::keelbrook_preflight {

inline constexpr std::size_t kMaxTaskChars = 1200;
inline constexpr std::size_t kMinTaskChars = 3;
inline constexpr std::size_t kMaxScopeRefs = 6;
// Stands for any task text with fewer than three characters left after cleaning.
inline constexpr std::string_view kFallbackTask = "Respond to the current Tavrel channel request.";

// One project item a batch points at; every field trimmed of white space. `id`, `workspace_id`
// and `title` are never empty. Ids are plain texts (nothing checks they are UUIDs).
struct ScopeRef {
  std::string kind;
  std::string id;
  std::string workspace_id;
  std::string project_id;
  std::string title;

  friend bool operator==(const ScopeRef&, const ScopeRef&) = default;
};

// Trimmed, control characters other than tab and line feed removed, then the fallback text when
// fewer than three characters remain, else the first 1200 characters. Never empty.
std::string bounded_task(std::string_view text);

// The batch's messages, newest last, within 1200 characters: the newest whole when it fits,
// older ones (separated by blank lines) cut to the room left; then `bounded_task`.
std::string task_for_batch(const queue::FlushBatch& batch);

// The distinct "kb" references of the batch in the order found (same kind, id and project id
// count as one), at most six; empty without a batch.
std::vector<ScopeRef> scope_refs_from_batch(const queue::FlushBatch* batch);

// "task:" + SHA-256 hex of the bounded task with its white space collapsed + "|focus:" + the
// sorted "kind:id:workspace:project" keys of the references joined by ",".
std::string task_focus_digest(std::string_view task, const std::vector<ScopeRef>& refs);

// The references in the broker's brief request: one object of five strings per reference.
nlohmann::json mention_objects(const std::vector<ScopeRef>& refs);

// True when the scopes differ in any field once the task part is removed from both focus
// digests (only from a digest of the exact "task:<64 hex>|focus:" form).
bool conversation_scope_changed(const keelbrook::ContextScope& old_scope,
                                const keelbrook::ContextScope& new_scope);

}  // namespace tavrel::keelbrook_preflight
