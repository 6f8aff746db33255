// One inbound event on its way to the main loop, together with the channel it belongs to: the
// channel of the subscription it arrived on or, for a membership notification or a fetched
// event, the channel its "h" tag names, and the id of the subscription it arrived on (empty for
// a fetched event), so a consumer can accept some events only from one subscription. A plain
// value.
#pragma once

#include <string>

#include "base/uuid.hpp"
#include "nostr/event.hpp"

namespace tavrel::relay {

struct TavrelEvent {
  nostr::Event event;
  base::Uuid channel;
  std::string subscription_id;
};

}  // namespace tavrel::relay
