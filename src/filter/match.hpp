// Rule matching of incoming events: which subscription rule, if any, lets an event through,
// and the prompt tag it enters the queue with.
//
// `match_event` walks the rules in order and returns the first that accepts the event: its
// channel scope covers the channel the event arrived for, its kind list is empty or holds the
// event's kind, it does not require a mention or the event tags the agent's key, and its filter
// expression (if any) gives true. Anything that goes wrong fails closed, for the whole event: a
// filter that errs, times out or cannot start makes the event match no rule at all, and a rule
// whose filter timed out five times in a row is disabled for the life of the process (every
// event that reaches it then matches nothing). Each such case is logged under the target
// `tavrel_acp::filter` with the fields `rule` and `rule_index`; nothing is returned as an
// error. Since each event can cause such a line, the caller may hand in a collapser: the lines
// of one case and rule are then written once per interval with a count.
//
// Asynchronous: it waits for filter evaluations (evaluation_pool.hpp), at most the start limit
// plus the run limit per evaluated rule. The rules are borrowed and must outlive the returned
// awaitable; the event and the other arguments are read before it starts. Updates each rule's
// shared consecutive-timeout counter atomically.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/log_repeats.hpp"
#include "base/uuid.hpp"
#include "filter/evaluation_pool.hpp"
#include "filter/rules.hpp"
#include "nostr/event.hpp"
#include "runtime/runtime.hpp"

namespace tavrel::filter {

// A rule whose filter timed out this many times in a row is no longer evaluated.
inline constexpr std::uint32_t kDisableAfterTimeouts = 5;
// Events of this kind never reach the rules.
inline constexpr std::uint16_t kNeverMatchedKind = 24820;

struct RuleMatch {
  std::string prompt_tag;  // the rule's `prompt_tag`, else its name
  std::size_t rule_index = 0;

  friend bool operator==(const RuleMatch&, const RuleMatch&) = default;
};

// `agent_key`: the agent's public key, 64 lower-case hex digits; `channel`: the channel the
// event arrived for (its subscription's, not a tag of the event); `repeats`: the caller's
// collapser of repeated warnings (none: every line is written), which must outlive the awaitable.
runtime::awaitable<std::optional<RuleMatch>> match_event(const nostr::Event& event,
                                                         std::span<const SubscriptionRule> rules,
                                                         std::string_view agent_key,
                                                         const base::Uuid& channel,
                                                         log::RepeatedLines* repeats = nullptr);

// The same on a given evaluator.
runtime::awaitable<std::optional<RuleMatch>> match_event_on(
    const Evaluator& evaluator, const nostr::Event& event, std::span<const SubscriptionRule> rules,
    std::string_view agent_key, const base::Uuid& channel, log::RepeatedLines* repeats = nullptr);

}  // namespace tavrel::filter
