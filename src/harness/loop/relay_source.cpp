/*
 * Merges three event streams for the main loop, in a fixed priority on every poll: resumed events
 * from the inbox, then room posts handed back, then the relay's live events. Relay copies of
 * events the inbox has already replayed are dropped. A resumed event's room-post flag is worked
 * out from the event itself, a handed-back post is always flagged, and a live relay event never
 * is.
 */
#include "harness/loop/relay_source.hpp"

#include "base/log.hpp"
#include "harness/slots/agent_start.hpp"
#include "harness/routing/owner_commands.hpp"
#include "harness/startup/resume_inbox.hpp"
#include "room_posts.hpp"

namespace tavrel {

RelayEventSource::RelayEventSource(resume::ResumeInbox& inbox, RoomPostReceiver& room_posts,
                                   relay::EventReceiver& events, std::string agent_key_hex,
                                   bool room_posts_on)
    : inbox_(&inbox),
      room_posts_(&room_posts),
      events_(&events),
      agent_key_hex_(std::move(agent_key_hex)),
      room_posts_on_(room_posts_on) {}

// A resumed event is a room post only when room posts are on, the event does not name the agent,
// and `room_posts::candidate` accepts it.
bool RelayEventSource::resumed_room_post(const relay::TavrelEvent& event) const {
  return room_posts_on_ && !names_agent(event.event, agent_key_hex_) &&
         room_posts::candidate(event.event, agent_key_hex_);
}

std::optional<RelayItem> RelayEventSource::poll(runtime::PollContext& cx) {
  // The inbox is drained before anything live, so resumed events keep their order ahead of new
  // ones.
  if (auto resumed = inbox_->take_next()) {
    const bool room_post = resumed_room_post(*resumed);
    return RelayItem{std::move(*resumed), room_post};
  }
  // The loop keeps a sender of the room-post channel for its whole life; should it close
  // anyway, the relay's events are still served.
  if (auto post = room_posts_->poll(cx); post && *post) {
    return RelayItem{std::move(**post), true};
  }
  for (;;) {
    auto item = events_->poll(cx);
    // Nothing ready on the relay leaves the whole poll pending.
    if (!item) return std::nullopt;
    if (!*item || !**item) return RelayItem{};  // channel closed or connection dropped
    relay::TavrelEvent event = std::move(***item);
    // The loop goes on after a dropped duplicate, so one poll call can skip several replays and
    // still return the next live event.
    if (inbox_->is_replay(event.event)) {
      LOG_DEBUG(kHarnessLogTarget, "dropping the relay's copy of a resume event",
                {"channel_id", event.channel.to_string()});
      continue;
    }
    return RelayItem{std::move(event), false};
  }
}

}  // namespace tavrel
