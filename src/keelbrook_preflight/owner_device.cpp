#include "keelbrook_preflight/owner_device.hpp"

namespace tavrel::keelbrook_preflight {

runtime::awaitable<expected<bool, std::string>> owner_device(
    std::shared_ptr<const pool::KeelbrookProcessGrant> broker, std::string owner,
    std::string sender, std::chrono::steady_clock::duration limit) {
  nlohmann::json params = nlohmann::json::object();
  params["owner"] = std::move(owner);
  params["pubkey"] = std::move(sender);
  keelbrook::BrokerRequest request = keelbrook::BrokerRequest::make(
      keelbrook::BrokerAction::OwnerDevice,
      keelbrook::ScopedGrantAuth{.grant_id = broker->grant_id(),
                                 .token = broker->scoped_token(std::nullopt, std::nullopt),
                                 .channel_id = std::nullopt,
                                 .channel_type = std::nullopt},
      std::move(params));
  keelbrook::BrokerResult answer = co_await keelbrook::exchange_broker_request(
      broker->broker_endpoint(), std::move(request), limit);
  if (!answer) co_return unexpected(std::move(answer).error());
  if (!answer->ok) co_return unexpected(answer->code + ": " + answer->message);
  if (answer->data.is_object()) {
    auto same = answer->data.find("sameAccount");
    if (same != answer->data.end() && same->is_boolean()) co_return same->get<bool>();
  }
  co_return unexpected(std::string(kInvalidOwnerDeviceAnswerText));
}

}  // namespace tavrel::keelbrook_preflight
