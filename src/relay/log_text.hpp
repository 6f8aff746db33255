// How relay-supplied text enters the relay client's log lines. The logging facade escapes control
// characters, so no text can start a line of its own; here the size is bounded: a frame, notice,
// reason or subscription id is quoted by its first few hundred bytes and its length, and a
// message the websocket read away for its size is named by that size alone. (How many such
// lines are written is bounded by the background state's `log::RepeatedLines`.)
//
// Pure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tavrel::relay {

// Bytes of a relay-supplied text that a log line quotes.
inline constexpr std::size_t kLogExcerptBytes = 256;

// The text when it is at most kLogExcerptBytes long; otherwise its longest prefix within that
// many bytes that ends on a character boundary, followed by "… (N bytes)" with its length.
std::string log_excerpt(std::string_view text);

// The warning for a relay message of `bytes` that the websocket read away and dropped because it
// is longer than the longest message it keeps.
std::string oversized_message_warning(std::uint64_t bytes);

}  // namespace tavrel::relay
