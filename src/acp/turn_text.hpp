// The reply text that an agent streams during one prompt turn: the text since the last tool call
// and the segments committed before it. Owned by the agent client; emptied when a turn starts and
// when its reply is taken.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace tavrel::acp {

// Most bytes `current_text` may hold.
inline constexpr std::size_t kMaxTurnTextBytes = 65536;

struct TurnText {
  std::string current_text;           // streamed since the last tool call (or the turn's start)
  std::vector<std::string> segments;  // earlier committed segments, oldest first
  bool overflowed = false;            // a chunk would have pushed current_text past the limit
};

}  // namespace tavrel::acp
