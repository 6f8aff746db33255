/*
 * Asks the broker whether a scheduled task event was set up by the host: it sends the event id as
 * "eventId" and reads back the boolean "hostTask" through ask_broker_flag.
 */
#include "keelbrook_preflight/host_task.hpp"

#include "keelbrook_preflight/broker_flag.hpp"

namespace tavrel::keelbrook_preflight {

runtime::awaitable<expected<bool, std::string>> host_task(
    std::shared_ptr<const pool::KeelbrookProcessGrant> broker, std::string event_id,
    std::chrono::steady_clock::duration limit) {
  nlohmann::json params = nlohmann::json::object();
  params["eventId"] = std::move(event_id);
  co_return co_await ask_broker_flag(std::move(broker), keelbrook::BrokerAction::HostTask,
                                     std::move(params), "hostTask",
                                     std::string(kInvalidHostTaskAnswerText), limit);
}

}  // namespace tavrel::keelbrook_preflight
