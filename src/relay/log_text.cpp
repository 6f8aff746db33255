/*
 * Builds the bounded text that relay log lines quote.
 */
#include "relay/log_text.hpp"

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "ws_client/websocket.hpp"

namespace tavrel::relay {

std::string log_excerpt(std::string_view text) {
  // A 300-byte frame becomes its first 256 bytes or fewer, cut on a character boundary, followed
  // by "… (300 bytes)".
  if (text.size() <= kLogExcerptBytes) return std::string(text);
  return fmt::format("{}… ({} bytes)", base::truncate_utf8_bytes(text, kLogExcerptBytes),
                     text.size());
}

std::string oversized_message_warning(std::uint64_t bytes) {
  return fmt::format("relay message of {} bytes exceeds the {} byte limit — dropped", bytes,
                     ws_client::kMaxMessageBytes);
}

}  // namespace tavrel::relay
