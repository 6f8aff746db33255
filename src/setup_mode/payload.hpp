// The setup payload: the JSON document in `TAVREL_ACP_SETUP_PAYLOAD` with which the launcher says
// that the agent cannot work yet (its name, its key, what it still lacks), and the configuration
// nudge composed from it.
//
// Reading accepts the payload as an object (keys in any order, unknown keys ignored at every
// level) or as an array of its three values in field order, through the strict JSON reader
// (duplicate members, trailing data and deep nesting are refused). Error texts use the fixed
// wording "missing field `{}`", "duplicate field `{}`", "unknown variant `{}`, expected {}",
// "invalid type: {}, expected {}" and "invalid length {}, expected {}".
//
// Pure computation on values; nothing here touches the network. The payload is read once at
// start-up and then only read.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/expected.hpp"
#include "setup_mode/requirements.hpp"

namespace tavrel::setup_mode {

inline constexpr std::string_view kSetupPayloadEnv = "TAVREL_ACP_SETUP_PAYLOAD";
// The info string of the fenced block that carries the payload at the end of a nudge.
inline constexpr std::string_view kConfigNudgeInfo = "tavrel:config-nudge";

struct SetupPayload {
  std::string agent_name;
  // Carried unchanged into the nudge's JSON block; used for nothing else.
  std::string agent_pubkey;
  std::vector<requirements::RequirementPayload> requirements;

  // The variable's payload: none when it is unset, not UTF-8 or empty; otherwise the parsed
  // payload or "malformed TAVREL_ACP_SETUP_PAYLOAD: {}" with the parser's message.
  static expected<std::optional<SetupPayload>, std::string> from_env();
  // The same on the variable's raw text (not trimmed).
  static expected<std::optional<SetupPayload>, std::string> from_raw_env_value(
      std::optional<std::string_view> raw);

  // The complete text of a nudge message: headline, one bullet per requirement, the closing
  // sentence, then the payload as a fenced "tavrel:config-nudge" JSON block.
  std::string nudge_body() const;

  // Compact JSON, keys in declared order, every field present; strings as UTF-8 with only the
  // quotation mark, the backslash and control characters escaped.
  nlohmann::ordered_json to_json() const;
  std::string to_json_text() const;

  friend bool operator==(const SetupPayload&, const SetupPayload&) = default;
};

// The closing sentence of a nudge for a non-empty list of requirements.
std::string_view closing_sentence(const std::vector<requirements::RequirementPayload>& reqs);

}  // namespace tavrel::setup_mode
