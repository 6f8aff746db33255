/*
 * Sends one broker request authenticated by a scoped grant token and reduces the answer.
 * ask_broker yields the data of an ok answer, and ask_broker_flag builds on it to pull one named
 * boolean out of that data. Exchange failures pass through as the exchange's own text, and
 * refusals become "{code}: {message}".
 */
#include "keelbrook_preflight/broker_flag.hpp"

#include <utility>

namespace tavrel::keelbrook_preflight {

runtime::awaitable<expected<nlohmann::json, std::string>> ask_broker(
    std::shared_ptr<const pool::KeelbrookProcessGrant> broker, keelbrook::BrokerAction action,
    nlohmann::json params, std::chrono::steady_clock::duration limit) {
  // The token is derived with no channel and the channel fields are left empty, so the request is
  // tied to no conversation.
  keelbrook::BrokerRequest request = keelbrook::BrokerRequest::make(
      action,
      keelbrook::ScopedGrantAuth{.grant_id = broker->grant_id(),
                                 .token = broker->scoped_token(std::nullopt, std::nullopt),
                                 .channel_id = std::nullopt,
                                 .channel_type = std::nullopt},
      std::move(params));
  keelbrook::BrokerResult answer = co_await keelbrook::exchange_broker_request(
      broker->broker_endpoint(), std::move(request), limit);
  if (!answer) co_return unexpected(std::move(answer).error());
  // A refusal is folded into one text: for example, code "denied" with message "no grant" gives
  // "denied: no grant".
  if (!answer->ok) co_return unexpected(answer->code + ": " + answer->message);
  co_return std::move(answer->data);
}

runtime::awaitable<expected<bool, std::string>> ask_broker_flag(
    std::shared_ptr<const pool::KeelbrookProcessGrant> broker, keelbrook::BrokerAction action,
    nlohmann::json params, std::string field, std::string invalid_answer,
    std::chrono::steady_clock::duration limit) {
  auto data = co_await ask_broker(std::move(broker), action, std::move(params), limit);
  if (!data) co_return unexpected(std::move(data).error());
  if (data->is_object()) {
    auto flag = data->find(field);
    // Any data that is not an object, a missing field, or a value that is not a boolean (such as
    // the string "true") falls through to the caller's invalid-answer text.
    if (flag != data->end() && flag->is_boolean()) co_return flag->get<bool>();
  }
  co_return unexpected(std::move(invalid_answer));
}

}  // namespace tavrel::keelbrook_preflight
