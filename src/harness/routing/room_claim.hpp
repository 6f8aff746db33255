// Room posts that name nobody: the broker decides which agent answers one. A detached claim task
// per post asks the Keelbrook broker again and again, for a few seconds at most, and hands a post
// that is this agent's back to the main loop through the room-post channel; any other post is
// dropped without a further line.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "base/expected.hpp"
#include "harness/loop/relay_source.hpp"
#include "pool/agents/process_grant.hpp"
#include "relay/tavrel_event.hpp"
#include "runtime/poll.hpp"

namespace tavrel {

inline constexpr std::string_view kRoomPostsLogTarget = "tavrel_acp::room_posts";
inline constexpr std::string_view kInvalidRoomPostAnswerText =
    "the broker returned an invalid room post answer";

// The broker's answer about one post.
enum class RoomClaim {
  kClaimed,        // this agent answers the post
  kDeclined,       // not this agent's
  kPendingSeen,    // undecided; the post was seen by someone: ask again for longer
  kPendingUnseen,  // undecided; ask again briefly
};

struct RoomClaimLimits {
  std::chrono::steady_clock::duration exchange = std::chrono::seconds(5);
  std::chrono::steady_clock::duration retry_pause = std::chrono::milliseconds(300);
  // Asking goes on while the time since the first question is below these.
  std::chrono::steady_clock::duration unseen_window = std::chrono::seconds(3);
  std::chrono::steady_clock::duration seen_window = std::chrono::seconds(12);
};

// One "host_task" exchange for a room post (parameters "eventId" and "room": true).
runtime::awaitable<expected<RoomClaim, std::string>> room_call(
    std::shared_ptr<const pool::KeelbrookProcessGrant> broker, std::string event_id,
    std::chrono::steady_clock::duration limit);

// The claim task: asks until the post is claimed, declined or its window has passed; a claimed
// post is logged ("a post that names nobody is this agent's to answer") and sent on `room_posts`.
runtime::awaitable<void> claim_room_post(relay::TavrelEvent event, std::string event_id,
                                         std::shared_ptr<const pool::KeelbrookProcessGrant> broker,
                                         RoomPostSender room_posts, RoomClaimLimits limits = {});

}  // namespace tavrel
