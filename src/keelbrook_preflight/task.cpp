/*
 * Derives the preflight's task text, scope references and focus digest from a flush batch.
 * task_for_batch gathers messages, newest first, within the character cap and passes them to
 * bounded_task. scope_refs_from_batch collects de-duplicated "kb" tags. task_focus_digest hashes
 * the bounded task and appends the sorted reference keys, and conversation_scope_changed strips
 * that task hash off again before comparing scopes.
 */
#include "keelbrook_preflight/task.hpp"

#include <algorithm>

#include "base/hex.hpp"
#include "base/utf8.hpp"
#include "keelbrook_preflight/text.hpp"
#include "nostr/hash.hpp"

namespace tavrel::keelbrook_preflight {
namespace {

constexpr std::string_view kTaskPrefix = "task:";
constexpr std::string_view kFocusMarker = "|focus:";
constexpr std::size_t kTaskHashDigits = 64;
constexpr std::string_view kScopeRefTag = "kb";
// A "kb" tag must hold its name plus five values, read by index 1 to 5 as kind, id, workspace id,
// project id and title.
constexpr std::size_t kScopeRefTagSize = 6;

// Interrupted events first, then the new ones.
template <class F>
void visit_events(const queue::FlushBatch& batch, F&& f) {
  for (const queue::BatchEvent& e : batch.interrupted) f(e.event);
  for (const queue::BatchEvent& e : batch.events) f(e.event);
}

std::string trimmed(std::string_view text) {
  return std::string(base::trim_unicode_whitespace(text));
}

// The digest's text after "|focus:" when it has the task-prefixed form; otherwise the whole.
std::string_view without_task_part(std::string_view digest) {
  if (!digest.starts_with(kTaskPrefix)) return digest;
  const std::string_view hash = digest.substr(kTaskPrefix.size(), kTaskHashDigits);
  // Both the length and the hex parse must succeed; a digest such as "task:abc|focus:x" is kept
  // whole.
  if (hash.size() != kTaskHashDigits || !base::from_hex(hash)) return digest;
  const std::size_t marker = digest.find(kFocusMarker);
  // The marker must sit directly after the 64 digits; a digest whose first "|focus:" lies anywhere
  // else is kept whole.
  if (marker != kTaskPrefix.size() + kTaskHashDigits) return digest;
  return digest.substr(marker + kFocusMarker.size());
}

}  // namespace

std::string bounded_task(std::string_view text) {
  std::string cleaned = sanitize_multiline(text, kMaxTaskChars + 1);
  // Fewer than three characters after cleaning, for example "ok" or only white space, gives the
  // fixed fallback text, so the result is never empty.
  if (base::utf8_char_count(cleaned) < kMinTaskChars) return std::string(kFallbackTask);
  return std::string(base::truncate_utf8_chars(cleaned, kMaxTaskChars));
}

std::string task_for_batch(const queue::FlushBatch& batch) {
  std::vector<std::string_view> messages;
  visit_events(batch, [&](const nostr::Event& event) {
    std::string_view content = base::trim_unicode_whitespace(event.content);
    if (!content.empty()) messages.push_back(content);
  });

  std::string accumulated;
  std::size_t accumulated_chars = 0;
  // Walks from newest to oldest so the newest message gets room first. used counts the
  // two-character "\n\n" separator. For example, with a newest message of 1000 characters the next
  // one has used 1002 and is cut to 198 characters, bringing the total to 1200. A third message
  // then sees used 1202 and stops the loop.
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    const std::size_t used = accumulated.empty() ? 0 : accumulated_chars + 2;
    if (used >= kMaxTaskChars) break;
    const std::string_view piece = base::truncate_utf8_chars(*it, kMaxTaskChars - used);
    const std::size_t piece_chars = base::utf8_char_count(piece);
    if (accumulated.empty()) {
      accumulated = std::string(piece);
      accumulated_chars = piece_chars;
    } else {
      accumulated = std::string(piece) + "\n\n" + accumulated;
      accumulated_chars += piece_chars + 2;
    }
  }
  return bounded_task(accumulated);
}

std::vector<ScopeRef> scope_refs_from_batch(const queue::FlushBatch* batch) {
  std::vector<ScopeRef> refs;
  if (batch == nullptr) return refs;
  visit_events(*batch, [&](const nostr::Event& event) {
    for (const nostr::Tag& tag : event.tags) {
      // The cap is checked on every tag, so once six references are held, each remaining tag in
      // each event is skipped.
      if (refs.size() >= kMaxScopeRefs) return;
      if (tag.size() < kScopeRefTagSize || tag.name() != kScopeRefTag) continue;
      ScopeRef ref{trimmed(tag[1]), trimmed(tag[2]), trimmed(tag[3]), trimmed(tag[4]),
                   trimmed(tag[5])};
      // Kind and project id may be empty; only the title, id and workspace id are required.
      if (ref.title.empty() || ref.id.empty() || ref.workspace_id.empty()) continue;
      const bool seen = std::any_of(refs.begin(), refs.end(), [&](const ScopeRef& r) {
        // Duplicates are matched on kind, id and project id only, so a repeat with another
        // workspace id or title is dropped and the first one found is kept.
        return r.kind == ref.kind && r.id == ref.id && r.project_id == ref.project_id;
      });
      if (!seen) refs.push_back(std::move(ref));
    }
  });
  return refs;
}

std::string task_focus_digest(std::string_view task, const std::vector<ScopeRef>& refs) {
  // Collapsing white space makes tasks that differ only in spacing hash alike and give one digest.
  const std::string normalized = collapse_whitespace(bounded_task(task));
  const nostr::Sha256Digest hash = nostr::sha256(normalized);

  std::vector<std::string> keys;
  keys.reserve(refs.size());
  for (const ScopeRef& r : refs) {
    keys.push_back(r.kind + ":" + r.id + ":" + r.workspace_id + ":" + r.project_id);
  }
  // Sorting makes the digest independent of the order in which references were found.
  std::sort(keys.begin(), keys.end());

  // With no references, the digest ends right after "|focus:".
  std::string digest = std::string(kTaskPrefix) + base::to_hex(hash) + std::string(kFocusMarker);
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (i > 0) digest += ',';
    digest += keys[i];
  }
  return digest;
}

nlohmann::json mention_objects(const std::vector<ScopeRef>& refs) {
  nlohmann::json mentions = nlohmann::json::array();
  for (const ScopeRef& r : refs) {
    nlohmann::json mention = nlohmann::json::object();
    mention["kind"] = r.kind;
    mention["id"] = r.id;
    mention["workspaceId"] = r.workspace_id;
    mention["projectId"] = r.project_id;
    mention["title"] = r.title;
    mentions.push_back(std::move(mention));
  }
  return mentions;
}

bool conversation_scope_changed(const keelbrook::ContextScope& old_scope,
                                const keelbrook::ContextScope& new_scope) {
  keelbrook::ContextScope a = old_scope;
  keelbrook::ContextScope b = new_scope;
  // Only the task hash is removed, so a change in the reference keys after "|focus:" still counts
  // as a change.
  a.focus_digest = std::string(without_task_part(a.focus_digest));
  b.focus_digest = std::string(without_task_part(b.focus_digest));
  return a != b;
}

}  // namespace tavrel::keelbrook_preflight
