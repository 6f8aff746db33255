/*
 * Classifies commands by their arguments, using small ordered tables. Script names are matched by
 * substring against `kScriptGroups` in table order, so the first group containing any part wins
 * whatever its priority. For git and gh, `subcommand_index` first skips past leading global
 * options to find the subcommand, which is then looked up. A git history read becomes a history
 * search when its remaining arguments carry search options. Anything unmatched falls back to a
 * generic repository check with priority 35.
 */
#include "run_labels/argument_classifiers.hpp"

#include <algorithm>
#include <array>
#include <initializer_list>

#include "base/ascii.hpp"
#include "run_progress/text_cleaning.hpp"

namespace tavrel::run_labels {
namespace {

using Words = std::span<const std::string>;

// ---- Script and target names: first group whose text the name contains ----

struct ScriptGroup {
  std::initializer_list<std::string_view> parts;
  std::string_view label;
  StepKind kind;
  std::uint8_t priority;
};

// Order decides, not priority. "deploy-test" lands in the test group because that group is tried
// first, and "inspect" does too, since it contains "spec".
const ScriptGroup kScriptGroups[] = {
    {{"test", "e2e", "spec", "playwright", "vitest", "jest", "coverage"},
     "Running tests", StepKind::Test, 80},
    {{"lint", "typecheck", "type-check", "tsc", "check", "format", "fmt", "prettier", "biome",
      "eslint", "clippy", "verify", "validate"},
     "Checking the code", StepKind::Test, 70},
    {{"deploy", "release", "publish", "ship"}, "Deploying", StepKind::Run, 85},
    {{"build", "compile", "bundle", "dist", "package"}, "Building", StepKind::Test, 75},
    {{"install", "bootstrap", "setup", "deps", "prepare"}, "Installing dependencies", StepKind::Run, 65},
    {{"dev", "start", "serve", "preview", "watch", "storybook"}, "Running the app", StepKind::Run, 20},
};

// ---- git ----

struct GitRow {
  std::initializer_list<std::string_view> subcommands;
  std::string_view label;
  StepKind kind;
  std::uint8_t priority;
  bool history;
};

constexpr std::string_view kReadHistory = "Reading the code history";
constexpr std::string_view kSearchHistory = "Searching the code history";

const GitRow kGitRows[] = {
    {{"checkout", "clone", "fetch", "init", "lfs", "pull", "restore", "sparse-checkout", "submodule",
      "switch", "worktree"},
     "Getting the code", StepKind::Git, 60, false},
    {{"commit", "push"}, "Saving the work", StepKind::Git, 90, false},
    {{"add", "mv", "rm", "stash", "tag"}, "Saving the work", StepKind::Git, 55, false},
    {{"am", "apply", "cherry-pick", "clean", "merge", "rebase", "reset", "revert"},
     "Updating the branch", StepKind::Git, 58, false},
    {{"annotate", "blame", "log", "reflog", "shortlog", "show", "whatchanged"}, kReadHistory,
     StepKind::Git, 45, true},
    {{"bisect", "rev-list"}, kSearchHistory, StepKind::Search, 45, true},
};
// Used for a missing or unknown subcommand; it has the same values as the fallback in classify_gh.
const CommandClass kGitOther{std::nullopt, "Checking the repository", false, StepKind::Git, 35};

// Options of a history read that make it a search.
bool searches_history(Words args) {
  return std::any_of(args.begin(), args.end(), [](const std::string& a) {
    // Exact words are tested first, then prefixes, so "--grep=fix" and "-Sfoo" both count.
    if (a == "--" || a == "--all" || a == "--follow") return true;
    for (std::string_view p : {"-S", "-G", "--grep", "--since", "--author", "--diff-filter", "--pickaxe"})
      if (a.starts_with(p)) return true;
    return false;
  });
}

bool in_set(std::string_view word, std::initializer_list<std::string_view> set) {
  return std::find(set.begin(), set.end(), word) != set.end();
}

// Where the subcommand stands after the leading options: "--" ends them and the word after it
// is the subcommand; a lone "-" is the subcommand; an option in `value_options` takes the next
// word along. None when the words run out first.
std::optional<std::size_t> subcommand_index(Words args, std::initializer_list<std::string_view> value_options) {
  // For example, in `git -C repo log -p`, "-C" takes "repo", so i goes from 0 to 2 and the
  // subcommand is "log". Any word shorter than two characters, such as "-" or an empty word, is
  // taken as the subcommand.
  std::size_t i = 0;
  while (i < args.size()) {
    const auto& a = args[i];
    // A "--" with nothing after it gives none.
    if (a == "--") return i + 1 < args.size() ? std::optional(i + 1) : std::nullopt;
    if (a.size() < 2 || !a.starts_with('-')) return i;
    i += in_set(a, value_options) ? 2 : 1;
  }
  return std::nullopt;
}

}  // namespace

std::optional<CommandClass> classify_script(std::string_view name, std::string_view command_word) {
  // Only ASCII letters are lower-cased, so "Test:E2E" matches "test".
  const std::string lower = base::ascii_lowercase(name);
  for (const auto& group : kScriptGroups)
    for (auto part : group.parts)
      if (lower.find(part) != std::string::npos)
        return CommandClass{run_progress::clean_detail(command_word), group.label, false, group.kind,
                            group.priority};
  return std::nullopt;
}

CommandClass classify_git(Words args) {
  // These global options take the next word as their value, so that value is never mistaken for
  // the subcommand.
  const auto sub = subcommand_index(args, {"-C", "-c", "--git-dir", "--work-tree", "--namespace"});
  if (!sub) return kGitOther;
  const std::string_view s = args[*sub];
  const Words rest = args.subspan(*sub + 1);
  // grep is checked before the table because it has no row, and it is the only git result here
  // that carries a detail, the cleaned word "git".
  if (s == "grep")
    return CommandClass{run_progress::clean_detail("git"), "Searching the code", false,
                        StepKind::Search, 40};
  for (const auto& row : kGitRows) {
    if (!in_set(s, row.subcommands)) continue;
    // Table rows carry no detail and copy the row's history flag, so both history rows set history
    // to true.
    CommandClass c{std::nullopt, row.label, row.history, row.kind, row.priority};
    // Only the read-history row can become a search. For example, `git log --author=x` keeps
    // history true and priority 45 but takes the search label and kind Search.
    if (row.label == kReadHistory && searches_history(rest)) {
      c.label = kSearchHistory;
      c.kind = StepKind::Search;
    }
    return c;
  }
  return kGitOther;
}

CommandClass classify_gh(Words args) {
  const auto sub = subcommand_index(args, {"-R", "--repo"});
  const CommandClass other{std::nullopt, "Checking the repository", false, StepKind::Git, 35};
  if (!sub) return other;
  const std::string_view s = args[*sub];
  // The action is the word after the subcommand, such as "merge" in `gh pr merge 12`, and is empty
  // when there is none.
  const std::string_view action = *sub + 1 < args.size() ? std::string_view(args[*sub + 1]) : "";
  const bool has_action = *sub + 1 < args.size();
  if (s == "pr") {
    if (has_action && action == "merge")
      return CommandClass{std::nullopt, "Merging", false, StepKind::Git, 88};
    if (has_action && action == "create")
      return CommandClass{std::nullopt, "Opening a pull request", false, StepKind::Git, 88};
    return CommandClass{std::nullopt, "Checking the pull request", false, StepKind::Git, 60};
  }
  if (s == "run" || s == "workflow")
    return CommandClass{std::nullopt, "Checking the build", false, StepKind::Test, 60};
  // The detail is the fixed domain rather than the endpoint path, so every `gh api` call reads the
  // same.
  if (s == "api")
    return CommandClass{std::string(kGhWebDomain), "Calling a web address", false, StepKind::Browse,
                        45};
  if (s == "repo" && has_action && action == "clone")
    return CommandClass{std::nullopt, "Getting the code", false, StepKind::Git, 60};
  // Only `gh release create` counts as deploying; other release actions fall through to the
  // fallback.
  if (s == "release" && has_action && action == "create")
    return CommandClass{std::string("gh"), "Deploying", false, StepKind::Run, 85};
  return other;
}

}  // namespace tavrel::run_labels
