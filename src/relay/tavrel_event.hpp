// One inbound event on its way to the main loop, together with the channel it belongs to: the
// channel of the subscription it arrived on or, for a membership notification or a fetched
// event, the channel its "h" tag names. A plain value.
#pragma once

#include "base/uuid.hpp"
#include "nostr/event.hpp"

namespace tavrel::relay {

struct TavrelEvent {
  nostr::Event event;
  base::Uuid channel;
};

}  // namespace tavrel::relay
