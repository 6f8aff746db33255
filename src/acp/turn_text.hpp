// The reply text that an agent streams during one prompt turn: the text since the last tool call
// and the segments committed before it. Owned by the agent client; emptied when a turn starts and
// when its reply is taken.
//
// Two cleanings happen on the way to the posted reply. Text written before a tool call is kept
// only when it is substantial (600 characters or more); shorter narration between tool calls is
// dropped. And when the agent starts its answer over, only the newest version is kept
// (acp/restart.hpp). No segment grows past 65,536 bytes: once a chunk would pass that, the rest
// of the segment is dropped, and a reply whose last segment overflowed cannot be posted.
//
// Plain functions over the record; they never log or throw.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "acp/error.hpp"
#include "acp/restart.hpp"
#include "base/expected.hpp"

namespace tavrel::acp {

// Most bytes `current_text` may hold, and most bytes of a posted reply.
inline constexpr std::size_t kMaxTurnTextBytes = 65536;
// Characters a segment needs to be kept at a tool call.
inline constexpr std::size_t kMinSegmentChars = 600;

// The committed segments' comparison data, computed once per segment when it is committed, and
// an index from each three-word shingle to the segments that hold it, so that a new segment is
// compared in full only with the segments it shares a shingle with (or could repeat).
struct SegmentProfiles {
  std::vector<TextProfile> profiles;  // one per segment, in the same order
  std::vector<std::uint64_t> ids;     // one per segment, in the same order
  std::unordered_map<std::string, std::vector<std::uint64_t>> by_shingle;
  std::uint64_t next_id = 0;
};

struct TurnText {
  std::string current_text;           // streamed since the last tool call (or the turn's start)
  std::vector<std::string> segments;  // earlier committed segments, oldest first
  bool overflowed = false;            // a chunk would have pushed current_text past the limit
  SegmentProfiles profiles;           // kept beside `segments` by the functions below
};

// Appends one streamed chunk; drops it (and sets `overflowed`) when the text would pass
// 65,536 bytes, and drops every chunk while `overflowed` is set.
void append_chunk(TurnText& text, std::string_view chunk);

// At the start of a tool call: the text since the last tool call becomes a segment when it did
// not overflow and still has 600 characters once trimmed and cut at its last restart; earlier
// segments that it repeats or rewrites are dropped. Clears `overflowed`.
void commit_segment(TurnText& text);

// Takes the turn's reply, leaving the record empty: the committed segments and the last text
// (cut at its last restart, without the segments it repeats or rewrites), oldest dropped first
// while the whole is longer than 65,536 bytes, joined by blank lines. None when there is no
// text; the protocol error "agent message exceeded 65536 byte publish limit" when the last
// segment overflowed.
expected<std::optional<std::string>, AcpError> take_reply(TurnText& text);

}  // namespace tavrel::acp
