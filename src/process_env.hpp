// Reading the process environment for settings that are looked up at each use (switches,
// endpoints, keys). A variable counts only when it is set and its value is valid UTF-8; callers
// trim, compare and validate the text themselves.
//
// Reads the environment without a lock: fine as long as nothing in the process changes it
// while the harness runs (only tests do, before they start the code under test).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tavrel::process_env {

// The value of `name` when it is set and valid UTF-8; none otherwise.
std::optional<std::string> unicode_var(std::string_view name);

// Whether `name` is set, valid UTF-8 and exactly "true" (no trimming, no other spelling).
bool switch_on(std::string_view name);

}  // namespace tavrel::process_env
