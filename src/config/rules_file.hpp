// The rules file: a TOML document whose `rules` array of tables holds the named subscription
// rules of the rules-file subscribe mode.
//
// `load_rules` reads the whole file (at most 1 MB), checks every rule, compiles each rule's
// filter expression once (refusing unknown variable and function names and wrong argument counts)
// and returns the rules in file order, or the first failure as a `ConfigError` (`Io` when the
// file cannot be read or is not UTF-8, `ConfigFile` for everything else); nothing of a failed
// load survives. Channel entries that read as UUIDs are stored in hyphenated lower-case form, so
// they match channel ids whatever standard UUID form the file used. A file with no rules is not
// an error: it logs a warning (target `tavrel_acp::config`) and gives an empty list.
//
// Runs on the start-up path with plain blocking reads; never throws on bad input.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string_view>
#include <vector>

#include "base/expected.hpp"
#include "config/config_error.hpp"
#include "filter/rules.hpp"

namespace tavrel::config {

inline constexpr std::size_t kMaxRules = 100;
inline constexpr std::size_t kMaxFilterBytes = filter::kMaxFilterBytes;

expected<std::vector<filter::SubscriptionRule>, ConfigError> load_rules(
    const std::filesystem::path& path);

// The same checks on a text already read; `path` is only shown in the zero-rules warning and in
// TOML error positions.
expected<std::vector<filter::SubscriptionRule>, ConfigError> rules_from_toml(
    std::string_view text, const std::filesystem::path& path);

}  // namespace tavrel::config
