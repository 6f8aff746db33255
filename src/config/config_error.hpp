// The configuration error: what stops the harness from building its configuration record or
// reading its rules file.
//
// Three variants, each rendering a fixed text:
//   Io          "failed to read file: {}"        the operating system's error text (no path)
//   KeyParse    "failed to parse nostr keys: {}" the key library's error text
//   ConfigFile  "config file error: {}"          a validation text, whatever the value's source
// `debug()` is the variant name followed by the payload's quoted, escaped text in parentheses;
// `cause()` is the underlying error's text for Io and KeyParse, nothing for ConfigFile.
// Plain value; never holds a secret.
#pragma once

#include <optional>
#include <string>
#include <system_error>

namespace tavrel::config {

class ConfigError {
 public:
  enum class Kind { Io, KeyParse, ConfigFile };

  static ConfigError io(std::string os_error_text);
  static ConfigError io(const std::error_code& ec);
  static ConfigError key_parse(std::string key_error_text);
  static ConfigError config_file(std::string text);

  Kind kind() const { return kind_; }
  // The payload: the error text of Io and KeyParse, the validation text of ConfigFile.
  const std::string& detail() const { return detail_; }

  std::string to_string() const;  // display text
  std::string debug() const;
  std::optional<std::string> cause() const;

  friend bool operator==(const ConfigError&, const ConfigError&) = default;

 private:
  ConfigError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
  Kind kind_;
  std::string detail_;
};

}  // namespace tavrel::config
