// The handshake and the agent's own login.
#include "acp/client.hpp"
#include "acp/requests.hpp"
#include "authenticate.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"

namespace tavrel::acp {

namespace {

using nlohmann::json;

// Walks result["_meta"]["steering"]["supported"] one key at a time and gives false as soon as a
// level is not an object or lacks the key; only a JSON boolean true counts, so
// {"_meta":{"steering":{"supported":"yes"}}} yields false.
bool advertises_steering(const json& result) {
  const json* at = &result;
  for (std::string_view name : {"_meta", "steering", "supported"}) {
    if (!at->is_object()) return false;
    auto next = at->find(name);
    if (next == at->end()) return false;
    at = &*next;
  }
  return at->is_boolean() && at->get<bool>();
}

// The id is echoed unchanged, in whatever JSON type the agent used, so the agent can match this
// answer to its elicitation request.
json elicitation_answer(const json& id, std::string_view action) {
  return json{{"id", id}, {"jsonrpc", "2.0"}, {"result", {{"action", std::string(action)}}}};
}

}  // namespace

// On a failed request the error is returned before steering_supported is touched, so the flag
// keeps its earlier value; on success the flag is set from the result before the result is logged
// and returned.
runtime::awaitable<expected<json, AcpError>> AcpClient::initialize() {
  std::string method = "initialize";
  json params = build_initialize_params();
  auto result = co_await send_request(std::move(method), std::move(params));
  if (!result) co_return result;
  steering_supported = advertises_steering(*result);
  LOG_DEBUG(kInitLogTarget, "initialize response: " + base::dump_compact(*result));
  co_return result;
}

runtime::awaitable<expected<json, AcpError>> AcpClient::authenticate_with_url_elicitation(
    std::string method_id, LoginPresenter presenter) {
  // The request is built and written here rather than through send_request so that its answer is
  // read by read_authenticate_response, which serves URL elicitations while the login waits; no
  // deadline is passed to that read.
  const std::uint64_t id = next_request_id++;
  const json request = {{"id", id},
                        {"jsonrpc", "2.0"},
                        {"method", "authenticate"},
                        {"params", {{"methodId", std::move(method_id)}}}};
  LOG_DEBUG(kWireLogTarget, "\u2192 authenticate id=" + std::to_string(id));
  // Lines already waiting from the agent are served first, as send_request also does, before the
  // request is written.
  if (auto queued = co_await serve_queued_lines(); !queued) {
    co_return unexpected(std::move(queued).error());
  }
  auto written = co_await write_ndjson(request);
  if (!written) co_return unexpected(std::move(written).error());
  co_return co_await read_authenticate_response(id, std::move(presenter));
}

runtime::awaitable<expected<json, AcpError>> AcpClient::read_authenticate_response(
    std::uint64_t expected_id, LoginPresenter presenter) {
  for (;;) {
    auto line = co_await read_line();
    if (!line) co_return unexpected(std::move(line).error());
    const std::string_view trimmed = base::trim_unicode_whitespace(*line);
    if (trimmed.empty()) continue;
    auto message = base::parse_json_strict(trimmed);
    if (!message) {
      LOG_WARN(kWireLogTarget, "invalid JSON during authenticate: " + message.error().message);
      continue;
    }
    if (is_answer_to(*message, expected_id)) co_return answer_result(std::move(*message));
    const std::string* found = method_of(*message);
    if (found == nullptr) continue;
    std::string method = *found;
    LOG_DEBUG(kWireLogTarget, "\u2190 " + method + " during authenticate");
    if (method != "elicitation/create") {
      auto served = co_await serve_agent_message(std::move(*message), method);
      if (!served) co_return unexpected(std::move(served).error());
      continue;
    }

    // An elicitation request without an id could not be answered, so it ends the login with a
    // protocol error.
    auto id = message->find("id");
    if (id == message->end()) {
      co_return unexpected(AcpError::protocol("URL elicitation request is missing an id"));
    }
    const json request_id = *id;
    auto elicitation = parse_url_elicitation(*message);
    if (!elicitation) co_return unexpected(std::move(elicitation).error());
    const auto user_code = bounded_user_code(elicitation->message);
    auto shown = presenter(elicitation->url, user_code);
    // The answer is written before the presenter's error is returned, so a failed presentation
    // still sends "cancel" instead of leaving the agent's request open.
    const json answer = elicitation_answer(request_id, shown ? "accept" : "cancel");
    auto answered = co_await write_ndjson(answer);
    if (!answered) co_return unexpected(std::move(answered).error());
    // After "accept" the loop goes on reading until the answer to expected_id arrives.
    if (!shown) co_return unexpected(std::move(shown).error());
  }
}

}  // namespace tavrel::acp
