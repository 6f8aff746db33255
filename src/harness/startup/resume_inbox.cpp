/*
 * Builds the resume inbox by fetching the named events and then removing owner commands aimed at
 * this agent, so they never run a second time. The remaining events keep their fetched order.
 */
#include "harness/startup/resume_inbox.hpp"

#include <algorithm>
#include <array>

#include "base/log.hpp"
#include "harness/routing/owner_commands.hpp"
#include "harness/slots/agent_start.hpp"

namespace tavrel {

bool resume_replayable(const nostr::Event& event, std::string_view agent_key_hex) {
  // An event replays whenever owner_command returns false for it; only rejected control commands
  // are logged.
  if (!owner_command(event, agent_key_hex)) return true;
  LOG_WARN(kHarnessLogTarget, "resume event is a control command — not replaying it",
           {"event_id", event.id.to_hex()});
  return false;
}

std::vector<relay::TavrelEvent> drop_resumed_control_commands(
    std::vector<relay::TavrelEvent> fetched, std::string_view agent_key_hex) {
  std::erase_if(fetched, [&](const relay::TavrelEvent& e) {
    return !resume_replayable(e.event, agent_key_hex);
  });
  return fetched;
}

runtime::awaitable<resume::ResumeInbox> build_resume_inbox(std::vector<resume::ResumeEvent> entries,
                                                           relay::RestClient rest,
                                                           std::string agent_key_hex,
                                                           resume::FetchOptions options) {
  // Without entries the relay is not asked at all, so the inbox is empty.
  if (entries.empty()) co_return resume::ResumeInbox();
  auto fetched = co_await resume::fetch_resume_events(std::move(entries), std::move(rest), options);
  co_return resume::ResumeInbox(drop_resumed_control_commands(std::move(fetched), agent_key_hex));
}

}  // namespace tavrel
