// One inbound event on its way to the main loop, together with the channel it belongs to: the
// channel of the subscription it arrived on or, for a membership notification or a fetched
// event, the channel its "h" tag names. A plain value.
//
// `subscription` is the id of the subscription the event arrived on ("membership-notif" for the
// membership notifications, the channel's id for a channel subscription); empty for an event
// fetched over HTTP. Routing trusts an event's kind only together with where it came from.
#pragma once

#include <string>

#include "base/uuid.hpp"
#include "nostr/event.hpp"

namespace tavrel::relay {

struct TavrelEvent {
  nostr::Event event;
  base::Uuid channel;
  std::string subscription;
};

}  // namespace tavrel::relay
