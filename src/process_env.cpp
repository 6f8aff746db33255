/*
 * Looks up environment variables, keeping only values that are valid UTF-8.
 */
#include "process_env.hpp"

#include <cstdlib>

#include "base/utf8.hpp"

namespace tavrel::process_env {

std::optional<std::string> unicode_var(std::string_view name) {
  const std::string key(name);
  const char* raw = std::getenv(key.c_str());
  if (raw == nullptr) return std::nullopt;
  std::string value(raw);
  if (!base::is_valid_utf8(value)) return std::nullopt;
  return value;
}

bool switch_on(std::string_view name) {
  auto value = unicode_var(name);
  // Any other value, such as "TRUE" or "1", and any unset or non-UTF-8 variable, reads as off.
  return value && *value == "true";
}

}  // namespace tavrel::process_env
