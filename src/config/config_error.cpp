#include "config/config_error.hpp"

#include <cstdio>

namespace tavrel::config {
namespace {

// A quoted, escaped rendering of a text.
std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[12];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace

ConfigError ConfigError::io(std::string os_error_text) {
  return ConfigError(Kind::Io, std::move(os_error_text));
}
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
  return detail_;
}

std::string ConfigError::debug() const {
  switch (kind_) {
    case Kind::Io:
      return "Io(" + quoted(detail_) + ")";
    case Kind::KeyParse:
      return "KeyParse(" + quoted(detail_) + ")";
    case Kind::ConfigFile:
      return "ConfigFile(" + quoted(detail_) + ")";
  }
  return detail_;
}

std::optional<std::string> ConfigError::cause() const {
  if (kind_ == Kind::ConfigFile) return std::nullopt;
  return detail_;
}

}  // namespace tavrel::config
