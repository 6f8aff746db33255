// Pieces shared by the prompt-context reads of a turn (history, channel information, profiles,
// canvas): their time limits, the one-retry wrapper and a relay search under a time limit.
//
// A context read never fails a turn: a read that times out, fails or finds nothing gives
// nothing, and the prompt goes without that section. Each attempt runs under its own limit,
// which covers the relay client's own request retries; the limits come in as values so that
// tests can shorten them.
#pragma once

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/expected.hpp"
#include "nostr/filter.hpp"
#include "relay/relay_error.hpp"
#include "relay/rest_client.hpp"
#include "runtime/poll.hpp"
#include "runtime/time.hpp"

namespace tavrel::pool {

inline constexpr std::string_view kPoolLogTarget = "tavrel_acp::pool";
// The named targets of the turn runner, its sessions and its metric (off by default).
inline constexpr std::string_view kPromptLogTarget = "pool::prompt";
inline constexpr std::string_view kSessionLogTarget = "pool::session";
inline constexpr std::string_view kMetricsLogTarget = "pool::metrics";

// One attempt of a history, channel-information or profile read.
inline constexpr auto kContextAttemptLimit = std::chrono::seconds(3);
// The pause before the second and last attempt.
inline constexpr auto kContextRetryPause = std::chrono::milliseconds(500);
// The count of a long thread's replies.
inline constexpr auto kThreadTotalLimit = std::chrono::milliseconds(500);
// The whole workspace pulse, and the workroom repositories' one search.
inline constexpr auto kWorkspacePulseLimit = std::chrono::seconds(3);
inline constexpr auto kWorkroomRepositoriesLimit = std::chrono::seconds(2);

struct ContextLimits {
  runtime::Clock::duration attempt = kContextAttemptLimit;
  runtime::Clock::duration retry_pause = kContextRetryPause;
  runtime::Clock::duration thread_total = kThreadTotalLimit;
  runtime::Clock::duration workspace_pulse = kWorkspacePulseLimit;
  runtime::Clock::duration workroom_repositories = kWorkroomRepositoriesLimit;
};

// Runs the attempt that `make_attempt()` returns (an awaitable of an optional value); when it
// yields nothing, waits `pause` and returns what a second, fresh attempt yields. No other
// back-off and no logging of its own. `make_attempt` should return an operation that owns its
// inputs (a coroutine taking its parameters by value), not a capturing lambda coroutine.
template <class MakeAttempt, class Op = std::invoke_result_t<MakeAttempt&>>
Op fetch_with_retry(MakeAttempt make_attempt, runtime::Clock::duration pause = kContextRetryPause) {
  auto first = make_attempt();
  auto value = co_await std::move(first);
  if (value) co_return value;
  co_await runtime::sleep(pause);
  auto second = make_attempt();
  co_return co_await std::move(second);
}

// A relay answer, the relay's error, or `Elapsed` when the limit passed first (the request is
// then abandoned).
using TimedAnswer = expected<expected<nlohmann::json, relay::RelayError>, runtime::Elapsed>;

// `RestClient::query` (or `count`) of the filters under the time limit.
runtime::awaitable<TimedAnswer> query_within(relay::RestClient rest,
                                             std::vector<nostr::Filter> filters,
                                             runtime::Clock::duration limit);
runtime::awaitable<TimedAnswer> count_within(relay::RestClient rest,
                                             std::vector<nostr::Filter> filters,
                                             runtime::Clock::duration limit);

}  // namespace tavrel::pool
