// Room posts: posts that name nobody, which this agent may take up. When the switch
// "TAVREL_ACP_ROOM_POSTS" is on, the main loop offers each candidate once to the Keelbrook
// broker; `Asked` remembers which event ids were already offered (the 512 newest).
//
// `Asked` is owned by the main loop's task and takes no lock. The free functions are pure but
// for the switch, which is read from the environment at every call.
#pragma once

#include <cstddef>
#include <deque>
#include <string>
#include <string_view>
#include <unordered_set>

#include "nostr/event.hpp"

namespace tavrel::room_posts {

inline constexpr std::string_view kSwitchVar = "TAVREL_ACP_ROOM_POSTS";
inline constexpr std::size_t kMaxAsked = 512;

// "TAVREL_ACP_ROOM_POSTS" is exactly "true".
bool enabled();

// A chat message, not written by this agent (`agent_key`: 64 hex characters, either case),
// that names nobody.
bool candidate(const nostr::Event& event, std::string_view agent_key);

class Asked {
 public:
  // True only the first time an id is given while it is among the 512 newest.
  bool first(std::string_view event_id);

 private:
  std::deque<std::string> order_;
  std::unordered_set<std::string> seen_;
};

}  // namespace tavrel::room_posts
