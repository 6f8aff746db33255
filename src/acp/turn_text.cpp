#include "acp/turn_text.hpp"

#include <algorithm>
#include <utility>

#include "acp/restart.hpp"
#include "base/utf8.hpp"

namespace tavrel::acp {

namespace {

// Trimmed, cut at its last restart, trimmed again.
std::string_view newest_version(std::string_view text) {
  return base::trim_unicode_whitespace(from_last_restart(base::trim_unicode_whitespace(text)));
}

// Drops every segment that the text of `fresh` repeats or rewrites. Only segments that share a
// shingle with it can be rewritten by it (a rewrite shares at least 20), and only those, or ones
// without an inner shingle, can be repeated by it (a text that repeats a segment holds the
// segment's inner shingle, one of its shingles); the others are passed over without a
// comparison.
void drop_superseded(TurnText& text, const TextProfile& fresh) {
  SegmentProfiles& index = text.profiles;
  std::unordered_map<std::uint64_t, std::size_t> shared;
  for (const auto& shingle : fresh.shingles) {
    auto holders = index.by_shingle.find(shingle);
    if (holders == index.by_shingle.end()) continue;
    for (const std::uint64_t id : holders->second) ++shared[id];
  }
  std::size_t kept = 0;
  for (std::size_t i = 0; i < text.segments.size(); ++i) {
    const TextProfile& old = index.profiles[i];
    const auto found = shared.find(index.ids[i]);
    const bool sharing = found != shared.end();
    const bool superseded = ((sharing || !old.inner_shingle) && repeats(fresh, old)) ||
                            (sharing && rewrites_sharing(fresh, old, found->second));
    if (superseded) {
      for (const auto& shingle : old.shingles) {
        auto holders = index.by_shingle.find(shingle);
        std::erase(holders->second, index.ids[i]);
        if (holders->second.empty()) index.by_shingle.erase(holders);
      }
      continue;
    }
    if (kept != i) {
      text.segments[kept] = std::move(text.segments[i]);
      index.profiles[kept] = std::move(index.profiles[i]);
      index.ids[kept] = index.ids[i];
    }
    ++kept;
  }
  text.segments.resize(kept);
  index.profiles.resize(kept);
  index.ids.resize(kept);
}

void add_segment(TurnText& text, std::string_view segment, TextProfile profile) {
  SegmentProfiles& index = text.profiles;
  const std::uint64_t id = index.next_id++;
  for (const auto& shingle : profile.shingles) index.by_shingle[shingle].push_back(id);
  text.segments.emplace_back(segment);
  index.profiles.push_back(std::move(profile));
  index.ids.push_back(id);
}

std::size_t joined_size(const std::vector<std::string>& parts) {
  std::size_t size = 0;
  for (const auto& part : parts) size += part.size();
  return size + 2 * (parts.size() - 1);
}

}  // namespace

void append_chunk(TurnText& text, std::string_view chunk) {
  if (text.overflowed) return;
  if (text.current_text.size() + chunk.size() > kMaxTurnTextBytes) {
    text.overflowed = true;
    return;
  }
  text.current_text += chunk;
}

void commit_segment(TurnText& text) {
  const std::string taken = std::exchange(text.current_text, std::string());
  const bool overflowed = std::exchange(text.overflowed, false);
  if (overflowed) return;
  const std::string_view candidate = newest_version(taken);
  if (candidate.empty() || base::utf8_char_count(candidate) < kMinSegmentChars) return;
  TextProfile fresh = profile(candidate);
  drop_superseded(text, fresh);
  add_segment(text, candidate, std::move(fresh));
}

expected<std::optional<std::string>, AcpError> take_reply(TurnText& text) {
  TurnText taken = std::exchange(text, TurnText{});
  if (taken.overflowed) {
    return unexpected(AcpError::protocol(
        "agent message exceeded " + std::to_string(kMaxTurnTextBytes) + " byte publish limit"));
  }
  const std::string_view last = newest_version(taken.current_text);
  if (!last.empty()) {
    drop_superseded(taken, profile(last));
    taken.segments.emplace_back(last);
  }
  std::vector<std::string> parts = std::move(taken.segments);
  if (parts.empty()) return std::optional<std::string>();
  while (parts.size() >= 2 && joined_size(parts) > kMaxTurnTextBytes) parts.erase(parts.begin());
  std::string reply;
  for (const auto& part : parts) {
    if (!reply.empty()) reply += "\n\n";
    reply += part;
  }
  return std::optional<std::string>(std::move(reply));
}

}  // namespace tavrel::acp
