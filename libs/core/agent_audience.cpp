/*
 * Builds the tag that marks a reply as meant for agents.
 */
#include "core/agent_audience.hpp"

namespace tavrel::core::agent_audience {

nostr::Tag agent_audience_tag() { return nostr::Tag{"audience", "agent"}; }

}  // namespace tavrel::core::agent_audience
