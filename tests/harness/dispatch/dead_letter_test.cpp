/*
 * Tests dead_letter_notice, which maps an ACP error or a prompt outcome to the notice the settle
 * plan sends on a dead letter, or to nothing when no rule applies. A table of cases walks each
 * rule in turn: exact broker codes, the non-retryable turn-failure marker, the reasoning-effort
 * prefixes and the limit or model sentences. Near misses in the table must yield no notice. A
 * second test checks that only Error outcomes can produce a notice.
 */
#include "harness/dispatch/dead_letter.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace tavrel::test {
namespace {

using acp::AcpError;

// Notice shared by the two broker codes that report the channel's project as invalid or not
// configured.
const std::string kProject =
    "I need a Keelbrook project selected for this channel before I can answer here. Choose a "
    "project for this channel, then send your message again.";
// Ending appended to every notice from the limit and model rule, after the quoted detail.
const std::string kLimitEnd =
    ". After correcting the agent settings or waiting for the limit to reset, send your message "
    "again.";

// Agent error with a default code; the cases show that the code does not change the result.
AcpError agent(std::string message, std::int64_t code = -32603) {
  return AcpError{AcpError::AgentError{code, std::move(message)}};
}
// The broker message is fixed, since the broker rules look only at the code.
AcpError broker(std::string code) {
  return AcpError{AcpError::BrokerError{std::move(code), "broker said no"}};
}

struct Case {
  const char* name;
  AcpError error;
  std::optional<std::string> notice;
};

// Rules are tried in order, and the first that yields a notice wins. Broker codes must match
// exactly, with no case folding or trimming. The turn-failure rule needs its marker in exact case
// and the text ending in "; retryable=false". Otherwise the message falls through to later rules,
// which is how a retryable turn failure naming a usage limit reaches the limit rule. Reasoning
// prefixes must start the message, blank included, and the rest is kept untouched, even when it is
// empty.
TEST(DeadLetterNotice, ClassifiesEveryRuleByteExact) {
  // Limit sentences match in any case, model sentences only in exact case. The detail is cut at
  // the first em-dash separator; a plain hyphen does not count. A leading "Internal error: " is
  // removed only in that exact case.
  const Case cases[] = {
      // Broker codes: exact equality, letter case included; the message plays no part.
      {"context invalid", broker("context_invalid"), kProject},
      {"context not configured", broker("context_not_configured"), kProject},
      {"auth required", broker("orv_auth_required"),
       "Please sign in to Keelbrook again, then send your message again."},
      {"audience restricted", broker("context_audience_restricted"),
       "Someone in this conversation can't open this channel's Keelbrook project, so I didn't use "
       "it. Open the project menu at the top of the channel to see who needs access, then send "
       "your message again."},
      {"audience unverified", broker("context_audience_unverified"),
       "I couldn't check that everyone in this conversation can open this channel's Keelbrook "
       "project, for example because someone's account isn't linked to Keelbrook. Open the "
       "project menu at the top of the channel to see what's missing, then send your message "
       "again."},
      {"broker code in other case", broker("Context_Invalid"), std::nullopt},
      {"unknown broker code", broker("rate_limited"), std::nullopt},
      {"broker code with padding", broker("context_invalid "), std::nullopt},

      // Rule 1: the turn-failure marker anywhere, the non-retryable suffix at the very end.
      {"turn failed, not retryable",
       agent("upstream: Orv turn_processing_failed: boom; retryable=false"),
       "I couldn't complete this request after retrying. Please send your message again."},
      {"turn failed, retryable", agent("Orv turn_processing_failed: boom; retryable=true"),
       std::nullopt},
      {"turn failed, suffix not at the end",
       agent("Orv turn_processing_failed: x; retryable=false."), std::nullopt},
      {"turn failed marker in other case", agent("orv turn_processing_failed: x; retryable=false"),
       std::nullopt},
      {"turn failed falls through to the limit rule",
       agent("Orv turn_processing_failed: You've hit your usage limit; retryable=true"),
       "I couldn't process the last request: Orv turn_processing_failed: You've hit your usage "
       "limit; retryable=true" +
           kLimitEnd},

      // Rules 2 and 3: the rest after the prefix, kept as it is.
      {"reasoning unavailable", agent("reasoning_effort_unavailable: high is not offered"),
       "I couldn't process the last request: high is not offered"},
      {"reasoning rejected", agent("reasoning_effort_rejected: the model refuses  xhigh "),
       "I couldn't process the last request: the model refuses  xhigh "},
      {"reasoning prefix alone", agent("reasoning_effort_unavailable: "),
       "I couldn't process the last request: "},
      {"reasoning prefix not at the start", agent("error: reasoning_effort_rejected: no"),
       std::nullopt},
      {"reasoning prefix without its blank", agent("reasoning_effort_rejected:no"), std::nullopt},

      // Rule 4: limit sentences in any case, model prefixes case-sensitive; the detail keeps the
      // message's case and stops before the first detail separator.
      {"usage limit in mixed case", agent("YOU'VE Hit Your Usage Limit until 5pm"),
       "I couldn't process the last request: YOU'VE Hit Your Usage Limit until 5pm" + kLimitEnd},
      {"session limit with detail",
       agent("You've hit your session limit \u2014 detail: {\"a\":1} \u2014 detail: more"),
       "I couldn't process the last request: You've hit your session limit" + kLimitEnd},
      {"have-hit sentence", agent("You have hit your usage limit."),
       "I couldn't process the last request: You have hit your usage limit." + kLimitEnd},
      {"internal error prefix removed",
       agent("Internal error: you've hit your session limit \u2014 detail: x"),
       "I couldn't process the last request: you've hit your session limit" + kLimitEnd},
      {"internal error prefix in other case kept",
       agent("internal error: you've hit your usage limit"),
       "I couldn't process the last request: internal error: you've hit your usage limit" +
           kLimitEnd},
      {"configured model", agent("The configured model 'x-1' is not available"),
       "I couldn't process the last request: The configured model 'x-1' is not available" +
           kLimitEnd},
      {"could not select model",
       agent("Could not select the configured model 'y' \u2014 detail: d"),
       "I couldn't process the last request: Could not select the configured model 'y'" +
           kLimitEnd},
      {"configured model in lower case", agent("the configured model 'x-1' is not available"),
       std::nullopt},
      {"detail separator without the dash", agent("You've hit your usage limit - detail: x"),
       "I couldn't process the last request: You've hit your usage limit - detail: x" + kLimitEnd},

      // Everything else: no notice, whatever the code.
      {"plain agent error", agent("something broke", -32601), std::nullopt},
      {"auth words alone", agent("API Error: 401 Re-authenticate"), std::nullopt},
      {"empty message", agent(""), std::nullopt},
      {"protocol error naming a limit", AcpError::protocol("you've hit your usage limit"),
       std::nullopt},
      {"agent exited", AcpError{AcpError::AgentExited{}}, std::nullopt},
      {"request timeout", AcpError{AcpError::Timeout{std::chrono::seconds(5)}}, std::nullopt},
  };
  // Each row's notice is compared whole, so wording and spacing must match byte for byte.
  for (const auto& c : cases) {
    EXPECT_EQ(dead_letter_notice(c.error), c.notice) << c.name;
  }
}

// The outcome overload applies the error rules to Error outcomes and gives no notice for every
// other outcome kind, including timeouts, cancellation and drain timeouts.
TEST(DeadLetterNotice, OnlyAnErrorOutcomeCanGiveANotice) {
  using pool::PromptOutcome;
  EXPECT_EQ(dead_letter_notice(PromptOutcome{PromptOutcome::Error{broker("orv_auth_required")}}),
            "Please sign in to Keelbrook again, then send your message again.");
  const PromptOutcome others[] = {
      {PromptOutcome::Ok{}},
      {PromptOutcome::Exited{}},
      {PromptOutcome::Timeout{pool::TimeoutKind::kHardActive}},
      {PromptOutcome::Timeout{pool::TimeoutKind::kIdle}},
      {PromptOutcome::Cancelled{}},
      {PromptOutcome::CancelDrainTimeout{std::chrono::seconds(3)}},
  };
  for (const auto& outcome : others) EXPECT_EQ(dead_letter_notice(outcome), std::nullopt);
}

}  // namespace
}  // namespace tavrel::test
