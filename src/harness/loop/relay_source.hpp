// The main loop's relay-event source: the events fetched for resumption first, oldest first;
// then room posts handed back by the broker check; then the relay's own events, minus the
// relay's copies of resumed events. A pollable source (runtime/poll.hpp) for the loop's Select.
#pragma once

#include <optional>
#include <string>

#include "relay/bg_context.hpp"
#include "relay/tavrel_event.hpp"
#include "resume.hpp"
#include "runtime/channel.hpp"

namespace tavrel {

using RoomPostSender = runtime::UnboundedSender<relay::TavrelEvent>;
using RoomPostReceiver = runtime::Receiver<relay::TavrelEvent>;

// One item of the source: an event with its room-post flag, or (no event) the stream ended:
// the connection dropped or the relay's channel closed.
struct RelayItem {
  std::optional<relay::TavrelEvent> event;
  bool room_post = false;
};

class RelayEventSource {
 public:
  RelayEventSource(resume::ResumeInbox& inbox, RoomPostReceiver& room_posts,
                   relay::EventReceiver& events, std::string agent_key_hex, bool room_posts_on);

  std::optional<RelayItem> poll(runtime::PollContext& cx);

 private:
  bool resumed_room_post(const relay::TavrelEvent& event) const;

  resume::ResumeInbox* inbox_;
  RoomPostReceiver* room_posts_;
  relay::EventReceiver* events_;
  std::string agent_key_hex_;
  bool room_posts_on_;
};

}  // namespace tavrel
