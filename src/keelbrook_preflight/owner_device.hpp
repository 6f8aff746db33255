// The broker's owner-device question: does a sender key belong to the same account as the owner
// key? A person writes from several devices, each with its own key, and only the local Keelbrook
// broker knows which keys are the owner's. One "owner_device" exchange per call, authenticated by
// a scoped grant token bound to no channel; nothing is cached here (callers that cache do so
// themselves). Failures are texts; nothing here logs.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "base/expected.hpp"
#include "keelbrook_protocol/broker.hpp"
#include "pool/agents/process_grant.hpp"
#include "runtime/poll.hpp"

namespace tavrel::keelbrook_preflight {

inline constexpr auto kOwnerDeviceLimit = keelbrook::kQuickBrokerRequestLimit;
inline constexpr std::string_view kInvalidOwnerDeviceAnswerText =
    "the broker returned an invalid owner device answer";

// True (same account) or false (another account); a failure is the exchange's text, "{code}:
// {message}" for a refusal, or the invalid-answer text when "data" has no boolean "sameAccount".
runtime::awaitable<expected<bool, std::string>> owner_device(
    std::shared_ptr<const pool::KeelbrookProcessGrant> broker, std::string owner,
    std::string sender, std::chrono::steady_clock::duration limit = kOwnerDeviceLimit);

}  // namespace tavrel::keelbrook_preflight
