/*
 * Tests the classifiers that look past the command word to its arguments. classify_script matches
 * a script or target name against ordered word groups. classify_git and classify_gh skip global
 * options to find the subcommand, then choose a label, step kind, priority and history flag. The
 * last test checks that classify_words hands git and gh lines to these classifiers. The test::list
 * and test::split helpers turn comma lists and space-separated lines into words.
 */
#include "run_labels/argument_classifiers.hpp"

#include <gtest/gtest.h>


#include "run_labels/command_words.hpp"
#include "harness/run_labels/word_lists.hpp"

namespace tavrel::run_labels {
namespace {

using test::list;
using test::split;

using Words = std::vector<std::string>;



// One expected classification. history defaults to false, so only the git history rows need to set
// it.
struct Expected {
  std::string_view label;
  StepKind kind;
  int priority;
  bool history = false;
};

// Compares every field except detail, which each test checks on its own because it differs by tool
// and subcommand.
void expect_class(const CommandClass& got, const Expected& want, std::string_view context) {
  EXPECT_EQ(got.label, want.label) << context;
  EXPECT_EQ(got.kind, want.kind) << context;
  EXPECT_EQ(got.priority, want.priority) << context;
  EXPECT_EQ(got.history, want.history) << context;
}

// Every text of every group, on its own and inside a longer name in any letter case.
TEST(ClassifyScriptTest, EveryGroupText) {
  struct Group {
    const char* texts;
    Expected want;
  };
  // Each text must match on its own and also inside a longer name ("x:test-2"), so the match is a
  // substring test, not a whole-word test.
  const Group groups[] = {
      {"test, e2e, spec, playwright, vitest, jest, coverage", {"Running tests", StepKind::Test, 80}},
      {"lint, typecheck, type-check, tsc, check, format, fmt, prettier, biome, eslint, clippy, "
       "verify, validate",
       {"Checking the code", StepKind::Test, 70}},
      {"deploy, release, publish, ship", {"Deploying", StepKind::Run, 85}},
      {"build, compile, bundle, dist, package", {"Building", StepKind::Test, 75}},
      {"install, bootstrap, setup, deps, prepare", {"Installing dependencies", StepKind::Run, 65}},
      {"dev, start, serve, preview, watch, storybook", {"Running the app", StepKind::Run, 20}},
  };
  for (const auto& g : groups)
    for (const auto& text : list(g.texts)) {
      for (const std::string& name : {text, "x:" + text + "-2"}) {
        auto got = classify_script(name, "npm");
        ASSERT_TRUE(got) << name;
        expect_class(*got, g.want, name);
        // For a matched script, detail is the tool name passed in as the second argument, not the
        // script name.
        EXPECT_EQ(got->detail, "npm") << name;
      }
      std::string upper = text;
      for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      ASSERT_TRUE(classify_script(upper, "make")) << upper;
      EXPECT_EQ(classify_script(upper, "make")->label, g.want.label) << upper;
    }
}

TEST(ClassifyScriptTest, FirstGroupWinsAndUnknownNamesGiveNothing) {
  // "lint:test" holds texts from both the check group and the test group, and "build:dev" holds
  // texts from the build group and the app group. The group listed earlier in the table above
  // wins. A name with no group text, including the empty name, gives no result.
  EXPECT_EQ(classify_script("lint:test", "npm")->label, "Running tests");
  EXPECT_EQ(classify_script("build:dev", "npm")->label, "Building");
  EXPECT_EQ(classify_script("deploy-prod", "npm")->label, "Deploying");
  EXPECT_FALSE(classify_script("clean", "make"));
  EXPECT_FALSE(classify_script("", "make"));
}

TEST(ClassifyGitTest, EverySubcommand) {
  struct Row {
    const char* subcommands;
    Expected want;
  };
  // "LOG" sits in the repository row on purpose: subcommands are matched case-sensitively, and
  // anything unrecognised falls to "Checking the repository". Only grep carries a detail ("git").
  const Row rows[] = {
      {"checkout, clone, fetch, init, lfs, pull, restore, sparse-checkout, submodule, switch, worktree",
       {"Getting the code", StepKind::Git, 60}},
      {"commit, push", {"Saving the work", StepKind::Git, 90}},
      {"add, mv, rm, stash, tag", {"Saving the work", StepKind::Git, 55}},
      {"am, apply, cherry-pick, clean, merge, rebase, reset, revert",
       {"Updating the branch", StepKind::Git, 58}},
      {"annotate, blame, log, reflog, shortlog, show, whatchanged",
       {"Reading the code history", StepKind::Git, 45, true}},
      {"bisect, rev-list", {"Searching the code history", StepKind::Search, 45, true}},
      {"grep", {"Searching the code", StepKind::Search, 40}},
      {"status, diff, branch, LOG", {"Checking the repository", StepKind::Git, 35}},
  };
  for (const auto& row : rows)
    for (const auto& sub : list(row.subcommands)) {
      // The extra " x" is an argument that is not a history-search option, so the history rows
      // come out as "Reading" rather than "Searching".
      const CommandClass got = classify_git(split(sub + " x"));
      expect_class(got, row.want, sub);
      EXPECT_EQ(got.detail, sub == "grep" ? std::optional<std::string>("git") : std::nullopt) << sub;
    }
}

TEST(ClassifyGitTest, OptionsBeforeTheSubcommandAndHistorySearches) {
  const Expected kRead{"Reading the code history", StepKind::Git, 45, true};
  const Expected kSearch{"Searching the code history", StepKind::Search, 45, true};
  const Expected kRepo{"Checking the repository", StepKind::Git, 35};
  const Expected kCode{"Searching the code", StepKind::Search, 40};
  struct Case {
    const char* args;
    Expected want;
  };
  // Global options that take a value (-C, --git-dir, -c, --work-tree, --namespace) skip their next
  // word. The "=" form takes no extra word, and "-p" takes none. "--" ends the options. If nothing
  // is left, the result is the repository default. Options such as -S, -G, --grep, --all,
  // --follow, --since, --author, --diff-filter, --pickaxe-all, or a "--" path turn history reading
  // into history searching, but only after the subcommand: "--all log" stays plain reading.
  const Case cases[] = {
      {"-C repo status", kRepo},
      {"--git-dir .git log", kRead},
      {"--git-dir=.git log", kRead},
      {"-c core.pager=cat --work-tree w --namespace n -p log", kRead},
      {"-- grep x", kCode},
      {"--", kRepo},
      {"-C", kRepo},
      {"", kRepo},
      {"- log", kRepo},  // a lone "-" is taken as the subcommand
      {"log --oneline", kRead},
      {"log -S foo", kSearch},
      {"log -Sfoo", kSearch},
      {"log -G re", kSearch},
      {"log --grep=fix", kSearch},
      {"log -- src/a.rs", kSearch},
      {"show --all", kSearch},
      {"blame --follow a", kSearch},
      {"log --since=2.weeks", kSearch},
      {"shortlog --author=x", kSearch},
      {"log --diff-filter=D", kSearch},
      {"log --pickaxe-all", kSearch},
      {"--all log", kRead},
      {"LOG", kRepo},
  };
  for (const auto& c : cases) expect_class(classify_git(split(c.args)), c.want, c.args);
}

TEST(ClassifyGhTest, SubcommandAndAction) {
  const Expected kMerge{"Merging", StepKind::Git, 88};
  const Expected kOpen{"Opening a pull request", StepKind::Git, 88};
  const Expected kCheckPr{"Checking the pull request", StepKind::Git, 60};
  const Expected kBuild{"Checking the build", StepKind::Test, 60};
  const Expected kApi{"Calling a web address", StepKind::Browse, 45};
  const Expected kGetCode{"Getting the code", StepKind::Git, 60};
  const Expected kDeploy{"Deploying", StepKind::Run, 85};
  const Expected kRepo{"Checking the repository", StepKind::Git, 35};
  struct Case {
    const char* args;
    Expected want;
    std::optional<std::string> detail;
  };
  // -R and --repo consume the owner/repo word. The pr action must be the word directly after "pr",
  // so "pr --web merge" is only a pull-request check. A lone "-", "--help" or an empty line lands
  // on the repository default. api and release create are the only rows with a detail.
  const Case cases[] = {
      {"pr merge 12", kMerge, std::nullopt},
      {"pr create --fill", kOpen, std::nullopt},
      {"-R owner/repo pr create", kOpen, std::nullopt},
      {"--repo owner/repo pr merge", kMerge, std::nullopt},
      {"pr --web merge", kCheckPr, std::nullopt},
      {"pr", kCheckPr, std::nullopt},
      {"pr view 3", kCheckPr, std::nullopt},
      {"run list", kBuild, std::nullopt},
      {"workflow", kBuild, std::nullopt},
      {"api repos/x/y", kApi, "github.com"},
      {"repo clone x/y", kGetCode, std::nullopt},
      {"repo view", kRepo, std::nullopt},
      {"release create v1", kDeploy, "gh"},
      {"release list", kRepo, std::nullopt},
      {"issue list", kRepo, std::nullopt},
      {"-- pr merge", kMerge, std::nullopt},
      {"- pr merge", kRepo, std::nullopt},
      {"--help", kRepo, std::nullopt},
      {"", kRepo, std::nullopt},
  };
  for (const auto& c : cases) {
    const CommandClass got = classify_gh(split(c.args));
    expect_class(got, c.want, c.args);
    EXPECT_EQ(got.detail, c.detail) << c.args;
  }
}

// Through the word classifier: the command word leads to these classifiers.
TEST(ArgumentClassifiersTest, ReachedFromCommandWords) {
  // classify_words strips the path and lowercases the command word ("GH" works, unlike git's "LOG"
  // subcommand). It skips "sudo -u ci", and "--all" after log still makes a history search.
  EXPECT_EQ(classify_words(split("/usr/bin/git -C x push"), 0).label, "Saving the work");
  EXPECT_EQ(classify_words(split("GH pr merge"), 0).label, "Merging");
  EXPECT_EQ(classify_words(split("sudo -u ci git log --all"), 0).label, "Searching the code history");
}

}  // namespace
}  // namespace tavrel::run_labels
