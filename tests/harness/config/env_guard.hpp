// Test helper: runs a test with a controlled process environment. Every variable the harness
// configuration reads is unset on construction; `set`/`unset` change one; the destructor puts
// every touched variable back as it was.
#pragma once

#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "config/legacy_env.hpp"
#include "config/options.hpp"

namespace tavrel::test {

class EnvGuard {
 public:
  EnvGuard() {
    auto command = config::CliArgs::command();
    for (const auto& spec : command.options) {
      if (spec.env) unset(*spec.env);
    }
    for (const auto& [legacy, current] : config::kLegacyEnvNames) {
      unset(legacy);
      unset(current);
    }
    for (auto name : {"TAVREL_KEELBROOK_BROKER_ENDPOINT", "TAVREL_KEELBROOK_GRANT_ID",
                      "TAVREL_KEELBROOK_GRANT_TOKEN", "TAVREL_LOG"}) {
      unset(name);
    }
  }
  ~EnvGuard() {
    for (const auto& [name, value] : saved_) {
      if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
  }
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;

  void set(std::string_view name, std::string_view value) {
    remember(name);
    ::setenv(std::string(name).c_str(), std::string(value).c_str(), 1);
  }
  void unset(std::string_view name) {
    remember(name);
    ::unsetenv(std::string(name).c_str());
  }

 private:
  void remember(std::string_view name) {
    std::string key(name);
    if (saved_.count(key)) return;
    const char* v = std::getenv(key.c_str());
    saved_[key] = v ? std::optional<std::string>(v) : std::nullopt;
  }
  std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace tavrel::test
