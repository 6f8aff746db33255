// The prompt turn and its read loop: one "session/prompt" and everything the agent sends until
// it answers it, under an idle limit and a hard deadline, with steering requests taken from the
// turn's steer channel.
#include <algorithm>
#include <limits>

#include "acp/client.hpp"
#include "acp/prompt.hpp"
#include "acp/requests.hpp"
#include "acp/wire.hpp"
#include "base/json.hpp"
#include "base/json_member.hpp"
#include "base/log.hpp"
#include "base/time_text.hpp"
#include "runtime/select.hpp"
#include "runtime/time.hpp"

namespace tavrel::acp {

namespace {

using nlohmann::json;
using runtime::Clock;

// A written steer request awaiting the agent's answer.
struct PendingSteer {
  std::uint64_t id = 0;
  SteerTransport transport = SteerTransport::Acp;
  // Answered exactly once, by settle_steer or settle_pending.
  std::optional<runtime::OneshotSender<pool::SteerAck>> reply;
  // Held back while the steer is in flight; it joins the client's withheld events only on success.
  std::optional<queue::BatchEvent> event;
};

void answer(std::optional<runtime::OneshotSender<pool::SteerAck>>& reply, pool::SteerAck ack) {
  // A requester that went away no longer wants the answer.
  if (reply) (void)reply->send(std::move(ack));
  // Resetting after the send keeps any later call from answering again.
  reply.reset();
}

// The code of a steer's error answer: an integer that fits, else -1.
std::int64_t steer_error_code(const json& error) {
  const json* code = base::json_member(error, "code");
  // A code that is not an integer that fits gets no value from json_signed and becomes -1.
  return code != nullptr ? base::json_signed(*code).value_or(-1) : -1;
}

// One call of the read loop: its deadlines, its steering receiver and its pending steer.
class TurnReader {
 public:
  // Moves the client's steer receiver into this reader and leaves the client's empty. The idle
  // clock starts at construction.
  TurnReader(AcpClient& client, std::string session_id, std::uint64_t expected_id,
             std::chrono::nanoseconds idle_limit, Clock::time_point hard_deadline,
             std::chrono::nanoseconds renewal)
      : client_(client),
        session_id_(std::move(session_id)),
        expected_id_(expected_id),
        idle_limit_(idle_limit),
        hard_deadline_(hard_deadline),
        renewal_(renewal),
        steer_(std::exchange(client.steer_rx, std::nullopt)) {
    const auto now = Clock::now();
    idle_deadline_ = now + idle_limit_;
    last_activity_ = now;
  }

  runtime::awaitable<expected<json, AcpError>> run() {
    for (;;) {
      // Each pass waits for the earlier of the two deadlines, and that choice decides the error.
      // For example, with an idle limit of 60 s and the hard deadline 20 s away, the hard deadline
      // comes first and expiry reports HardTimeout.
      const bool idle_first = idle_deadline_ < hard_deadline_;
      const auto first_deadline = idle_first ? idle_deadline_ : hard_deadline_;
      if (Clock::now() >= first_deadline) co_return unexpected(expire(idle_first));

      runtime::Select select(runtime::SelectOrder::kPriority);
      auto output = client_.agent_output();
      auto line_branch = select.add(output);
      // Taken only while no steer is pending; a closed channel leaves the branch out.
      runtime::Branch<pool::SteerRequest> steer_branch;
      // Because no steer is offered while one is pending, pending_ holds at most one steer and
      // later requests stay in the channel.
      if (steer_ && !pending_) steer_branch = select.add_values(*steer_);
      runtime::Deadline timer(first_deadline);
      auto timer_branch = select.add(timer);
      const std::size_t fired = co_await select.wait();

      if (fired == line_branch) {
        auto line = client_.line_from(select.take(line_branch));
        // A failed read ends the turn, and a pending steer is first answered neutrally so its
        // requester is not left waiting.
        if (!line) {
          settle_pending();
          co_return unexpected(std::move(line).error());
        }
        auto done = co_await handle_line(std::move(*line));
        if (done) co_return std::move(*done);
      } else if (fired == steer_branch) {
        co_await take_steer(select.take(steer_branch));
      } else if (fired == timer_branch) {
        co_return unexpected(expire(idle_first));
      }
    }
  }

 private:
  // The loop's result when a line ends it; nothing to go on reading.
  using Ending = std::optional<expected<json, AcpError>>;

  runtime::awaitable<Ending> handle_line(std::string raw) {
    auto parsed = client_.receive_agent_line(raw);
    if (!parsed) co_return Ending();  // blank or not JSON: no activity
    json message = std::move(*parsed);
    // Any parsed line counts as activity, even an answer to some other request.
    touch();

    // The steer's answer is matched before the prompt's and never ends the loop.
    if (pending_ && is_answer_to(message, pending_->id)) {
      settle_steer(message);
      co_return Ending();
    }
    if (is_answer_to(message, expected_id_)) {
      settle_pending();
      co_return Ending(answer_result(std::move(message)));
    }
    const std::string* method = method_of(message);
    if (method == nullptr) co_return Ending();  // an answer to another request, or no method
    std::string name = *method;
    auto served = co_await client_.serve_agent_message(std::move(message), name);
    if (!served) co_return Ending(unexpected(std::move(served).error()));
    if (*served == Served::kToolCallStarted) {
      // The idle clock is reset again after serving, so the time spent serving a tool call start
      // does not count toward the idle limit.
      touch();
      LOG_DEBUG(kLogTarget, "idle clock reset: tool call started");
    } else if (*served == Served::kUnknownMethod) {
      LOG_DEBUG(kWireLogTarget, "ignoring unknown method: " + name);
    }
    co_return Ending();
  }

  void touch() {
    const auto now = Clock::now();
    idle_deadline_ = now + idle_limit_;
    last_activity_ = now;
  }

  // Both timeouts settle a pending steer first. The idle error carries the limit; the hard error
  // carries the silence since the last activity, measured now.
  AcpError expire(bool idle_first) {
    settle_pending();
    if (idle_first) {
      LOG_WARN(kLogTarget,
               "idle timeout (" + base::duration_text(idle_limit_) + ") \u2014 no agent activity");
      return AcpError(AcpError::IdleTimeout{idle_limit_});
    }
    const auto silence =
        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - last_activity_);
    LOG_WARN(kLogTarget,
             "hard turn timeout exceeded (silence " + base::duration_text(silence) + ")");
    return AcpError(AcpError::HardTimeout{silence});
  }

  // The turn ended while a steer was pending: its fate is unknown.
  void settle_pending() {
    if (!pending_) return;
    answer(pending_->reply, pool::SteerAck::prompt_completed_neutral());
    pending_.reset();
  }

  runtime::awaitable<void> take_steer(pool::SteerRequest request) {
    std::string method;
    json params;
    SteerTransport transport = SteerTransport::Acp;
    // Goose is used when the agent reported an active run, and the ACP method when it advertised
    // steering. Otherwise the request is answered at once with ExpectedRunIdMissing and nothing
    // becomes pending.
    if (client_.active_run_id) {
      transport = SteerTransport::Goose;
      method = kGooseSteerMethod;
      params = build_goose_steer_params(session_id_, *client_.active_run_id, request.text);
    } else if (client_.steering_supported) {
      method = kAcpSteerMethod;
      params = build_acp_steer_params(session_id_, request.text);
    } else {
      LOG_WARN(kLogTarget, "steer: no active_run_id and agent did not advertise " +
                               std::string(kAcpSteerMethod) +
                               " \u2014 falling back to cancel+merge");
      answer(request.reply, pool::SteerAck::err({pool::SteerError::ExpectedRunIdMissing{}}));
      co_return;
    }
    // The id comes from the client's counter that the prompt also uses, so a steer's answer and
    // the prompt's cannot share an id.
    const std::uint64_t id = client_.next_request_id++;
    json steer = {
        {"id", id}, {"jsonrpc", "2.0"}, {"method", method}, {"params", std::move(params)}};
    LOG_DEBUG(kWireLogTarget, outgoing_wire_log_text(steer));
    auto written = co_await client_.write_ndjson(steer);
    // A failed write answers with a transport error and keeps nothing pending; the request's event
    // goes with it.
    if (!written) {
      const std::string text = written.error().to_string();
      LOG_WARN(kLogTarget,
               "steer write failed (" + method + "): " + text + " \u2014 releasing withheld event");
      answer(request.reply, pool::SteerAck::err({pool::SteerError::Transport{text}}));
      co_return;
    }
    pending_ = PendingSteer{id, transport, std::move(request.reply), std::move(request.event)};
  }

  void settle_steer(const json& message) {
    // The slot is cleared before answering, which lets the loop take the next steer.
    PendingSteer steer = std::move(*pending_);
    pending_.reset();
    pool::SteerAck ack = pool::SteerAck::success();
    // An error answer always fails the steer. A Goose answer without error succeeds and renews. An
    // ACP answer succeeds on "injected" (renewing) or on "startedNewTurn" (not renewing). Any
    // other or missing outcome fails with OutcomeRejected.
    if (auto error = message.find("error"); error != message.end()) {
      ack = pool::SteerAck::err(
          {pool::SteerError::AgentError{steer_error_code(*error), base::dump_compact(*error)}});
    } else if (steer.transport == SteerTransport::Goose) {
      renew();
    } else {
      const json* outcome = nullptr;
      if (auto result = message.find("result"); result != message.end() && result->is_object()) {
        if (auto it = result->find("outcome"); it != result->end()) outcome = &*it;
      }
      const std::string* text = outcome != nullptr && outcome->is_string()
                                    ? &outcome->get_ref<const std::string&>()
                                    : nullptr;
      if (text != nullptr && *text == "startedNewTurn") {
        LOG_INFO(kLogTarget,
                 "steer accepted as startedNewTurn: awaited turn had ended \u2014 "
                 "hard deadline not renewed");
      } else if (text != nullptr && *text == "injected") {
        renew();
      } else {
        // Shows the outcome text, "<absent>" when there is no outcome, or the compact JSON of a
        // non-string outcome.
        const std::string shown = text != nullptr      ? *text
                                  : outcome == nullptr ? std::string("<absent>")
                                                       : base::dump_compact(*outcome);
        LOG_WARN(kLogTarget, "steer rejected: " + std::string(kAcpSteerMethod) +
                                 " returned unrecognized outcome " + shown +
                                 " \u2014 releasing withheld event for cancel+merge");
        ack = pool::SteerAck::err({pool::SteerError::OutcomeRejected{shown}});
      }
    }
    if (ack.is_success() && steer.event) {
      auto& withheld = client_.withheld_events;
      // The list is capped at kMaxWithheldEvents: when full, the oldest event is erased before the
      // new one is pushed.
      if (withheld.size() >= kMaxWithheldEvents) withheld.erase(withheld.begin());
      withheld.push_back(std::move(*steer.event));
    }
    answer(steer.reply, std::move(ack));
  }

  void renew() {
    const auto candidate = Clock::now() + renewal_;
    // The hard deadline only moves later. With 5 minutes left and a renewal of 10, it becomes 10
    // minutes away; with 15 left, it stays. The client's copy follows the change.
    if (candidate <= hard_deadline_) return;
    hard_deadline_ = candidate;
    client_.hard_deadline = candidate;
    LOG_INFO(kLogTarget, "steer success: renewed hard deadline (" + base::duration_text(renewal_) +
                             " from now)");
  }

  AcpClient& client_;
  std::string session_id_;
  std::uint64_t expected_id_;
  std::chrono::nanoseconds idle_limit_;
  Clock::time_point hard_deadline_;
  std::chrono::nanoseconds renewal_;
  Clock::time_point idle_deadline_;
  Clock::time_point last_activity_;
  // Empty when the client held no receiver, so no steer branch is ever offered.
  std::optional<pool::SteerReceiver> steer_;
  std::optional<PendingSteer> pending_;
};

}  // namespace

runtime::awaitable<expected<json, AcpError>> AcpClient::read_until_response_with_idle_timeout(
    std::string session_id, std::uint64_t expected_id, std::chrono::nanoseconds idle_limit,
    runtime::Clock::time_point hard_deadline, std::chrono::nanoseconds renewal) {
  TurnReader reader(*this, std::move(session_id), expected_id, idle_limit, hard_deadline, renewal);
  co_return co_await reader.run();
}

runtime::awaitable<expected<StopReason, AcpError>>
AcpClient::session_prompt_blocks_with_idle_timeout(std::string session_id,
                                                   std::vector<std::string> blocks,
                                                   std::chrono::nanoseconds idle_limit,
                                                   std::chrono::nanoseconds max_turn_time) {
  // Per-turn state is reset before anything is sent, so text, tool titles and withheld events from
  // an earlier turn do not carry over.
  turn_text = TurnText{};
  last_tool_title.reset();
  recent_tool_titles.clear();
  withheld_events.clear();
  // Lines queued before the prompt are served first; an error there ends the turn before any
  // request is written.
  if (auto queued = co_await serve_queued_lines(); !queued) {
    co_return unexpected(std::move(queued).error());
  }
  json params = build_prompt_params(session_id, blocks);
  // max_turn_time sets both the first hard deadline and the length of each renewal.
  const auto deadline = Clock::now() + max_turn_time;
  hard_deadline = deadline;
  usage.begin_turn(session_id);
  const std::uint64_t id = next_request_id++;
  pending_prompt_id = id;
  json request = {
      {"id", id}, {"jsonrpc", "2.0"}, {"method", "session/prompt"}, {"params", std::move(params)}};
  LOG_DEBUG(kWireLogTarget, outgoing_wire_log_text(request));
  auto written = co_await write_ndjson(request);
  // A failed write leaves no prompt in flight, so its id and deadline are cleared.
  if (!written) {
    pending_prompt_id.reset();
    hard_deadline.reset();
    co_return unexpected(std::move(written).error());
  }
  auto result = co_await read_until_response_with_idle_timeout(std::move(session_id), id,
                                                               idle_limit, deadline, max_turn_time);
  if (!result) {
    // After an idle or hard timeout the prompt stays unanswered, so its id and hard deadline stay
    // set; any other error clears them.
    if (!result.error().is<AcpError::IdleTimeout>() &&
        !result.error().is<AcpError::HardTimeout>()) {
      pending_prompt_id.reset();
      hard_deadline.reset();
    }
    co_return unexpected(std::move(result).error());
  }
  pending_prompt_id.reset();
  hard_deadline.reset();
  co_return parse_stop_reason(*result);
}

}  // namespace tavrel::acp
