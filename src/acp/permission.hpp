// Answers to an agent's permission requests ("session/request_permission").
//
// The harness answers every request itself, at once, without asking a person: a run of the
// platform's own command-line tool that writes no file is approved with the agent's
// "allow_once" option; everything else gets the agent's "reject_once" option; a request that
// offers neither usable option is answered as cancelled. No error response is ever sent.
//
// Pure functions over JSON values (they log their decision under the target "acp::permission").
#pragma once

#include <nlohmann/json.hpp>
#include <string_view>
#include <vector>

#include "acp/error.hpp"
#include "base/expected.hpp"

namespace tavrel::acp {

inline constexpr std::string_view kPermissionLogTarget = "acp::permission";

// {"id": id, "jsonrpc": "2.0", "result": {"outcome": {"optionId": option, "outcome": "selected"}}}
nlohmann::json permission_response_selected(const nlohmann::json& id, std::string_view option_id);
// {"id": id, "jsonrpc": "2.0", "result": {"outcome": {"outcome": "cancelled"}}}
nlohmann::json permission_response_cancelled(const nlohmann::json& id);

// The answer to a request with this id, "params" (null when absent) and option list. Fails with
// the protocol error "reject_once option missing optionId" when the option to reject with has
// no text id.
expected<nlohmann::json, AcpError> permission_response(const nlohmann::json& id,
                                                       const nlohmann::json& params,
                                                       const std::vector<nlohmann::json>& options);
// The non-approving branch of `permission_response`: reject_once, or cancelled.
expected<nlohmann::json, AcpError> permission_denial_response(
    const nlohmann::json& id, const std::vector<nlohmann::json>& options);

}  // namespace tavrel::acp
