#include "relay/log_text.hpp"

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/utf8.hpp"
#include "relay/relay_error.hpp"
#include "ws_client/websocket.hpp"

namespace tavrel::relay {

std::string log_excerpt(std::string_view text) {
  if (text.size() <= kLogExcerptBytes) return std::string(text);
  return fmt::format("{}… ({} bytes)", base::truncate_utf8_bytes(text, kLogExcerptBytes),
                     text.size());
}

std::string oversized_message_warning(std::uint64_t bytes) {
  return fmt::format("relay message of {} bytes exceeds the {} byte limit — dropped", bytes,
                     ws_client::kMaxMessageBytes);
}

bool NoticeBurst::admit(std::string_view text, Instant now) {
  if (open_ && text == text_ && now - started_ < kNoticeBurstWindow) {
    ++repeats_;
    return false;
  }
  flush();
  text_.assign(text);
  started_ = now;
  open_ = true;
  return true;
}

void NoticeBurst::flush() {
  if (open_ && repeats_ > 0) {
    LOG_WARN(kRelayLogTarget,
             fmt::format("relay NOTICE repeated {} more time(s): {}", repeats_, log_excerpt(text_)));
  }
  open_ = false;
  repeats_ = 0;
  text_.clear();
}

}  // namespace tavrel::relay
