#include "config/legacy_env.hpp"

#include <cstdlib>
#include <string>

#include "base/utf8.hpp"

namespace tavrel::config {

void propagate_legacy_env_vars() {
  for (const auto& [legacy, current] : kLegacyEnvNames) {
    const std::string current_name(current);
    const char* now = std::getenv(current_name.c_str());
    if (now && base::is_valid_utf8(now)) continue;
    const std::string legacy_name(legacy);
    const char* old = std::getenv(legacy_name.c_str());
    if (!old || !base::is_valid_utf8(old)) continue;
    // setenv copies the value; the legacy variable is left as it is.
    ::setenv(current_name.c_str(), old, 1);
  }
}

}  // namespace tavrel::config
