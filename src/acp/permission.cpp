/*
 * Chooses the answer to an agent's permission request. permission_response approves only when
 * relay_command::is_relay_command accepts the params and the first "allow_once" option has a text
 * optionId; anything else goes to permission_denial_response, which selects the first
 * "reject_once" option, answers cancelled when there is none, and fails when that option has no
 * text optionId. Both builders wrap the outcome in a JSON-RPC answer that echoes the request id.
 */
#include "acp/permission.hpp"

#include "base/debug_text.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "relay_command.hpp"

namespace tavrel::acp {

namespace {

using nlohmann::json;

// The first option of that kind (compared exactly), or null.
const json* first_option(const std::vector<json>& options, std::string_view kind) {
  // Options that are not objects, or whose "kind" is not a text, are skipped; only the first match
  // is returned, so a later option of the same kind is never tried even when the first lacks a
  // usable optionId.
  for (const auto& option : options) {
    if (!option.is_object()) continue;
    auto it = option.find("kind");
    if (it != option.end() && it->is_string() && it->get_ref<const std::string&>() == kind) {
      return &option;
    }
  }
  return nullptr;
}

const std::string* option_id(const json& option) {
  auto it = option.find("optionId");
  if (it == option.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

json cancel_for_missing_reject(const json& id) {
  LOG_WARN(kPermissionLogTarget, "no reject_once option found in permission request id=" +
                                     base::dump_compact(id) + ", cancelling");
  return permission_response_cancelled(id);
}

}  // namespace

json permission_response_selected(const json& id, std::string_view option) {
  json outcome = {{"optionId", std::string(option)}, {"outcome", "selected"}};
  return json{{"id", id}, {"jsonrpc", "2.0"}, {"result", {{"outcome", std::move(outcome)}}}};
}

json permission_response_cancelled(const json& id) {
  json outcome = {{"outcome", "cancelled"}};
  return json{{"id", id}, {"jsonrpc", "2.0"}, {"result", {{"outcome", std::move(outcome)}}}};
}

expected<json, AcpError> permission_response(const json& id, const json& params,
                                             const std::vector<json>& options) {
  if (relay_command::is_relay_command(params) && !options.empty()) {
    if (const json* allow = first_option(options, "allow_once")) {
      // An "allow_once" option without a text optionId does not fail the request; it falls through
      // to the denial path.
      if (const std::string* allow_id = option_id(*allow)) {
        LOG_INFO(kPermissionLogTarget,
                 "approving the tavrel CLI outside the sandbox: permission id=" +
                     base::dump_compact(id) + " optionId=" + base::debug_quoted(*allow_id));
        return permission_response_selected(id, *allow_id);
      }
    }
  }
  return permission_denial_response(id, options);
}

expected<json, AcpError> permission_denial_response(const json& id,
                                                    const std::vector<json>& options) {
  if (options.empty()) return cancel_for_missing_reject(id);
  const json* reject = first_option(options, "reject_once");
  if (reject == nullptr) return cancel_for_missing_reject(id);
  const std::string* reject_id = option_id(*reject);
  // Unlike the allow path, a "reject_once" option without a text optionId is an error, not a fall
  // back to cancelled.
  if (reject_id == nullptr) return unexpected(AcpError::protocol("reject_once option missing optionId"));
  LOG_INFO(kPermissionLogTarget, "rejecting permission id=" + base::dump_compact(id) +
                                     " with reject_once optionId=" + base::debug_quoted(*reject_id));
  return permission_response_selected(id, *reject_id);
}

}  // namespace tavrel::acp
