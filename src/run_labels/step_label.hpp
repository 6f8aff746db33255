// Step labels: one tool call of the agent turned into what people see in run progress, posts
// and stop notices: a short label ("Reading src/main.rs", "Running tests", "Searching the web"),
// an optional detail (a path, a host, a command or skill name) and a step kind. Shell commands
// are labelled by what they do (shell_line.hpp).
//
// Pure functions: no state, no input/output, no failure; every input yields a label. Every label
// is one of the vocabulary below, "Reading "/"Editing " and a path, or the cleaned name or title
// of a tool nobody here knows.
#pragma once

#include <array>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "run_labels/command_class.hpp"

namespace tavrel::run_labels {

struct StepLabel {
  std::string label;
  std::optional<std::string> detail;
  StepKind kind = StepKind::Other;

  static StepLabel thinking() { return StepLabel{"Thinking", std::nullopt, StepKind::Think}; }

  bool operator==(const StepLabel&) const = default;
};

// Every fixed label the labelling rules produce, in their canonical order.
inline constexpr std::array<std::string_view, 49> kStepLabelVocabulary = {
    "Thinking",
    "Getting the code",
    "Saving the work",
    "Updating the branch",
    "Checking the repository",
    "Reading the code history",
    "Searching the code history",
    "Installing dependencies",
    "Running tests",
    "Checking the code",
    "Building",
    "Deploying",
    "Searching the code",
    "Reading files",
    "Editing files",
    "Running a command",
    "Running the app",
    "Checking the pull request",
    "Opening a pull request",
    "Merging",
    "Checking the build",
    "Calling a web address",
    "Reading a web page",
    "Searching the web",
    "Posting a message",
    "Using Tavrel",
    "Checking the environment",
    "Checking project notes",
    "Looking at the image",
    "Waiting",
    "Using a tool",
    "Looking at the attachment",
    "Updating the task list",
    "Loading a skill",
    "Writing a draft",
    "Delegating a task",
    "Creating an image",
    "Creating a video",
    "Creating audio",
    "Checking the creation",
    "Publishing",
    "Reading the whiteboard",
    "Editing the whiteboard",
    "Checking sign-ins",
    "Calling an API",
    "Using a connected app",
    "Working in Campaigns",
    "Checking the deployment",
    "Checking containers",
};

// Whether `label` equals one of the vocabulary's labels byte for byte.
bool is_vocabulary_label(std::string_view label);

// One ACP tool call: its title (empty when it has none), its "kind" hint, its "rawInput" (null
// when absent) and the path of its first location.
StepLabel label_tool_call(std::string_view title, std::optional<std::string_view> kind_hint,
                          const nlohmann::json& raw_input, std::optional<std::string_view> path);

// "Reading files" / "Editing files", or "Reading "/"Editing " and the path when there is one.
StepLabel reading(std::optional<std::string> path);
StepLabel editing(std::optional<std::string> path);

// The shell command a tool call's input carries: the input itself when it is a string, else the
// first usable "command", "cmd", "script", "input" or "code" member (a string, or a list of
// strings such as ["bash", "-lc", "npm test"]).
std::optional<std::string> command_of(const nlohmann::json& raw_input);

// The first of the two members that is a string with something besides white space, trimmed.
std::optional<std::string> input_text(const nlohmann::json& raw_input, std::string_view first,
                                      std::string_view second);

// The cleaned host of an absolute http or https URL; none for anything else.
std::optional<std::string> host_of(std::string_view text);

// The label of a tool of the platform's own, from the tool name after "tavrel_"; none when the
// name is not one of them.
std::optional<StepLabel> tavrel_tool(std::string_view rest, const std::optional<std::string>& host_detail);

}  // namespace tavrel::run_labels
