// What a setup payload says the agent still lacks: one `RequirementPayload` per missing piece of
// configuration, and the one-line instruction a person is shown for it.
//
// Plain values that own their texts and lists; `instruction` is pure and never fails.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tavrel::setup_mode::requirements {

// Whether an agent adapter and its command-line tool are installed. Written as its name.
enum class AcpAvailabilityStatus {
  Available,
  AdapterMissing,
  AdapterOutdated,
  CliMissing,
  NotInstalled
};

// "available", "adapter_missing", "adapter_outdated", "cli_missing", "not_installed".
std::string_view status_name(AcpAvailabilityStatus status);
std::optional<AcpAvailabilityStatus> status_from_name(std::string_view name);

// A setting chosen in the Edit Agent dropdowns.
struct NormalizedField {
  std::string field;
  friend bool operator==(const NormalizedField&, const NormalizedField&) = default;
};
// An environment variable the agent needs.
struct EnvKey {
  std::string key;
  friend bool operator==(const EnvKey&, const EnvKey&) = default;
};
// A tool that needs a sign-in; `probe_args` starts with the tool's name.
struct CliLogin {
  std::vector<std::string> probe_args;
  std::string setup_copy;
  AcpAvailabilityStatus availability = AcpAvailabilityStatus::Available;
  friend bool operator==(const CliLogin&, const CliLogin&) = default;
};
// A tool whose configuration file is broken.
struct CliConfigInvalid {
  std::vector<std::string> probe_args;
  std::string setup_copy;
  std::string diagnostic;
  friend bool operator==(const CliConfigInvalid&, const CliConfigInvalid&) = default;
};
// Git for Windows is missing.
struct GitBash {
  friend bool operator==(const GitBash&, const GitBash&) = default;
};
// A capability of the platform itself that is not available.
struct NativeCapability {
  std::string capability;
  std::string status;
  std::string reason_code;
  std::string audience;
  friend bool operator==(const NativeCapability&, const NativeCapability&) = default;
};

// Written as one JSON object whose "surface" names the variant.
struct RequirementPayload {
  std::variant<NormalizedField, EnvKey, CliLogin, CliConfigInvalid, GitBash, NativeCapability>
      value;

  template <class T>
  bool is() const {
    return std::holds_alternative<T>(value);
  }
  // The variant's "surface" name.
  std::string_view surface() const;
  // The one-line instruction shown for it (Markdown, not escaped).
  std::string instruction() const;

  friend bool operator==(const RequirementPayload&, const RequirementPayload&) = default;
};

// The surface names in declared order.
inline constexpr std::string_view kSurfaceNames[] = {"normalized_field", "env_key",
                                                     "cli_login",        "cli_config_invalid",
                                                     "git_bash",         "native_capability"};
inline constexpr std::string_view kStatusNames[] = {
    "available", "adapter_missing", "adapter_outdated", "cli_missing", "not_installed"};

}  // namespace tavrel::setup_mode::requirements
