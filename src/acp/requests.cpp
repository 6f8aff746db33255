// Requests to the agent and the read loop that waits for their answers.
#include "acp/requests.hpp"

#include "acp/client.hpp"
#include "acp/wire.hpp"
#include "base/json.hpp"
#include "base/json_member.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"
#include "runtime/select.hpp"
#include "runtime/time.hpp"

namespace tavrel::acp {

namespace {

using nlohmann::json;

}  // namespace

bool is_answer_to(const json& message, std::uint64_t id) {
  // An object with a "method" is a request or notification from the agent, never an answer, even
  // when its id matches.
  if (!message.is_object() || message.contains("method")) return false;
  auto found = message.find("id");
  if (found == message.end()) return false;
  return base::json_unsigned(*found) == id;
}

expected<json, AcpError> answer_result(json answer) {
  // "error" is checked first, so an answer carrying both members fails; an answer with neither
  // yields JSON null.
  if (auto error = answer.find("error"); error != answer.end()) {
    return unexpected(agent_error_from_json(*error));
  }
  auto result = answer.find("result");
  if (result == answer.end()) return json(nullptr);
  return std::move(*result);
}

json method_not_found(const json& id, std::string_view method) {
  json error = {{"code", kMethodNotFound}, {"message", "Method not found: " + std::string(method)}};
  return json{{"error", std::move(error)}, {"id", id}, {"jsonrpc", "2.0"}};
}

const std::string* method_of(const json& message) {
  if (!message.is_object()) return nullptr;
  auto method = message.find("method");
  if (method == message.end() || !method->is_string()) return nullptr;
  return &method->get_ref<const std::string&>();
}

// Takes the next id, serves waiting lines, writes the request, then waits for its answer;
// zeroize_wire_secrets runs on the request on every path once writing is over or abandoned,
// including when serving queued lines fails before the write.
runtime::awaitable<expected<json, AcpError>> AcpClient::send_request(std::string method,
                                                                     json params) {
  const std::uint64_t id = next_request_id++;  // wraps at the 64-bit limit
  json request = {
      {"id", id}, {"jsonrpc", "2.0"}, {"method", std::move(method)}, {"params", std::move(params)}};
  LOG_DEBUG(kWireLogTarget, outgoing_wire_log_text(request));
  if (auto queued = co_await serve_queued_lines(); !queued) {
    zeroize_wire_secrets(request);
    co_return unexpected(std::move(queued).error());
  }
  if (options_.write_timeout < options_.request_timeout) {
    // The write's own, shorter limit always ends a stuck write first.
    auto written = co_await write_ndjson(request);
    zeroize_wire_secrets(request);
    if (!written) co_return unexpected(std::move(written).error());
  } else {
    auto write = write_ndjson(request);
    auto written = co_await runtime::with_timeout(options_.request_timeout, std::move(write));
    zeroize_wire_secrets(request);
    // An empty outer result means request_timeout ran out during the write; an inner error is the
    // write's own failure.
    if (!written) co_return unexpected(AcpError(AcpError::Timeout{options_.request_timeout}));
    if (!*written) co_return unexpected(std::move(*written).error());
  }
  // The answer's deadline starts only after the write finishes, so a whole request can take the
  // write time plus request_timeout.
  co_return co_await read_answer(id, runtime::Clock::now() + options_.request_timeout);
}

// Each pass waits for the next output line or the deadline. Unparsable lines are skipped, the
// answer to expected_id ends the read with its result, and every other message is served first; a
// serving error ends the read. A timeout reports request_timeout whatever deadline was passed.
runtime::awaitable<expected<json, AcpError>> AcpClient::read_answer(
    std::uint64_t expected_id, std::optional<runtime::Clock::time_point> deadline) {
  for (;;) {
    // The deadline is one more source of the wait, not a bounded wait around it: no timer is
    // started and cancelled per line.
    auto output = agent_output();
    runtime::Select select(runtime::SelectOrder::kPriority);
    auto line_branch = select.add(output);
    std::optional<runtime::Deadline> limit;
    if (deadline) limit.emplace(*deadline);
    auto limit_branch = select.add(limit ? &*limit : nullptr);
    const std::size_t fired = co_await select.wait();
    if (fired == limit_branch) {
      co_return unexpected(AcpError(AcpError::Timeout{options_.request_timeout}));
    }
    auto line = line_from(select.take(line_branch));
    if (!line) co_return unexpected(std::move(line).error());
    auto message = receive_agent_line(*line);
    if (!message) continue;
    if (is_answer_to(*message, expected_id)) co_return answer_result(std::move(*message));
    auto served = co_await serve_unanswered(std::move(*message));
    if (!served) co_return unexpected(std::move(served).error());
  }
}

// Drains only lines that are already available, never waiting: a poll that yields nothing returns
// at once. Messages are served as in read_answer and unparsable lines are skipped.
runtime::awaitable<expected<void, AcpError>> AcpClient::serve_queued_lines() {
  for (;;) {
    auto output = agent_output();
    runtime::PollContext cx;
    auto item = output.poll(cx);
    if (!item) co_return expected<void, AcpError>{};  // nothing queued
    // The end of the output, or an error, is left for the request's own read, after its write.
    if (!*item) co_return expected<void, AcpError>{};
    if (!**item) {
      // This item is kept in output_state_.held rather than dropped, and draining stops there.
      output_state_.held = std::move(**item);
      co_return expected<void, AcpError>{};
    }
    auto line = line_from(std::move(*item));
    if (!line) co_return unexpected(std::move(line).error());
    auto message = receive_agent_line(*line);
    if (!message) continue;
    auto served = co_await serve_unanswered(std::move(*message));
    if (!served) co_return served;
  }
}

// serve_agent_message has already sent "method not found" for an unknown request with an id; here
// the unknown method is only logged.
runtime::awaitable<expected<void, AcpError>> AcpClient::serve_unanswered(json message) {
  const std::string* method = method_of(message);
  if (method == nullptr) {
    // An answer to another request (one given up on, or not sent), or no usable method.
    co_return expected<void, AcpError>{};
  }
  std::string name = *method;
  auto served = co_await serve_agent_message(std::move(message), name);
  if (!served) co_return unexpected(std::move(served).error());
  if (*served == Served::kUnknownMethod) {
    LOG_DEBUG(kWireLogTarget, "ignoring unknown method: " + name);
  }
  co_return expected<void, AcpError>{};
}

runtime::awaitable<expected<json, AcpError>> AcpClient::read_until_response(
    std::uint64_t expected_id) {
  // Without a deadline the read waits until the answer arrives or reading fails.
  return read_answer(expected_id, std::nullopt);
}

// A line that is not strict JSON is reported to the observer as "acp_parse_error" with the error
// and the trimmed line, logged as a warning and skipped; a parsed message is reported as
// "acp_read" before it is returned.
std::optional<json> AcpClient::receive_agent_line(std::string_view line) const {
  const std::string_view trimmed = base::trim_unicode_whitespace(line);
  if (trimmed.empty()) return std::nullopt;
  LOG_DEBUG(kWireLogTarget, "\u2190 " + std::string(trimmed));
  auto message = base::parse_json_strict(trimmed);
  if (!message) {
    if (observer) {
      json payload = {{"error", message.error().message}, {"line", std::string(trimmed)}};
      observer->emit("acp_parse_error", agent_index, observer_context, std::move(payload));
    }
    LOG_WARN(kWireLogTarget,
             "failed to parse line as JSON: " + message.error().message + " \u2014 skipping");
    return std::nullopt;
  }
  if (observer) observer->emit("acp_read", agent_index, observer_context, *message);
  return std::move(*message);
}

// A session update gives kToolCallStarted when handle_session_update returns true. Any unknown
// message with an id gets an error answer: {"id":9,"method":"fs/read_text_file"} gets code -32601,
// "Method not found: fs/read_text_file" and id 9. One without an id gets no answer; both give
// kUnknownMethod.
runtime::awaitable<expected<Served, AcpError>> AcpClient::serve_agent_message(json message,
                                                                              std::string method) {
  if (method == "session/update") {
    co_return handle_session_update(message) ? Served::kToolCallStarted : Served::kHandled;
  }
  if (method == "session/request_permission") {
    auto handled = co_await handle_permission_request(std::move(message));
    if (!handled) co_return unexpected(std::move(handled).error());
    co_return Served::kHandled;
  }
  if (method == "_goose/unstable/session/update") {
    handle_goose_usage_update(message);
    co_return Served::kHandled;
  }
  if (auto id = message.find("id"); id != message.end()) {
    const json answer = method_not_found(*id, method);
    auto written = co_await write_ndjson(answer);
    if (!written) co_return unexpected(std::move(written).error());
  }
  co_return Served::kUnknownMethod;
}

}  // namespace tavrel::acp
