// The agent's reactions on the messages it works on: "👀" (seen: queued for the agent) and "💬"
// (working: a turn on the message has sent its prompt), added and later withdrawn through the
// relay's HTTP interface, each under a short time limit.
//
// Every operation is best effort: a failure ends that one operation with one log line (target
// "tavrel_acp::pool", fields event_id and emoji) and never reaches the caller. Callers run them
// as detached tasks holding their own client copy; nothing is shared between operations.
//
// `ReactionGuard` withdraws both reactions from a turn's events when the turn ends in any way:
// dropping it spawns `clear_reactions` as a detached task and returns at once. A guard dropped
// on a thread that is not running the runtime removes nothing.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pool/posts/post_common.hpp"
#include "relay/rest_client.hpp"
#include "runtime/runtime.hpp"

namespace tavrel::pool {

inline constexpr std::string_view kEyesEmoji = "\xF0\x9F\x91\x80";     // U+1F440
inline constexpr std::string_view kWorkingEmoji = "\xF0\x9F\x92\xAC";  // U+1F4AC
// Event ids one bulk step works on at once.
inline constexpr std::size_t kReactionGroupSize = 10;

// Reacts to the event (64 hex digits) with the emoji within `limits.reaction_add`.
runtime::awaitable<void> reaction_add(relay::RestClient rest, std::string event_id,
                                      std::string emoji, PostLimits limits = {});

// Withdraws the agent's first reaction with this emoji on the event: looks it up (the agent's
// own kind-7 events tagged with the id), then submits its deletion, each within its limit.
runtime::awaitable<void> reaction_remove(relay::RestClient rest, std::string event_id,
                                         std::string emoji, PostLimits limits = {});

// Adds the emoji to every event, ten at a time: the adds of a group run together, one group
// after the other.
runtime::awaitable<void> add_reactions(relay::RestClient rest, std::vector<std::string> event_ids,
                                       std::string emoji, PostLimits limits = {});

// Withdraws "👀" and "💬" from every event, ten events (twenty removals) at a time; a group
// starts once every removal of the previous one has ended.
runtime::awaitable<void> clear_reactions(relay::RestClient rest,
                                         std::vector<std::string> event_ids,
                                         PostLimits limits = {});

class ReactionGuard {
 public:
  // Armed when a client is given. `ex` is where the removal task is spawned (the turn task's
  // executor); it only counts while the dropping thread is running that executor's runtime.
  ReactionGuard(std::vector<std::string> event_ids, std::optional<relay::RestClient> client,
                runtime::Executor ex, PostLimits limits = {});
  ReactionGuard(ReactionGuard&& other) noexcept;
  ReactionGuard& operator=(ReactionGuard&&) = delete;
  ReactionGuard(const ReactionGuard&) = delete;
  ReactionGuard& operator=(const ReactionGuard&) = delete;
  ~ReactionGuard();

 private:
  std::vector<std::string> event_ids_;
  std::optional<relay::RestClient> client_;
  runtime::Executor ex_;
  PostLimits limits_;
};

}  // namespace tavrel::pool
