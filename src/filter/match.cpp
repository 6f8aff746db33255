/*
 * Decides which subscription rule, if any, admits an event. `match_event_on` reads the event's
 * facts once (content, author, channel, timestamp, kind and whether the agent is mentioned) and
 * hands them, with the borrowed rules, to the coroutine `match_facts`. That coroutine tests each
 * rule's channel scope, kinds and mention requirement in order, then its filter: the length limit,
 * the constant shortcut, or else an awaited evaluation. The first rule that passes wins, and the
 * first filter failure ends the walk with no match. Each rule's atomic `consecutive_timeouts`
 * counter is shared across events and read and updated here.
 */
#include "filter/match.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "base/log.hpp"
#include "core/kind.hpp"

namespace tavrel::filter {
namespace {

constexpr std::string_view kLogTarget = "tavrel_acp::filter";

// What the rules read of one event, taken once per event.
struct EventFacts {
  // The kind here is widened by `event_kind_u32` and compared with `rule.kinds`; the filter
  // context keeps its own 16-bit copy.
  FilterContext context;
  std::uint32_t kind = 0;
  bool mentions_agent = false;
};

// Byte-exact comparison: the tag must have at least two entries, the first exactly "p" and the
// second exactly the key, so an upper-case hex key does not count.
bool mentions(const nostr::Event& event, std::string_view agent_key) {
  return std::any_of(event.tags.begin(), event.tags.end(), [&](const nostr::Tag& tag) {
    return tag.size() >= 2 && tag[0] == "p" && tag[1] == agent_key;
  });
}

RuleMatch matched(const SubscriptionRule& rule, std::size_t index) {
  return RuleMatch{rule.prompt_tag ? *rule.prompt_tag : rule.name, index};
}

// The kind of a rule's failure line for the collapser: the line's fixed text and the rule.
std::string failure_kind(std::string_view message, std::size_t index) {
  return fmt::format("{} [rule {}]", message, index);
}

constexpr std::string_view kRuleDisabled =
    "filter rule disabled after too many consecutive timeouts; failing closed (no match for any "
    "rule)";
constexpr std::string_view kFilterTimedOut =
    "filter expression timed out; failing closed (no match for any rule)";
constexpr std::string_view kFilterCouldNotStart =
    "filter evaluation could not start in time (the machine is busy, or every evaluation slot is "
    "held by an evaluation that ran past its limit); failing closed for this event without "
    "counting it against the rule";
constexpr std::string_view kFilterError =
    "filter expression error; failing closed (no match for any rule)";

// `evaluator` and `facts` are by-value parameters, so the coroutine frame holds its own copies.
// Only `rules` and `repeats` stay borrowed across suspensions.
runtime::awaitable<std::optional<RuleMatch>> match_facts(Evaluator evaluator, EventFacts facts,
                                                         std::span<const SubscriptionRule> rules,
                                                         log::RepeatedLines* repeats) {
  for (std::size_t index = 0; index < rules.size(); ++index) {
    const SubscriptionRule& rule = rules[index];
    if (!rule.channels.matches(facts.context.channel_id)) continue;
    if (!rule.kinds.empty() &&
        std::find(rule.kinds.begin(), rule.kinds.end(), facts.kind) == rule.kinds.end()) {
      continue;
    }
    if (rule.require_mention && !facts.mentions_agent) continue;
    // A rule without a filter matches as soon as its scope checks pass; its timeout counter is
    // neither read nor changed.
    if (!rule.filter) co_return matched(rule, index);

    std::atomic<std::uint32_t>& timeouts = *rule.consecutive_timeouts;
    // This test comes before the length and constant checks, so a disabled rule blocks even a
    // constant filter. It ends the whole event with no match instead of moving on to later rules.
    if (std::uint32_t count = timeouts.load(); count >= kDisableAfterTimeouts) {
      LOG_COLLAPSED(repeats, log::Level::kError, kLogTarget, failure_kind(kRuleDisabled, index),
                    kRuleDisabled, {"rule", rule.name}, {"rule_index", index}, {"timeouts", count});
      co_return std::nullopt;
    }

    // Only a placeholder: each branch below assigns `outcome`.
    expected<bool, FilterError> outcome(false);
    if (rule.filter->size() > kMaxFilterBytes) {
      outcome = unexpected(FilterError::too_long(rule.filter->size(), kMaxFilterBytes));
    } else if (auto constant = constant_condition(*rule.filter, rule.compiled_filter.get())) {
      outcome = *constant;
    } else {
      // Built in its own statement: g++ 12 mishandles temporaries that share a full expression
      // with a co_await.
      auto evaluation = evaluator.evaluate(*rule.filter, rule.compiled_filter, facts.context);
      outcome = co_await std::move(evaluation);
    }

    if (outcome) {
      // Any completed evaluation, true or false, resets the streak, so only uninterrupted timeouts
      // reach the limit. A false result moves on to the next rule.
      timeouts.store(0);
      if (*outcome) co_return matched(rule, index);
      continue;
    }
    switch (outcome.error().kind) {
      case FilterError::Kind::kTimedOut: {
        // `fetch_add` returns the old count, so `count` includes this timeout: the fifth in a row
        // logs 5, and the next event to reach the rule finds it disabled.
        std::uint32_t count = timeouts.fetch_add(1) + 1;
        LOG_WARN_COLLAPSED(repeats, kLogTarget, failure_kind(kFilterTimedOut, index),
                           kFilterTimedOut, {"rule", rule.name}, {"rule_index", index},
                           {"consecutive_timeouts", count});
        break;
      }
      // Not counted: the streak is neither increased nor reset, because the filter never ran.
      case FilterError::Kind::kCouldNotStart:
        LOG_WARN_COLLAPSED(repeats, kLogTarget, failure_kind(kFilterCouldNotStart, index),
                           kFilterCouldNotStart, {"rule", rule.name}, {"rule_index", index});
        break;
      case FilterError::Kind::kTooLong:
      case FilterError::Kind::kEvaluation:
        LOG_WARN_COLLAPSED(repeats, kLogTarget, failure_kind(kFilterError, index), kFilterError,
                           {"rule", rule.name}, {"rule_index", index},
                           {"error", outcome.error().to_string()});
        break;
    }
    // Every error kind ends the walk here, so no later rule is tried for this event.
    co_return std::nullopt;
  }
  co_return std::nullopt;
}

}  // namespace

FilterContext FilterContext::from_event(const nostr::Event& event, const base::Uuid& channel) {
  FilterContext context;
  context.content = event.content;
  context.author = event.pubkey.to_hex();
  context.channel_id = channel.to_string();
  context.timestamp = event.created_at;
  context.kind = event.kind;
  return context;
}

runtime::awaitable<std::optional<RuleMatch>> match_event_on(
    const Evaluator& evaluator, const nostr::Event& event, std::span<const SubscriptionRule> rules,
    std::string_view agent_key, const base::Uuid& channel, log::RepeatedLines* repeats) {
  EventFacts facts;
  // For the excluded kind the facts stay default-constructed and the empty span means
  // `match_facts` runs no iteration, returning no match.
  if (event.kind != kNeverMatchedKind) {
    facts.context = FilterContext::from_event(event, channel);
    facts.kind = core::kind::event_kind_u32(event);
    facts.mentions_agent = mentions(event, agent_key);
  } else {
    rules = {};  // matches nothing, consults no rule, logs nothing
  }
  // The facts are moved into the coroutine; the span still refers to the caller's rules, which
  // must outlive the awaitable.
  return match_facts(evaluator, std::move(facts), rules, repeats);
}

runtime::awaitable<std::optional<RuleMatch>> match_event(const nostr::Event& event,
                                                         std::span<const SubscriptionRule> rules,
                                                         std::string_view agent_key,
                                                         const base::Uuid& channel,
                                                         log::RepeatedLines* repeats) {
  // Same as `match_event_on`, on the process-wide evaluator.
  return match_event_on(process_evaluator(), event, rules, agent_key, channel, repeats);
}

}  // namespace tavrel::filter
