// The resume inbox built at the end of start-up: the events of interrupted requests named by
// the environment, fetched from the relay (oldest first), without the owner commands addressed
// to this agent, which must never run a second time.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "relay/rest_client.hpp"
#include "relay/tavrel_event.hpp"
#include "resume.hpp"

namespace tavrel {

// True for an event to replay; false (logged "resume event is a control command — not
// replaying it") for a kind-9 event whose trimmed content is "!shutdown", "!cancel" or "!rotate"
// and that has a "p" tag whose value equals `agent_key_hex` byte for byte.
bool resume_replayable(const nostr::Event& event, std::string_view agent_key_hex);

// Drops the control commands from the fetched events, keeping the order of the rest.
std::vector<relay::TavrelEvent> drop_resumed_control_commands(
    std::vector<relay::TavrelEvent> fetched, std::string_view agent_key_hex);

// The inbox for `entries`: empty without entries, otherwise fetched, filtered and in order.
runtime::awaitable<resume::ResumeInbox> build_resume_inbox(
    std::vector<resume::ResumeEvent> entries, relay::RestClient rest, std::string agent_key_hex,
    resume::FetchOptions options = {});

}  // namespace tavrel
