// The tag that marks a reply as written for agents: exactly ["audience", "agent"].
#pragma once

#include "nostr/event.hpp"

namespace tavrel::core::agent_audience {

nostr::Tag agent_audience_tag();

}  // namespace tavrel::core::agent_audience
