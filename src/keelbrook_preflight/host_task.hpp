// The broker's host-task question: was this scheduled task event (by id) set up by the host for
// the agent? One "host_task" exchange per call, authenticated by a scoped grant token bound to no
// channel. Failures are texts; nothing here logs.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "base/expected.hpp"
#include "pool/agents/process_grant.hpp"
#include "runtime/poll.hpp"

namespace tavrel::keelbrook_preflight {

inline constexpr auto kHostTaskLimit = std::chrono::seconds(5);
inline constexpr std::string_view kInvalidHostTaskAnswerText =
    "the broker returned an invalid host task answer";

// True or false from the answer's boolean "hostTask"; otherwise a failure text.
runtime::awaitable<expected<bool, std::string>> host_task(
    std::shared_ptr<const pool::KeelbrookProcessGrant> broker, std::string event_id,
    std::chrono::steady_clock::duration limit = kHostTaskLimit);

}  // namespace tavrel::keelbrook_preflight
