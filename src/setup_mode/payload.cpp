/*
 * Reads the setup payload from the environment and turns it into the nudge message. The message
 * has a bold agent name, one bullet per requirement, a closing sentence chosen from the mix of
 * requirement kinds, and then a fenced JSON block of the whole payload. The JSON uses
 * ordered_json, so keys come out in the order they are set.
 */
#include "setup_mode/payload.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <stdexcept>

#include "base/json.hpp"
#include "base/overloaded.hpp"
#include "base/utf8.hpp"
#include "setup_mode/payload_reader.hpp"

namespace tavrel::setup_mode {
namespace {

using Json = nlohmann::ordered_json;
using namespace requirements;

Json requirement_json(const RequirementPayload& requirement) {
  // "surface" is set first for every requirement; the fields that follow depend on the variant
  // alternative, and GitBash adds none.
  Json out = Json::object();
  out["surface"] = std::string(requirement.surface());
  std::visit(base::Overloaded{
                 [&](const NormalizedField& f) { out["field"] = f.field; },
                 [&](const EnvKey& e) { out["key"] = e.key; },
                 [&](const CliLogin& l) {
                   out["probe_args"] = l.probe_args;
                   out["setup_copy"] = l.setup_copy;
                   // Availability is written as its status name, not as a number.
                   out["availability"] = std::string(status_name(l.availability));
                 },
                 [&](const CliConfigInvalid& c) {
                   out["probe_args"] = c.probe_args;
                   out["setup_copy"] = c.setup_copy;
                   out["diagnostic"] = c.diagnostic;
                 },
                 [&](const GitBash&) {},
                 [&](const NativeCapability& n) {
                   out["capability"] = n.capability;
                   out["status"] = n.status;
                   out["reason_code"] = n.reason_code;
                   out["audience"] = n.audience;
                 },
             },
             requirement.value);
  return out;
}

}  // namespace

expected<std::optional<SetupPayload>, std::string> SetupPayload::from_env() {
  // Read as raw bytes: text that is not UTF-8 is no payload, which the parsing step decides.
  const char* raw = std::getenv(std::string(kSetupPayloadEnv).c_str());
  // An unset variable means no payload, not an error.
  if (raw == nullptr) return std::optional<SetupPayload>{};
  return from_raw_env_value(std::string_view(raw));
}

expected<std::optional<SetupPayload>, std::string> SetupPayload::from_raw_env_value(
    std::optional<std::string_view> raw) {
  // Unset, empty and non-UTF-8 values all mean no payload; only UTF-8 text that the reader rejects
  // is an error, and its message is prefixed with the variable name.
  if (!raw || raw->empty() || !base::is_valid_utf8(*raw)) return std::optional<SetupPayload>{};
  auto payload = read_setup_payload(*raw);
  if (!payload)
    return unexpected(fmt::format("malformed {}: {}", kSetupPayloadEnv, payload.error()));
  return std::optional<SetupPayload>(std::move(*payload));
}

// The checks run in a fixed priority order. Git Bash beats everything, then all native, then any
// native, then all config-invalid, then none config-invalid. For example, an EnvKey together with
// a CliConfigInvalid passes every check and reaches the last, mixed sentence. all_of is true on an
// empty list, and nudge_body calls this only with at least one requirement.
std::string_view closing_sentence(const std::vector<RequirementPayload>& reqs) {
  auto any = [&](auto pred) { return std::any_of(reqs.begin(), reqs.end(), pred); };
  auto all = [&](auto pred) { return std::all_of(reqs.begin(), reqs.end(), pred); };
  auto git_bash = [](const RequirementPayload& r) { return r.is<GitBash>(); };
  auto native = [](const RequirementPayload& r) { return r.is<NativeCapability>(); };
  auto config_invalid = [](const RequirementPayload& r) { return r.is<CliConfigInvalid>(); };
  if (any(git_bash)) {
    return "Open Agent runtimes in Settings, install Git for Windows, then re-check and restart "
           "the agent.";
  }
  if (all(native)) return "Resolve the native Tavrel requirement above, then restart the agent.";
  if (any(native)) {
    return "Resolve the native Tavrel requirement above and the remaining configuration items, "
           "then restart the agent.";
  }
  if (all(config_invalid)) return "Fix the config file(s) and restart the agent.";
  if (!any(config_invalid)) return "Open Edit Agent in the Tavrel app to set these.";
  return "Open Edit Agent in the Tavrel app for the Tavrel-managed fields; fix the external CLI "
         "config files manually and restart the agent.";
}

std::string SetupPayload::nudge_body() const {
  std::string text;
  if (requirements.empty()) {
    text = fmt::format(
        "**{}** needs configuration before it can respond. Open Edit Agent to configure it.",
        agent_name);
  } else {
    std::string bullets;
    for (const auto& requirement : requirements) {
      // The newline goes between bullets only, so the list has no trailing newline before the
      // blank line.
      if (!bullets.empty()) bullets += '\n';
      bullets += "- " + requirement.instruction();
    }
    text = fmt::format("**{}** needs configuration before it can respond:\n{}\n\n{}", agent_name,
                       bullets, closing_sentence(requirements));
  }
  // The JSON block is fenced with kConfigNudgeInfo as its info string, after the human-readable
  // text.
  return fmt::format("{}\n\n```{}\n{}\n```", text, kConfigNudgeInfo, to_json_text());
}

nlohmann::ordered_json SetupPayload::to_json() const {
  Json out = Json::object();
  out["agent_name"] = agent_name;
  out["agent_pubkey"] = agent_pubkey;
  Json list = Json::array();
  for (const auto& requirement : requirements) list.push_back(requirement_json(requirement));
  out["requirements"] = std::move(list);
  return out;
}

std::string SetupPayload::to_json_text() const {
  // Every text was read as UTF-8 or built in code, so strict dumping cannot fail.
  try {
    return to_json().dump();
  } catch (const nlohmann::json::exception&) {
    throw std::logic_error("SetupPayload must be serializable to JSON");
  }
}

}  // namespace tavrel::setup_mode
