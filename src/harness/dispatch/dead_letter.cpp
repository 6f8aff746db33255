/*
 * Picks the notice shown to the person when a failed turn needs their action before a retry can
 * help, or none when a retry should follow. Broker errors are looked up by exact code. Agent
 * errors are tested in turn for a final turn-processing failure, a reasoning-effort prefix, and a
 * usage-limit or model message. Other error kinds, and outcomes that are not errors, give none.
 * `settle_plan` relies on the outcome overload to choose `kDeadLetterNotice`.
 */
#include "harness/dispatch/dead_letter.hpp"

#include <algorithm>
#include <array>
#include <string_view>
#include <utility>

#include "base/ascii.hpp"

namespace tavrel {
namespace {

// Two broker codes share this notice.
constexpr std::string_view kProjectNeeded =
    "I need a Keelbrook project selected for this channel before I can answer here. Choose a "
    "project for this channel, then send your message again.";

// Broker codes that need the person's action, matched exactly (letter case included).
constexpr std::array<std::pair<std::string_view, std::string_view>, 5> kBrokerNotices{{
    {"context_invalid", kProjectNeeded},
    {"context_not_configured", kProjectNeeded},
    {"orv_auth_required", "Please sign in to Keelbrook again, then send your message again."},
    {"context_audience_restricted",
     "Someone in this conversation can't open this channel's Keelbrook project, so I didn't use "
     "it. Open the project menu at the top of the channel to see who needs access, then send "
     "your message again."},
    {"context_audience_unverified",
     "I couldn't check that everyone in this conversation can open this channel's Keelbrook "
     "project, for example because someone's account isn't linked to Keelbrook. Open the "
     "project menu at the top of the channel to see what's missing, then send your message "
     "again."},
}};

// Both conditions must hold: the marker may appear anywhere, while "; retryable=false" must end
// the message. A message with the marker that ends any other way gets no notice here.
constexpr std::string_view kTurnFailedMarker = "Orv turn_processing_failed:";
constexpr std::string_view kNotRetryableSuffix = "; retryable=false";
constexpr std::string_view kRetryFailedNotice =
    "I couldn't complete this request after retrying. Please send your message again.";
constexpr std::string_view kCouldNotProcess = "I couldn't process the last request: ";
constexpr std::array<std::string_view, 2> kReasoningPrefixes{"reasoning_effort_unavailable: ",
                                                             "reasoning_effort_rejected: "};
// Matched against the message with its ASCII letters lower-cased.
constexpr std::array<std::string_view, 3> kLimitSentences{"you've hit your session limit",
                                                          "you've hit your usage limit",
                                                          "you have hit your usage limit"};
// Matched case-sensitively at the start of the message.
constexpr std::array<std::string_view, 2> kModelPrefixes{"The configured model '",
                                                         "Could not select the configured model '"};
constexpr std::string_view kDetailSeparator = " \u2014 detail:";
constexpr std::string_view kInternalErrorPrefix = "Internal error: ";
constexpr std::string_view kLimitNoticeEnd =
    ". After correcting the agent settings or waiting for the limit to reset, send your message "
    "again.";

// Lower-casing applies only to the limit sentences; the model prefixes are tested against the
// original text.
bool is_limit_or_model_message(std::string_view message) {
  const std::string lower = base::ascii_lowercase(message);
  const bool limit =
      std::any_of(kLimitSentences.begin(), kLimitSentences.end(),
                  [&](std::string_view s) { return lower.find(s) != std::string::npos; });
  const bool model = std::any_of(kModelPrefixes.begin(), kModelPrefixes.end(),
                                 [&](std::string_view p) { return message.starts_with(p); });
  return limit || model;
}

std::optional<std::string> agent_error_notice(std::string_view message) {
  if (message.find(kTurnFailedMarker) != std::string_view::npos &&
      message.ends_with(kNotRetryableSuffix)) {
    return std::string(kRetryFailedNotice);
  }
  for (std::string_view prefix : kReasoningPrefixes) {
    if (message.starts_with(prefix)) {
      return std::string(kCouldNotProcess) + std::string(message.substr(prefix.size()));
    }
  }
  if (is_limit_or_model_message(message)) {
    std::string_view detail = message.substr(0, message.find(kDetailSeparator));
    if (detail.starts_with(kInternalErrorPrefix)) detail.remove_prefix(kInternalErrorPrefix.size());
    return std::string(kCouldNotProcess) + std::string(detail) + std::string(kLimitNoticeEnd);
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> dead_letter_notice(const acp::AcpError& error) {
  // A broker code missing from the table gives no notice, so that batch is requeued.
  if (const auto* broker = error.get_if<acp::AcpError::BrokerError>()) {
    for (const auto& [code, notice] : kBrokerNotices) {
      if (broker->code == code) return std::string(notice);
    }
    return std::nullopt;
  }
  if (const auto* agent = error.get_if<acp::AcpError::AgentError>()) {
    return agent_error_notice(agent->message);
  }
  return std::nullopt;
}

std::optional<std::string> dead_letter_notice(const pool::PromptOutcome& outcome) {
  // Only `Error` outcomes are examined.
  if (const auto* failed = outcome.get_if<pool::PromptOutcome::Error>()) {
    return dead_letter_notice(failed->error);
  }
  return std::nullopt;
}

}  // namespace tavrel
