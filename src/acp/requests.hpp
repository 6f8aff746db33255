// The JSON-RPC shapes the agent client's read loops share: recognising the answer to a request,
// taking its result, and the error answer to a request of a method the client does not serve.
// Pure functions over values; they never log or throw.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "acp/error.hpp"
#include "base/expected.hpp"

namespace tavrel::acp {

// JSON-RPC's "method not found".
inline constexpr std::int64_t kMethodNotFound = -32601;

// Whether the message is the answer to request `id`: it has no "method", and its "id" is a JSON
// integer equal to `id` (the text "7" and the number 7.0 are not 7).
bool is_answer_to(const nlohmann::json& message, std::uint64_t id);

// An answer's "result" (null when it has none), or the agent error its "error" member (whatever
// its value, null included) describes.
expected<nlohmann::json, AcpError> answer_result(nlohmann::json answer);

// {"error": {"code": -32601, "message": "Method not found: <method>"}, "id": id, "jsonrpc": "2.0"}
nlohmann::json method_not_found(const nlohmann::json& id, std::string_view method);

// The message's "method" when it is a text; null otherwise.
const std::string* method_of(const nlohmann::json& message);

}  // namespace tavrel::acp
