// Which events get a configuration nudge in setup mode: the rules setup mode subscribes and
// matches with, the cheap candidate test, and the once-per-event decision.
//
// Everything here runs on the setup listener's single task; the nudged-event set is that task's
// own and needs no lock. It grows for the whole run: an id is never forgotten, so an event that
// the relay delivers again (after a reconnect, say) never gets a second nudge.
#pragma once

#include <cstdint>
#include <set>
#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "filter/rules.hpp"
#include "nostr/event.hpp"

namespace tavrel::setup_mode {

inline constexpr std::string_view kSetupLogTarget = "tavrel_acp::setup_mode";
inline constexpr std::uint16_t kChatKind = 9;
inline constexpr std::uint16_t kThreadReplyKind = 46010;

using NudgedEvents = std::set<nostr::EventId>;

// The rule "setup-mentions": every channel, the given kinds, a mention required, prompt tag
// "@mention", no filter.
filter::SubscriptionRule mentions_rule(std::vector<std::uint32_t> kinds);

// The configured `--kinds`, else exactly 9 and 46010.
std::vector<std::uint32_t> setup_kinds(const config::Config& config);

// In the rules-file mode the file's rules as read (even none); when the file cannot be loaded,
// a warning and the setup-mentions rule; in the other modes the setup-mentions rule. Never
// fails.
std::vector<filter::SubscriptionRule> build_setup_subscription_rules(const config::Config& config);

// Kind 9 or 46010, not authored by the agent, and a "p" tag whose value is exactly the agent's
// key in lower-case hex (`agent_key_hex`).
bool is_nudge_candidate(const nostr::Event& event, std::string_view agent_key_hex);

// The gate's last step: no for a refused author (logged at debug level, not recorded) or an
// unmatched event (not recorded); otherwise records the id and answers yes the first time only
// ("setup-mode: skipping already-nudged event" after that).
bool should_nudge_for_event(const nostr::EventId& id, bool author_allowed, bool rule_matched,
                            NudgedEvents& nudged);

}  // namespace tavrel::setup_mode
