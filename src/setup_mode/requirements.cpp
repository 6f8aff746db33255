/*
 * Maps requirement variants and availability statuses to their names, and turns each requirement
 * into the instruction line a person is shown. Both name lookups index the header's name arrays by
 * enum value or variant index, so those arrays must keep the order of the enum and of the
 * variant's alternatives.
 */
#include "setup_mode/requirements.hpp"

#include <fmt/format.h>

#include "base/overloaded.hpp"

namespace tavrel::setup_mode::requirements {
namespace {

constexpr std::string_view kDiagnoseHint = "(open Agent runtimes in Settings to diagnose)";

// The tool's name, the first probe argument; absent when there is none.
std::optional<std::string_view> tool_name(const std::vector<std::string>& probe_args) {
  if (probe_args.empty()) return std::nullopt;
  return probe_args.front();
}

// For example, probe_args ["foo", "login"] with AdapterMissing gives "install the foo ACP adapter
// (open Agent runtimes in Settings to diagnose)". With empty probe_args and CliMissing, the line
// reads "install the agent CLI ...". Only Available uses the record's own setup_copy.
std::string cli_login_instruction(const CliLogin& login) {
  const auto tool = tool_name(login.probe_args);
  // Without a tool name the adapter rows would read "the the agent": they name the agent's
  // adapter instead.
  const std::string adapter =
      tool ? fmt::format("the {} ACP adapter", *tool) : std::string("the agent's ACP adapter");
  const std::string_view name = tool ? *tool : std::string_view("the agent");
  switch (login.availability) {
    case AcpAvailabilityStatus::Available:
      return login.setup_copy;
    case AcpAvailabilityStatus::AdapterMissing:
      return fmt::format("install {} {}", adapter, kDiagnoseHint);
    case AcpAvailabilityStatus::AdapterOutdated:
      return fmt::format("reinstall {} — the installed version is outdated {}", adapter,
                         kDiagnoseHint);
    case AcpAvailabilityStatus::CliMissing:
      return fmt::format("install {} CLI {}", name, kDiagnoseHint);
    case AcpAvailabilityStatus::NotInstalled:
      return fmt::format("install {} {}", name, kDiagnoseHint);
  }
  // Reached only for a value outside the listed enumerators.
  return login.setup_copy;
}

std::string native_capability_instruction(const NativeCapability& native) {
  // Only the status "unavailable" with one of the five listed reason codes gets its own line.
  // Every other status or reason falls back to the sign-in line.
  if (native.status == "unavailable") {
    const std::string& reason = native.reason_code;
    if (reason == "offline") return "restore network connectivity for Orv";
    if (reason == "billing_required") return "resolve the Keelbrook account entitlement for Orv";
    if (reason == "native_broker_unavailable")
      return "restart Tavrel to restore Orv's native broker";
    if (reason == "grant_exchange_unavailable")
      return "Orv is not enabled on this installation yet";
    if (reason == "keelbrook_auth_unavailable") {
      return "check your connection so Tavrel can reach your Keelbrook account";
    }
  }
  return "Sign in to use Orv";
}

}  // namespace

std::string_view status_name(AcpAvailabilityStatus status) {
  return kStatusNames[static_cast<std::size_t>(status)];
}

// A linear search that inverts status_name; an unknown name gives none.
std::optional<AcpAvailabilityStatus> status_from_name(std::string_view name) {
  for (std::size_t i = 0; i < std::size(kStatusNames); ++i) {
    if (kStatusNames[i] == name) return static_cast<AcpAvailabilityStatus>(i);
  }
  return std::nullopt;
}

std::string_view RequirementPayload::surface() const { return kSurfaceNames[value.index()]; }

std::string RequirementPayload::instruction() const {
  return std::visit(
      base::Overloaded{
          [](const NormalizedField& f) {
            return fmt::format("set the **{}** field in Edit Agent dropdowns", f.field);
          },
          [](const EnvKey& e) {
            return fmt::format("set `{}` in Edit Agent → Environment variables", e.key);
          },
          [](const CliLogin& login) { return cli_login_instruction(login); },
          [](const CliConfigInvalid& invalid) {
            const auto tool = tool_name(invalid.probe_args);
            // For example, probe_args ["foo"] names ~/.foo/config.toml. With no probe arguments,
            // the sentence names the agent's config file instead.
            const std::string file = tool ? fmt::format("~/.{}/config.toml", *tool)
                                          : std::string("the agent's config file");
            return fmt::format("{} is invalid: {} — fix the config and restart the agent", file,
                               invalid.diagnostic);
          },
          [](const GitBash&) { return fmt::format("install Git for Windows {}", kDiagnoseHint); },
          [](const NativeCapability& native) { return native_capability_instruction(native); },
      },
      value);
}

}  // namespace tavrel::setup_mode::requirements
