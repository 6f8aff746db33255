/*
 * Asks the broker whether a sender key belongs to the same account as the owner key. It sends
 * "owner" and "pubkey" and reads back the boolean "sameAccount" through ask_broker_flag.
 */
#include "keelbrook_preflight/owner_device.hpp"

#include "keelbrook_preflight/broker_flag.hpp"

namespace tavrel::keelbrook_preflight {

runtime::awaitable<expected<bool, std::string>> owner_device(
    std::shared_ptr<const pool::KeelbrookProcessGrant> broker, std::string owner,
    std::string sender, std::chrono::steady_clock::duration limit) {
  nlohmann::json params = nlohmann::json::object();
  params["owner"] = std::move(owner);
  params["pubkey"] = std::move(sender);
  co_return co_await ask_broker_flag(std::move(broker), keelbrook::BrokerAction::OwnerDevice,
                                     std::move(params), "sameAccount",
                                     std::string(kInvalidOwnerDeviceAnswerText), limit);
}

}  // namespace tavrel::keelbrook_preflight
