#include "keelbrook_preflight/scope_tag.hpp"

#include <string_view>

#include "base/hex.hpp"
#include "nostr/hash.hpp"

namespace tavrel::keelbrook_preflight {
namespace {

constexpr std::string_view kScopeTaskPrefix = "task:";
constexpr std::string_view kScopeFocusMarker = "|focus:";
// "task:" and 64 hex digits: the focus marker follows at this byte position.
constexpr std::size_t kFocusMarkerAt = 69;

// The digest without its per-task part, or the digest unchanged when it has none.
std::string without_task(const std::string& digest) {
  if (digest.find(kScopeFocusMarker) != kFocusMarkerAt) return digest;
  if (!std::string_view(digest).starts_with(kScopeTaskPrefix)) return digest;
  for (std::size_t i = kScopeTaskPrefix.size(); i < kFocusMarkerAt; ++i) {
    if (!base::is_hex_digit(digest[i])) return digest;
  }
  return digest.substr(kFocusMarkerAt + kScopeFocusMarker.size());
}

}  // namespace

std::optional<std::string> conversation_scope_tag(const keelbrook::ContextScope& scope) {
  keelbrook::ContextScope copy = scope;
  copy.focus_digest = without_task(scope.focus_digest);
  const std::string json = keelbrook::write_context_scope(copy);
  return base::to_hex(nostr::sha256(std::string_view(json)));
}

}  // namespace tavrel::keelbrook_preflight
