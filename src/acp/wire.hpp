// The lines the agent client sends to an agent, and the copies of them that leave the client.
//
// Outgoing JSON-RPC messages can carry secrets: the assistant grant token under
// "_meta"."tavrel" of "session/new", and the environment handed to MCP servers (the agent's
// signing key, the owner attestation tag, the computer-link token). So:
// - a message is serialised into a buffer that wipes itself (`serialize_wire_line`);
// - every copy that goes to the observer bus or a log is a redacted copy (`redacted_wire_copy`,
//   `outgoing_wire_log_text`): grant tokens and the value of every name/value entry whose name
//   is a secret's name become "[REDACTED]";
// - once a message has been written, the request layer wipes the same secrets in the message
//   itself (`zeroize_wire_secrets`), leaving "[ZEROIZED]".
// Pure functions over values; they never fail, log or throw (except `serialize_wire_line`, which
// reports a message that cannot be serialised as a `Json` error).
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "acp/error.hpp"
#include "base/expected.hpp"
#include "base/secret.hpp"

namespace tavrel::acp {

inline constexpr std::string_view kZeroized = "[ZEROIZED]";
// The name of the computer-link token in an MCP server's environment.
inline constexpr std::string_view kLinkTokenEnvName = "TAVREL_LINK_AGENT_TOKEN";

// A serialised line: compact JSON text with object members in sorted order, no line feed.
using WireLine = std::vector<char, base::WipingAllocator<char>>;

expected<WireLine, AcpError> serialize_wire_line(const nlohmann::json& message);

// Whether an environment entry of that name holds a secret and is redacted and wiped: every
// name the harness's secret-key test flags (TAVREL_PRIVATE_KEY, TAVREL_AUTH_TAG, the grant and
// link tokens, any *_TOKEN, *_SECRET, *_KEY ...).
bool is_secret_env_name(std::string_view name);

// A deep copy for observers and logs. Wherever an object carries "_meta"."tavrel"."orv" or
// "_meta"."tavrel"."vantrelle" with a "grantToken", and wherever an object has a text "name"
// that is a secret's name and a "value", that member becomes "[REDACTED]" (a text's bytes are
// wiped first).
nlohmann::json redacted_wire_copy(const nlohmann::json& message);

// Wipes the secrets of a message that has been sent, at fixed places only: the grant tokens under
// "/params/_meta/tavrel" and the secret values of the environment entries of
// "/params/mcpServers"; each becomes "[ZEROIZED]".
void zeroize_wire_secrets(nlohmann::json& message);

// The debug log text of an outgoing message: "→ " and its redacted copy as compact JSON.
std::string outgoing_wire_log_text(const nlohmann::json& message);

}  // namespace tavrel::acp
