// What one shell command, or a whole command line, is doing: the result that the command-line
// reader, the word classifier and the script, git and gh classifiers share. A label of the
// step-label vocabulary, a kind, a priority (the most telling segment of a line wins) and usually
// a detail. Plain values; the named results below are the fixed rows every classifier draws from.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "run_progress/records.hpp"

namespace tavrel::run_labels {

using run_progress::StepKind;

struct CommandClass {
  std::optional<std::string> detail;
  std::string_view label;  // always one of the vocabulary's texts (static storage)
  bool history = false;    // the command reads the code history
  StepKind kind = StepKind::Run;
  std::uint8_t priority = 0;

  bool operator==(const CommandClass&) const = default;
};

// The named results of the word classifier. The detail a result carries is chosen by the rule
// that produces it (most take the command word).
enum class Result : std::uint8_t {
  Empty,
  Builtin,
  Waiting,
  PlainRun,
  TaskRun,
  ScriptRun,
  App,
  Environment,
  Reading,
  Containers,
  DeploymentCheck,
  PlatformTool,
  Searching,
  Web,
  Editing,
  Posting,
  Installing,
  Checking,
  Building,
  Testing,
  Deploying,
};

// The result `r` with `detail`; the results that never carry a detail (empty, waiting, platform
// tool, posting) drop it.
CommandClass make_result(Result r, std::optional<std::string> detail);

}  // namespace tavrel::run_labels
