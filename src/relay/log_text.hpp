// How relay-supplied text enters the relay client's log lines. The logging facade escapes control
// characters, so no text can start a line of its own; here the size is bounded: a frame, notice,
// reason or subscription id is quoted by its first few hundred bytes and its length, a message the
// websocket read away for its size is named by that size alone, and a burst of identical notices
// becomes one line with a count instead of one line each.
//
// Pure apart from the log lines `NoticeBurst` writes; used by the background task and the
// handshake.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tavrel::relay {

// Bytes of a relay-supplied text that a log line quotes.
inline constexpr std::size_t kLogExcerptBytes = 256;
// Identical notices within this span of the first one are counted, not logged.
inline constexpr auto kNoticeBurstWindow = std::chrono::seconds(10);

// The text when it is at most kLogExcerptBytes long; otherwise its longest prefix within that
// many bytes that ends on a character boundary, followed by "… (N bytes)" with its length.
std::string log_excerpt(std::string_view text);

// The warning for a relay message of `bytes` that the websocket read away and dropped because it
// is longer than the longest message it keeps.
std::string oversized_message_warning(std::uint64_t bytes);

// The notices of one connection-independent stream, collapsed: the first of a run of identical
// texts is logged by the caller, later ones within kNoticeBurstWindow are only counted, and the
// count is logged as WARN "relay NOTICE repeated {} more time(s): {}" when a different text
// arrives, when the same text arrives after the window, or at `flush`.
class NoticeBurst {
 public:
  using Instant = std::chrono::steady_clock::time_point;

  // True when the caller should log this notice now (after any pending count was logged).
  bool admit(std::string_view text, Instant now);
  // Logs the pending count, if any; the next notice is logged whatever its text.
  void flush();

 private:
  std::string text_;
  Instant started_{};
  std::uint64_t repeats_ = 0;
  bool open_ = false;
};

}  // namespace tavrel::relay
