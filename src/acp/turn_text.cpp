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

// Drops every segment that `text` repeats or rewrites.
void drop_superseded(std::vector<std::string>& segments, std::string_view text) {
  std::erase_if(segments, [&](const std::string& segment) {
    return repeats(text, segment) || rewrites(text, segment);
  });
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
  drop_superseded(text.segments, candidate);
  text.segments.emplace_back(candidate);
}

expected<std::optional<std::string>, AcpError> take_reply(TurnText& text) {
  TurnText taken = std::exchange(text, TurnText{});
  if (taken.overflowed) {
    return unexpected(AcpError::protocol(
        "agent message exceeded " + std::to_string(kMaxTurnTextBytes) + " byte publish limit"));
  }
  std::vector<std::string> parts = std::move(taken.segments);
  const std::string_view last = newest_version(taken.current_text);
  if (!last.empty()) {
    drop_superseded(parts, last);
    parts.emplace_back(last);
  }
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
