// The seen reactions put off until a message's route is known. The main loop defers the eyes
// reaction of an accepted thread message while hosted task routing decides about it; the turn
// runner (when its turn starts) or the main loop (when a mid-turn message stays queued) takes
// the id out again and adds the reaction then.
//
// One process-wide first-in first-out list of at most 512 event ids behind a plain mutex held
// only for the list operation; safe from any task or thread. An id nobody takes out leaves
// after 512 newer ones.
#pragma once

#include <cstddef>
#include <string_view>

namespace tavrel::task_routing {

inline constexpr std::size_t kMaxDeferredSeen = 512;

// Appends the id (duplicates are not checked), dropping the oldest when the list is full.
void defer_seen(std::string_view event_id);

// Removes the oldest entry equal to the id; true when there was one.
bool take_deferred_seen(std::string_view event_id);

}  // namespace tavrel::task_routing
