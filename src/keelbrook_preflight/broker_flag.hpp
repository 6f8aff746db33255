// One yes-or-no question to the local Keelbrook broker, authenticated by a scoped grant token bound
// to no channel: the answer's data must carry the named JSON boolean. Failures are texts ("{code}:
// {message}" for a refusal, the exchange's own text, or the caller's invalid-answer text);
// nothing here logs or caches.
#pragma once

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/expected.hpp"
#include "keelbrook_protocol/broker.hpp"
#include "pool/agents/process_grant.hpp"
#include "runtime/poll.hpp"

namespace tavrel::keelbrook_preflight {

// The data of an ok answer (any JSON value); a failure text otherwise.
runtime::awaitable<expected<nlohmann::json, std::string>> ask_broker(
    std::shared_ptr<const pool::KeelbrookProcessGrant> broker, keelbrook::BrokerAction action,
    nlohmann::json params, std::chrono::steady_clock::duration limit);

runtime::awaitable<expected<bool, std::string>> ask_broker_flag(
    std::shared_ptr<const pool::KeelbrookProcessGrant> broker, keelbrook::BrokerAction action,
    nlohmann::json params, std::string field, std::string invalid_answer,
    std::chrono::steady_clock::duration limit);

}  // namespace tavrel::keelbrook_preflight
