// Classifiers for commands whose meaning lies in their arguments: a package script or
// build-tool target name ("test:unit", "build", "deploy-prod"), a git command line and a command
// line of the gh tool of the GitHub code-hosting service. The word classifier calls them.
// Pure functions; they never fail and never throw.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "run_labels/command_class.hpp"

namespace tavrel::run_labels {

// The class a script or target name suggests (ASCII letters compared in lower case), with the
// command word as detail; none when the name suggests nothing (an empty name included).
std::optional<CommandClass> classify_script(std::string_view name, std::string_view command_word);

// `args` are the words after "git" / "gh".
CommandClass classify_git(std::span<const std::string> args);
CommandClass classify_gh(std::span<const std::string> args);

// The web domain `gh` talks to, the detail of "gh api".
inline constexpr std::string_view kGhWebDomain = "github.com";

}  // namespace tavrel::run_labels
