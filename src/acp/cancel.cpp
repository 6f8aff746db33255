// Steering receivers of a turn, notifications, and the cancellation of a running turn: the
// pending permission request answered "cancelled", "session/cancel", and the drain of the
// agent's output until it answers the cancelled prompt or a deadline passes.
#include <algorithm>
#include <stdexcept>

#include "acp/client.hpp"
#include "acp/permission.hpp"
#include "acp/prompt.hpp"
#include "acp/wire.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/time_text.hpp"

namespace tavrel::acp {

namespace {

using nlohmann::json;
using runtime::Clock;

constexpr std::string_view kCancelLogTarget = "acp::cancel";

}  // namespace

// Sets the steering receiver for one turn. A receiver still installed from an earlier turn makes
// this throw, so each turn must clear or consume its receiver before the next turn installs one.
void AcpClient::install_steer_rx(pool::SteerReceiver receiver) {
  if (steer_rx) {
    throw std::logic_error(
        "install_steer_rx: previous turn's receiver was not consumed \u2014 stacking receivers "
        "would misroute steer requests across turns");
  }
  steer_rx.emplace(std::move(receiver));
}

// Drops the receiver together with the withheld events, so nothing a turn held back reaches the
// next turn.
void AcpClient::clear_steer_rx() {
  steer_rx.reset();
  withheld_events.clear();
}

// A JSON-RPC message without an id, so no response is awaited. A redacted copy is logged and the
// message is written as one NDJSON line; a failed write is returned as its error.
runtime::awaitable<expected<void, AcpError>> AcpClient::send_notification(std::string method,
                                                                          json params) {
  json notification = {
      {"jsonrpc", "2.0"}, {"method", std::move(method)}, {"params", std::move(params)}};
  LOG_DEBUG(kWireLogTarget,
            "\u2192 (notification) " + base::dump_compact(redacted_wire_copy(notification)));
  co_return co_await write_ndjson(notification);
}

// Picks the drain deadline: the turn's hard deadline if it lies past now + cancel_fallback_grace,
// else that fallback. With a 5 s grace, a hard deadline 2 s away drains until now + 5 s; one 30 s
// away drains until then.
runtime::awaitable<expected<StopReason, AcpError>> AcpClient::cancel_with_cleanup(
    std::string session_id) {
  // The hard deadline is cleared in every case, so no later turn reuses it.
  const auto turn_deadline = std::exchange(hard_deadline, std::nullopt);
  const auto fallback = Clock::now() + options_.cancel_fallback_grace;
  auto deadline = fallback;
  if (!turn_deadline) {
    LOG_WARN(kLogTarget, "cancel_with_cleanup called without current_hard_deadline \u2014 using " +
                             base::duration_text(options_.cancel_fallback_grace) + " fallback");
  } else if (*turn_deadline > fallback) {
    deadline = *turn_deadline;
  } else {
    LOG_DEBUG(kLogTarget, "original hard deadline expired or near-expired \u2014 using " +
                              base::duration_text(options_.cancel_fallback_grace) +
                              " cleanup grace");
  }
  co_return co_await cancel_with_cleanup_until(std::move(session_id), deadline);
}

// Like cancel_with_cleanup, but always grants a fixed grace from now and clears the turn's
// deadline. A HardTimeout from the drain is reported as CancelDrainTimeout carrying that grace.
runtime::awaitable<expected<StopReason, AcpError>> AcpClient::cancel_with_cleanup_grace(
    std::string session_id, std::chrono::nanoseconds grace) {
  hard_deadline.reset();
  auto stopped = co_await cancel_with_cleanup_until(std::move(session_id), Clock::now() + grace);
  if (!stopped && stopped.error().is<AcpError::HardTimeout>()) {
    co_return unexpected(AcpError(AcpError::CancelDrainTimeout{grace}));
  }
  co_return stopped;
}

runtime::awaitable<expected<StopReason, AcpError>> AcpClient::cancel_with_cleanup_until(
    std::string session_id, runtime::Clock::time_point deadline) {
  // The prompt id is taken before anything else, so a second call finds none and fails with a
  // protocol error.
  const auto prompt_id = std::exchange(pending_prompt_id, std::nullopt);
  if (!prompt_id) {
    co_return unexpected(AcpError::protocol("cancel_with_cleanup called with no in-flight prompt"));
  }
  // An open permission request is answered "cancelled" before session/cancel is sent, unless it
  // was already answered. Its state is then reset.
  if (pending_permission_id) {
    if (!permission_answered) {
      auto written = co_await write_ndjson(permission_response_cancelled(*pending_permission_id));
      if (!written) co_return unexpected(std::move(written).error());
      LOG_DEBUG(kCancelLogTarget, "responded cancelled to pending permission id=" +
                                      base::dump_compact(*pending_permission_id));
    }
    pending_permission_id.reset();
    permission_answered = false;
  }
  json params = {{"sessionId", session_id}};
  auto sent = co_await send_notification("session/cancel", std::move(params));
  if (!sent) co_return unexpected(std::move(sent).error());
  LOG_INFO(kCancelLogTarget, "sent session/cancel for " + session_id);
  // Clamped at zero, so a deadline that has already passed yields a zero wait instead of a
  // negative one.
  const auto left = std::max(Clock::duration::zero(), deadline - Clock::now());
  // Reads the agent's output until the response to the cancelled prompt's id arrives, under the
  // idle timeout and the deadline. That response's result is then parsed into the StopReason.
  auto result = co_await read_until_response_with_idle_timeout(
      std::move(session_id), *prompt_id, options_.drain_idle_timeout, deadline,
      std::chrono::duration_cast<std::chrono::nanoseconds>(left));
  if (!result) co_return unexpected(std::move(result).error());
  co_return parse_stop_reason(*result);
}

}  // namespace tavrel::acp
