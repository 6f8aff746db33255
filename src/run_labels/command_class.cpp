/*
 * Maps each `Result` to a fixed label, step kind, priority and detail flag through `kResults`. The
 * table is indexed by the enumerator's numeric value, so row order must follow the enum's order
 * exactly. `make_result` reads one row and decides whether the caller's detail survives.
 * Priorities never fall from one row to the next, rising from 1 for an empty command to 85 for
 * deploying.
 */
#include "run_labels/command_class.hpp"

#include <array>

namespace tavrel::run_labels {
namespace {

struct ResultRow {
  std::string_view label;
  StepKind kind;
  std::uint8_t priority;
  bool has_detail;
};

// Indexed by Result.
constexpr std::array<ResultRow, 21> kResults = {{
    {"Running a command", StepKind::Run, 1, false},           // empty
    {"Running a command", StepKind::Run, 2, true},            // builtin
    {"Waiting", StepKind::Other, 3, false},                   // waiting
    {"Running a command", StepKind::Run, 10, true},           // plain run
    {"Running a command", StepKind::Run, 15, true},           // task run
    {"Running a command", StepKind::Run, 20, true},           // script run
    {"Running the app", StepKind::Run, 20, true},             // app
    {"Checking the environment", StepKind::Read, 25, true},   // environment
    {"Reading files", StepKind::Read, 30, true},              // reading
    {"Checking containers", StepKind::Read, 30, true},        // containers
    {"Checking the deployment", StepKind::Read, 35, true},    // deployment check
    {"Using Tavrel", StepKind::Other, 35, false},             // platform tool
    {"Searching the code", StepKind::Search, 40, true},       // searching
    {"Calling a web address", StepKind::Browse, 45, true},    // web
    {"Editing files", StepKind::Edit, 50, true},              // editing
    {"Posting a message", StepKind::Post, 58, false},         // posting
    {"Installing dependencies", StepKind::Run, 65, true},     // installing
    {"Checking the code", StepKind::Test, 70, true},          // checking
    {"Building", StepKind::Test, 75, true},                   // building
    {"Running tests", StepKind::Test, 80, true},              // testing
    {"Deploying", StepKind::Run, 85, true},                   // deploying
}};

// Only the count is checked: an enumerator added without a row fails to compile, but the order of
// the rows is not checked.
static_assert(kResults.size() == static_cast<std::size_t>(Result::Deploying) + 1);

}  // namespace

CommandClass make_result(Result r, std::optional<std::string> detail) {
  // The row is indexed by the enumerator's value. For example, Result::Waiting is 2, so it reads
  // the third row: "Waiting", kind Other, priority 3.
  const ResultRow& row = kResults[static_cast<std::size_t>(r)];
  // Rows whose has_detail is false discard the given detail, so make_result(Result::Posting,
  // "tavrel") carries no detail. History is false for every row.
  return CommandClass{row.has_detail ? std::move(detail) : std::nullopt, row.label, false, row.kind,
                      row.priority};
}

}  // namespace tavrel::run_labels
