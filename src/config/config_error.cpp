/*
 * Builds configuration errors through one named constructor per kind and renders each kind three
 * ways: a prefixed display text, a debug form with the detail quoted, and an optional cause. The
 * kind chosen at construction drives every switch below.
 */
#include "config/config_error.hpp"

#include <cstdio>

#include "base/debug_text.hpp"

namespace tavrel::config {
ConfigError ConfigError::io(std::string os_error_text) {
  return ConfigError(Kind::Io, std::move(os_error_text));
}
// Only the code's message text is kept, so errors from different codes that share a message
// compare equal.
ConfigError ConfigError::io(const std::error_code& ec) { return io(ec.message()); }
ConfigError ConfigError::key_parse(std::string key_error_text) {
  return ConfigError(Kind::KeyParse, std::move(key_error_text));
}
ConfigError ConfigError::config_file(std::string text) {
  return ConfigError(Kind::ConfigFile, std::move(text));
}

std::string ConfigError::to_string() const {
  switch (kind_) {
    case Kind::Io:
      return "failed to read file: " + detail_;
    case Kind::KeyParse:
      return "failed to parse nostr keys: " + detail_;
    case Kind::ConfigFile:
      return "config file error: " + detail_;
  }
  // Reached only by a kind value outside the enum.
  return detail_;
}

std::string ConfigError::debug() const {
  switch (kind_) {
    case Kind::Io:
      return "Io(" + base::debug_quoted(detail_) + ")";
    case Kind::KeyParse:
      return "KeyParse(" + base::debug_quoted(detail_) + ")";
    case Kind::ConfigFile:
      return "ConfigFile(" + base::debug_quoted(detail_) + ")";
  }
  return detail_;
}

std::optional<std::string> ConfigError::cause() const {
  // A ConfigFile detail is the error's own text, not an underlying error, so no cause is reported.
  if (kind_ == Kind::ConfigFile) return std::nullopt;
  return detail_;
}

}  // namespace tavrel::config
