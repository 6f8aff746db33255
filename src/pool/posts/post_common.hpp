// What the posts of a turn share: their time limits, the bounded submission of one signed event
// through the relay's HTTP interface, and their log targets.
//
// Every post of a turn is best effort: a post that cannot be built, signed or submitted in time
// is logged by its caller and never changes the turn's outcome. The limits are plain values so
// that tests can shorten them.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "nostr/event.hpp"
#include "pool/context/context_fetch.hpp"
#include "pool/context/manager_keys.hpp"
#include "relay/rest_client.hpp"
#include "runtime/time.hpp"

namespace tavrel::pool {

inline constexpr auto kTrustedReplySubmitLimit = std::chrono::seconds(5);
inline constexpr auto kTrustedReplyConfirmLimit = std::chrono::seconds(2);
inline constexpr auto kFailureNoticeLimit = std::chrono::seconds(5);
inline constexpr auto kTurnMetricLimit = std::chrono::seconds(3);
inline constexpr auto kReactionAddLimit = std::chrono::milliseconds(500);
inline constexpr auto kReactionLookupLimit = std::chrono::seconds(1);
inline constexpr auto kReactionDeleteLimit = std::chrono::seconds(1);

// The time limits of a turn's posts.
struct PostLimits {
  runtime::Clock::duration reply_submit = kTrustedReplySubmitLimit;
  runtime::Clock::duration reply_confirm = kTrustedReplyConfirmLimit;
  runtime::Clock::duration failure_notice = kFailureNoticeLimit;
  runtime::Clock::duration turn_metric = kTurnMetricLimit;
  runtime::Clock::duration reaction_add = kReactionAddLimit;
  runtime::Clock::duration reaction_lookup = kReactionLookupLimit;
  runtime::Clock::duration reaction_delete = kReactionDeleteLimit;
  // The channel-type lookup of a failure notice.
  ContextLimits channel_info;
};

// A worded post or notice: its text and the run's final tags (none without a run).
struct TurnPost {
  std::string text;
  std::vector<nostr::Tag> tags;

  friend bool operator==(const TurnPost&, const TurnPost&) = default;
};

// `RestClient::submit_event` under the time limit (the answer body is not read by the posts).
runtime::awaitable<TimedAnswer> submit_within(relay::RestClient rest, nostr::Event event,
                                              runtime::Clock::duration limit);

}  // namespace tavrel::pool
