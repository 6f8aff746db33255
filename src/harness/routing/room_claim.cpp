/*
 * Asks the Keelbrook broker whether this agent answers a room post that names nobody. `room_call`
 * sends one "host_task" question and turns the JSON answer into a `RoomClaim`. `claim_room_post`
 * repeats that question with a pause between rounds until the post is claimed or declined, an
 * exchange fails, or the window for its pending state has passed. A claimed post goes back to the
 * main loop through the room-post channel.
 */
#include "harness/routing/room_claim.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <utility>

#include "base/log.hpp"
#include "keelbrook_preflight/broker_flag.hpp"
#include "runtime/time.hpp"

namespace tavrel {
namespace {

// A missing or non-boolean field counts as false, not as an error.
bool is_true(const nlohmann::json& data, const char* field) {
  auto it = data.find(field);
  return it != data.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace

runtime::awaitable<expected<RoomClaim, std::string>> room_call(
    std::shared_ptr<const pool::KeelbrookProcessGrant> broker, std::string event_id,
    std::chrono::steady_clock::duration limit) {
  nlohmann::json params = nlohmann::json::object();
  params["eventId"] = std::move(event_id);
  params["room"] = true;
  auto data = co_await keelbrook_preflight::ask_broker(
      std::move(broker), keelbrook::BrokerAction::HostTask, std::move(params), limit);
  if (!data) co_return unexpected(std::move(data).error());
  const auto host_task = data->is_object() ? data->find("hostTask") : data->end();
  // Only an object with a boolean "hostTask" is a valid answer; anything else becomes the fixed
  // error text.
  if (!data->is_object() || host_task == data->end() || !host_task->is_boolean()) {
    co_return unexpected(std::string(kInvalidRoomPostAnswerText));
  }
  // "hostTask" true wins, whatever "pending" says.
  if (host_task->get<bool>()) co_return RoomClaim::kClaimed;
  if (!is_true(*data, "pending")) co_return RoomClaim::kDeclined;
  co_return is_true(*data, "seen") ? RoomClaim::kPendingSeen : RoomClaim::kPendingUnseen;
}

runtime::awaitable<void> claim_room_post(relay::TavrelEvent event, std::string event_id,
                                         std::shared_ptr<const pool::KeelbrookProcessGrant> broker,
                                         RoomPostSender room_posts, RoomClaimLimits limits) {
  // The windows count from before the first question, so time spent in exchanges uses them up.
  const auto started = runtime::Clock::now();
  for (;;) {
    auto answer = co_await room_call(broker, event_id, limits.exchange);
    // A failed exchange ends the claim at once: the post is dropped with only a debug line.
    if (!answer) {
      LOG_DEBUG(kRoomPostsLogTarget, fmt::format("room post check failed: {}", answer.error()),
                {"event_id", event_id});
      co_return;
    }
    // Elapsed time is read after each answer. With the defaults, an unseen pending answer at 2.9 s
    // leads to another pause and question, while one at 3.1 s ends the claim.
    const auto elapsed = runtime::Clock::now() - started;
    switch (*answer) {
      case RoomClaim::kClaimed:
        LOG_INFO(kRoomPostsLogTarget, "a post that names nobody is this agent's to answer",
                 {"channel_id", event.channel.to_string()}, {"event_id", event_id});
        (void)room_posts.send(std::move(event));  // a closed channel drops the post
        co_return;
      case RoomClaim::kDeclined:
        co_return;
      case RoomClaim::kPendingSeen:
        // A post someone has seen gets the longer window (12 s by default, against 3 s unseen).
        if (elapsed >= limits.seen_window) co_return;
        break;
      case RoomClaim::kPendingUnseen:
        if (elapsed >= limits.unseen_window) co_return;
        break;
    }
    co_await runtime::sleep(limits.retry_pause);
  }
}

}  // namespace tavrel
