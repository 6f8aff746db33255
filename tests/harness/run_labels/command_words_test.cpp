/*
 * Tests classify_words, which turns a split command line into a label, step kind, priority and
 * optional detail, along with its helpers is_assignment, skip_flags and is_shell. Every case is
 * classified starting at word 0 and compared against one of the named constants. expect_case also
 * checks detail and that history is false, since only git history sets it. Groups of command words
 * are expanded with test::list so every listed word gets its own generated case.
 */
#include "run_labels/command_words.hpp"

#include <gtest/gtest.h>


#include "run_labels/shell_line.hpp"
#include "harness/run_labels/word_lists.hpp"

namespace tavrel::run_labels {
namespace {

using test::list;
using test::split;

using Words = std::vector<std::string>;

// The named results as the classification rules define them: label, kind, priority.
struct ExpectedWords {
  std::string_view label;
  StepKind kind;
  int priority;
};
// Several results share the label "Running a command" but differ in priority: 1 for nothing to
// run, 2 for shell builtins, 10 for an unknown command, 15 for a task runner without a known
// target and 20 for a script or subcommand. kApp also uses 20, with its own label.
constexpr ExpectedWords kEmpty{"Running a command", StepKind::Run, 1};
constexpr ExpectedWords kBuiltin{"Running a command", StepKind::Run, 2};
constexpr ExpectedWords kWaiting{"Waiting", StepKind::Other, 3};
constexpr ExpectedWords kPlainRun{"Running a command", StepKind::Run, 10};
constexpr ExpectedWords kTaskRun{"Running a command", StepKind::Run, 15};
constexpr ExpectedWords kScriptRun{"Running a command", StepKind::Run, 20};
constexpr ExpectedWords kApp{"Running the app", StepKind::Run, 20};
constexpr ExpectedWords kEnvironment{"Checking the environment", StepKind::Read, 25};
constexpr ExpectedWords kReading{"Reading files", StepKind::Read, 30};
constexpr ExpectedWords kContainers{"Checking containers", StepKind::Read, 30};
constexpr ExpectedWords kDeploymentCheck{"Checking the deployment", StepKind::Read, 35};
constexpr ExpectedWords kPlatformTool{"Using Tavrel", StepKind::Other, 35};
constexpr ExpectedWords kSearching{"Searching the code", StepKind::Search, 40};
constexpr ExpectedWords kWeb{"Calling a web address", StepKind::Browse, 45};
constexpr ExpectedWords kEditing{"Editing files", StepKind::Edit, 50};
constexpr ExpectedWords kPosting{"Posting a message", StepKind::Post, 58};
constexpr ExpectedWords kInstalling{"Installing dependencies", StepKind::Run, 65};
constexpr ExpectedWords kChecking{"Checking the code", StepKind::Test, 70};
constexpr ExpectedWords kBuilding{"Building", StepKind::Test, 75};
constexpr ExpectedWords kTesting{"Running tests", StepKind::Test, 80};
constexpr ExpectedWords kDeploying{"Deploying", StepKind::Run, 85};

// One classify_words case. detail is std::nullopt when no detail is expected, for example a line
// made only of assignments.
struct Case {
  std::string line;  // words separated by spaces
  ExpectedWords want;
  std::optional<std::string> detail;
};

// Every field, including detail and the history flag, must match.
void expect_case(const Case& c) {
  const CommandClass got = classify_words(split(c.line), 0);
  EXPECT_EQ(got.label, c.want.label) << c.line;
  EXPECT_EQ(got.kind, c.want.kind) << c.line;
  EXPECT_EQ(got.priority, c.want.priority) << c.line;
  EXPECT_EQ(got.detail, c.detail) << c.line;
  EXPECT_FALSE(got.history) << c.line;
}

void expect_cases(std::span<const Case> cases) {
  for (const auto& c : cases) expect_case(c);
}

// The name before the first "=" must start with an ASCII letter or underscore and go on with
// letters, digits or underscores. The value may be empty or contain more "=". Words without "=",
// and names with "-", ".", a leading digit or a non-ASCII letter, are not assignments.
TEST(IsAssignmentTest, NameBeforeTheFirstEquals) {
  const std::pair<const char*, bool> cases[] = {
      {"A=1", true},  {"_x=", true},   {"a_1=b=c", true}, {"=1", false},  {"1A=2", false},
      {"A-B=1", false}, {"A", false},  {"a.b=1", false},  {"", false},    {"É=1", false},
  };
  for (const auto& [word, want] : cases) EXPECT_EQ(is_assignment(word), want) << word;
}

// skip_flags returns the words after the leading options. An option in the value list also
// consumes its next word, and "--" is consumed and stops the skip. A lone "-" counts as a word,
// not an option. Skipping stops at the first non-option, so "tool -y" keeps "-y". A value option
// with nothing after it leaves an empty rest.
TEST(SkipFlagsTest, LeadingOptionsValuesAndDoubleDash) {
  static constexpr std::string_view kValues[] = {"-p", "--package"};
  struct SkipCase {
    std::string line;
    Words rest;
  };
  const SkipCase cases[] = {
      {"-y -p pkg tool arg", {"tool", "arg"}},
      {"--package pkg -q tool", {"tool"}},
      {"-- -x tool", {"-x", "tool"}},
      {"- tool", {"-", "tool"}},
      {"-p", {}},
      {"-y", {}},
      {"tool -y", {"tool", "-y"}},
  };
  for (const auto& c : cases) {
    const Words words = split(c.line);
    const auto rest = skip_flags(words, kValues);
    EXPECT_EQ(Words(rest.begin(), rest.end()), c.rest) << c.line;
  }
  const Words words = split("-p x tool");
  // With no value-option list, "-p" consumes nothing, so "x" and "tool" remain.
  EXPECT_EQ(skip_flags(words).size(), 2u);  // without value options "x" is the first word kept
}

TEST(ClassifyWordsTest, AssignmentsAndWrappers) {
  // Leading assignments and wrappers such as sudo, env, timeout (with its duration), nice, xargs
  // and doas are skipped together with their options, and the wrapped command decides the result.
  // When a wrapper leaves no command, the result is a plain run named after the first wrapper.
  // Wrappers are matched case-sensitively ("Sudo ls" is a plain run), while the plain-word tables
  // see the lowercased base name ("/usr/bin/LS"). A line with only assignments gives kEmpty with
  // no detail. A lone "--version" argument means an environment check.
  const Case cases[] = {
      {"sudo -u root apt install x", kInstalling, "apt"},
      {"env FOO=1 make test", kTesting, "make"},
      {"timeout -s KILL 5 ls", kReading, "ls"},
      {"timeout --kill-after 2 10s npm test", kTesting, "npm"},
      {"gtimeout 5 pytest", kTesting, "pytest"},
      {"nice -n 10 cargo build", kBuilding, "cargo"},
      {"xargs -n 1 -I {} rm", kEditing, "rm"},
      {"doas -g wheel -C 3 apk add x", kInstalling, "apk"},
      {"nohup time exec command builtin stdbuf ionice setsid chronic unbuffer caffeinate ls",
       kReading, "ls"},
      {"/usr/bin/env -u HOME pytest", kTesting, "pytest"},
      {"sudo", kPlainRun, "sudo"},
      {"sudo env", kPlainRun, "sudo"},
      {"A=1 sudo env", kPlainRun, "sudo"},
      {"A=1 B=2", kEmpty, std::nullopt},
      {"env", kEnvironment, "env"},
      {"env -u X", kEnvironment, "env"},
      {"Sudo ls", kPlainRun, "sudo"},
      {"Sudo", kPlainRun, "sudo"},
      {"/usr/bin/LS -la", kReading, "ls"},
      {"foo --version", kEnvironment, "foo"},
      {"foo --version x", kPlainRun, "foo"},
      {"foo", kPlainRun, "foo"},
      {"", kEmpty, std::nullopt},
  };
  expect_cases(cases);
}

TEST(ClassifyWordsTest, ShellRule) {
  // "-c", or a combined flag ending in c such as "-lc" or "-ec", classifies the next word as the
  // command. Otherwise the first non-option word is a script run whose detail is its file name
  // without the directory. "-c" with nothing after it, a bare shell, or options only, give a plain
  // run named after the shell.
  const Case cases[] = {
      {"bash -c ls", kReading, "ls"},
      {"zsh -lc pytest", kTesting, "pytest"},
      {"/bin/sh -ec make", kBuilding, "make"},
      {"bash --norc ls", kScriptRun, "ls"},
      {"bash script.sh", kScriptRun, "script.sh"},
      {"bash ./scripts/ci.sh", kScriptRun, "ci.sh"},
      {"bash -c", kPlainRun, "bash"},
      {"bash", kPlainRun, "bash"},
      {"fish -x", kPlainRun, "fish"},
  };
  expect_cases(cases);
  for (const auto& shell : list("sh, bash, dash, fish, zsh, ksh")) {
    EXPECT_TRUE(is_shell(shell)) << shell;
    expect_case({shell + " -c pytest", kTesting, "pytest"});
  }
  // is_shell is case-sensitive and accepts only the six shells listed above, so "Bash" and "tcsh"
  // fail.
  EXPECT_FALSE(is_shell("Bash"));
  EXPECT_FALSE(is_shell("tcsh"));
}

// Every plain word, one generated case per word of the lists the rules give.
TEST(ClassifyWordsTest, EveryPlainWord) {
  struct Group {
    ExpectedWords want;
    const char* words;
  };
  // Each group maps every listed word to one result. The detail is the word itself even when it is
  // reached through an upper-case path, so the command word is lowercased and its directory
  // dropped.
  const Group groups[] = {
      {kTesting,
       "ava, ctest, cypress, jest, karma, mocha, nextest, nox, phpunit, playwright, py.test, pytest, "
       "rspec, tap, tox, unittest, vitest"},
      {kChecking,
       "actionlint, biome, black, clippy-driver, cspell, eslint, flake8, gofmt, golangci-lint, "
       "hadolint, isort, knip, ktlint, markdownlint, mypy, oxlint, prettier, pylint, pyright, "
       "rubocop, ruff, rustfmt, shellcheck, stylelint, swiftlint, typos, yamllint"},
      {kInstalling,
       "apk, apt, apt-get, asdf, brew, composer, conda, corepack, dnf, gem, mamba, micromamba, mise, "
       "nvm, pacman, rustup, yum"},
      {kEditing,
       "chmod, chown, cp, dd, gunzip, gzip, install, ln, mkdir, mv, patch, rm, rmdir, rsync, tar, "
       "tee, touch, truncate, unzip, zip"},
      {kSearching, "ack, ag, egrep, fd, fdfind, fgrep, find, grep, locate, rg"},
      {kReading, "du, exa, eza, la, ll, ls, tree"},
      {kEnvironment,
       "date, df, env, free, hostname, htop, id, lscpu, lsof, netstat, nproc, pgrep, printenv, ps, "
       "pwd, ss, top, type, uname, uptime, whereis, which, whoami"},
      {kBuiltin,
       "\".\", \":\", \"[\", \"[[\", alias, case, cd, declare, do, done, echo, else, esac, eval, exit, "
       "export, false, fi, for, if, local, popd, printf, pushd, read, return, set, shopt, source, "
       "test, then, trap, true, ulimit, umask, unset, while"},
      {kScriptRun, "docker-compose"},
  };
  for (const auto& g : groups)
    for (const auto& word : list(g.words)) {
      // An argument that names no file keeps the command word as detail for every group ("env"
      // with arguments is the wrapper).
      expect_case({word == "env" ? word : word + " -x arg", g.want, word});
      // Upper case and a path in front name the same command.
      std::string upper = word;
      for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      expect_case({"/opt/bin/" + upper, g.want, word});
    }
  // sleep and wait give "Waiting" with no detail, whatever their argument.
  for (const auto& word : list("sleep, wait")) expect_case({word + " 5", kWaiting, std::nullopt});
}

// A file reader's detail is the file name of the last argument that names a file: "src/a.rs"
// counts even with "-n" after it, while "foo" and "-l" do not, so the reader's own name is used
// instead.
TEST(ClassifyWordsTest, FileReadersTakeTheFileNamedLast) {
  const char* readers =
      "awk, base64, basename, bat, cat, cmp, column, cut, diff, dirname, file, head, hexdump, jq, "
      "less, md5sum, more, nl, readlink, realpath, sha256sum, shasum, sort, stat, strings, tail, tr, "
      "uniq, wc, xxd, yq, zcat";
  for (const auto& word : list(readers)) {
    expect_case({word + " src/a.rs -n", kReading, "a.rs"});
    expect_case({word + " foo", kReading, word});
  }
  const Words empty_last{"cat", "a.txt", ""};
  // The scan stops at the empty last word, so "a.txt" before it is never picked.
  EXPECT_EQ(classify_words(empty_last, 0).detail, "cat");  // an empty argument ends the scan
  expect_case({"head foo", kReading, "head"});
  expect_case({"wc -l", kReading, "wc"});
}

TEST(ClassifyWordsTest, InterpretersAndRunners) {
  // "-m" hands classification to the module word, and "-m" with nothing after it gives kEmpty.
  // "-c" is a plain run of the interpreter, and a script file is a script run named after the
  // file. "--version" means an environment check for node, ruby and ts-node, but python --version
  // stays a plain run. The npx-style runners skip their own options (including "--package" with
  // its value) and repeated runner words, then classify the tool; with no tool left the result is
  // kEmpty.
  const Case cases[] = {
      {"python -m pytest -x", kTesting, "pytest"},
      {"python3 -u -m pip install x", kInstalling, "pip"},
      {"py -m", kEmpty, std::nullopt},
      {"python -c print(1)", kPlainRun, "python"},
      {"python manage.py test", kScriptRun, "manage.py"},
      {"python --version", kPlainRun, "python"},
      {"python", kPlainRun, "python"},
      {"node --version", kEnvironment, "node"},
      {"node x.js", kScriptRun, "x.js"},
      {"node --test", kTesting, "node"},
      {"node repl", kPlainRun, "node"},
      {"ruby -v", kEnvironment, "ruby"},
      {"perl script.pl", kScriptRun, "script.pl"},
      {"java -jar app.jar", kScriptRun, "app.jar"},
      {"php artisan", kPlainRun, "php"},
      {"tsx src/index.ts", kScriptRun, "index.ts"},
      {"ts-node --version", kEnvironment, "ts-node"},
      {"deno-run main.ts", kScriptRun, "main.ts"},
      {"npx -y jest --watch", kTesting, "jest"},
      {"pnpx --package eslint eslint .", kChecking, "eslint"},
      {"bunx tsc --noEmit", kChecking, "tsc"},
      {"uvx ruff check", kChecking, "ruff"},
      {"npx", kEmpty, std::nullopt},
      {"npx npx npx pytest", kTesting, "pytest"},
  };
  expect_cases(cases);
}

TEST(ClassifyWordsTest, TaskRunnersAndPackageManagers) {
  // Bare make, gmake and ninja mean building, while just, task, rake and invoke are task runs. A
  // target is matched against the script groups, and an unmatched target stays a task run. Package
  // managers classify their subcommand or script, except exec, dlx and "bun x", which classify the
  // named tool. Bare yarn and bundle mean installing, bare pip means an environment check, and
  // bare uv is a plain run. cargo skips "+nightly" but not "-p x", so "cargo -p x build" is only a
  // script run.
  const Case cases[] = {
      {"make", kBuilding, "make"},
      {"gmake -j 8", kBuilding, "gmake"},
      {"ninja -C build", kBuilding, "ninja"},
      {"just", kTaskRun, "just"},
      {"task", kTaskRun, "task"},
      {"rake", kTaskRun, "rake"},
      {"invoke", kTaskRun, "invoke"},
      {"make clean", kTaskRun, "make"},
      {"make -C web CC=gcc test", kTesting, "make"},
      {"make verify", kChecking, "make"},
      {"make bootstrap", kInstalling, "make"},
      {"make storybook", kApp, "make"},
      {"just --justfile x deploy", kDeploying, "just"},
      {"npm run test:unit", kTesting, "npm"},
      {"npm run clean", kTaskRun, "npm"},
      {"npm run", kTaskRun, "npm"},
      {"npm", kTaskRun, "npm"},
      {"yarn", kInstalling, "yarn"},
      {"pnpm", kTaskRun, "pnpm"},
      {"npm --prefix web run build", kBuilding, "npm"},
      {"pnpm exec tsc", kBuilding, "tsc"},
      {"yarn dlx -q prettier", kChecking, "prettier"},
      {"bun x vitest", kTesting, "vitest"},
      {"npm ci", kInstalling, "npm"},
      {"pnpm --filter app add zod", kInstalling, "pnpm"},
      {"yarn t", kTesting, "yarn"},
      {"npm publish", kDeploying, "npm"},
      {"npm run-script -s lint", kChecking, "npm"},
      {"yarn build", kBuilding, "yarn"},
      {"yarn hello", kTaskRun, "yarn"},
      {"bun dev", kApp, "bun"},
      {"cargo +nightly build", kBuilding, "cargo"},
      {"cargo -p x build", kScriptRun, "cargo"},
      {"cargo", kScriptRun, "cargo"},
      {"cargo nextest run", kTesting, "cargo"},
      {"cargo clippy", kChecking, "cargo"},
      {"cargo generate-lockfile", kInstalling, "cargo"},
      {"cargo publish", kDeploying, "cargo"},
      {"cargo run", kScriptRun, "cargo"},
      {"go test ./...", kTesting, "go"},
      {"go vet", kChecking, "go"},
      {"go generate", kBuilding, "go"},
      {"go mod tidy", kInstalling, "go"},
      {"go run .", kScriptRun, "go"},
      {"uv run --with x pytest", kTesting, "pytest"},
      {"uv sync", kInstalling, "uv"},
      {"uv build", kBuilding, "uv"},
      {"uv publish", kDeploying, "uv"},
      {"uv", kPlainRun, "uv"},
      {"poetry run mypy .", kChecking, "mypy"},
      {"pdm install", kInstalling, "pdm"},
      {"hatch build", kBuilding, "hatch"},
      {"rye publish", kDeploying, "rye"},
      {"pipenv shell", kPlainRun, "pipenv"},
      {"pip install -r req.txt", kInstalling, "pip"},
      {"pip3 list", kEnvironment, "pip3"},
      {"pip", kEnvironment, "pip"},
      {"bundle exec rspec", kTesting, "rspec"},
      {"bundle", kInstalling, "bundle"},
  };
  expect_cases(cases);
}

TEST(ClassifyWordsTest, ContainersDeploymentAndBuildTools) {
  // Container, cluster, cloud and build tools each choose a result from their subcommand, and the
  // detail stays the tool name. "docker compose up --build" is a script run although "--build"
  // appears, while "gradle TEST" does not count as testing, which "gradle :app:testDebug" does.
  const Case cases[] = {
      {"docker compose up --build", kScriptRun, "docker"},
      {"docker compose build", kBuilding, "docker"},
      {"docker ps", kContainers, "docker"},
      {"docker", kContainers, "docker"},
      {"podman buildx", kBuilding, "podman"},
      {"nerdctl push img", kDeploying, "nerdctl"},
      {"docker pull img", kInstalling, "docker"},
      {"kubectl apply -f x.yaml", kDeploying, "kubectl"},
      {"oc get pods", kDeploymentCheck, "oc"},
      {"kubectl", kDeploymentCheck, "kubectl"},
      {"vercel", kDeploying, "vercel"},
      {"fly logs", kDeploymentCheck, "fly"},
      {"wrangler deploy", kDeploying, "wrangler"},
      {"aws s3 cp a s3://b", kDeploying, "aws"},
      {"gcloud app describe", kDeploymentCheck, "gcloud"},
      {"terraform apply", kDeploying, "terraform"},
      {"tofu plan", kChecking, "tofu"},
      {"gradle :app:testDebug", kTesting, "gradle"},
      {"gradle TEST", kBuilding, "gradle"},
      {"deno check main.ts", kChecking, "deno"},
      {"deno test", kTesting, "deno"},
      {"dart pub get", kInstalling, "dart"},
      {"flutter pub run build_runner build", kBuilding, "flutter"},
      {"mvn verify", kTesting, "mvn"},
      {"dotnet format", kChecking, "dotnet"},
      {"mix deps.get", kInstalling, "mix"},
      {"swift run", kScriptRun, "swift"},
      {"bazel", kBuilding, "bazel"},
      {"cmake --build build", kBuilding, "cmake"},
      {"vite", kBuilding, "vite"},
      {"next dev", kApp, "next"},
      {"nx test", kTesting, "nx"},
      {"turbo typecheck", kChecking, "turbo"},
      {"gcc -o a a.c", kBuilding, "gcc"},
      {"tsc --noEmit", kChecking, "tsc"},
      {"vue-tsc", kBuilding, "vue-tsc"},
  };
  expect_cases(cases);
}

TEST(ClassifyWordsTest, WebSedAndPlatform) {
  // For web tools the detail is the lowercased host of the first address, with or without an http
  // scheme. With "-X POST" before the address, or an ftp address, the tool name is used instead.
  // sed with -i or a bare "--in-place" edits the last file, but "--in-place=.bak" and "-n" count
  // as reading. tavrel reply, post and upload are posts and other tavrel subcommands use the
  // platform label; neither has a detail.
  const Case cases[] = {
      {"curl -s https://api.example.com/v1", kWeb, "api.example.com"},
      {"wget -q HTTP://Example.ORG", kWeb, "example.org"},
      {"curl example.com/x", kWeb, "example.com"},
      {"curl -X POST example.com", kWeb, "curl"},
      {"curl ftp://files.example.com/x", kWeb, "curl"},
      {"http GET localhost:8080/x", kWeb, "http"},
      {"xh", kWeb, "xh"},
      {"sed -i s/a/b/ f.txt", kEditing, "f.txt"},
      {"sed --in-place s/a/b/ src/g.rs", kEditing, "g.rs"},
      {"sed --in-place=.bak s/a/b/ src/g.rs", kReading, "g.rs"},
      {"sed -i", kEditing, "sed"},
      {"sed -n 1,5p f.txt", kReading, "f.txt"},
      {"tavrel reply hi", kPosting, std::nullopt},
      {"tavrel post", kPosting, std::nullopt},
      {"tavrel status", kPlatformTool, std::nullopt},
  };
  expect_cases(cases);
}

// Every command word of every family reaches its family's rule.
TEST(ClassifyWordsTest, EveryFamilyWord) {
  // word_detail is false for the families whose detail comes from the arguments (the tool run,
  // module or file) rather than from the command word.
  struct Family {
    const char* words;
    std::string args;
    ExpectedWords want;
    bool word_detail;
  };
  const Family families[] = {
      {"npx, pnpx, bunx, uvx", "jest", kTesting, false},
      {"py, python, python3", "-m pytest", kTesting, false},
      {"node", "--test", kTesting, true},
      {"ruby, perl, java, php, tsx, ts-node, deno-run", "--version", kEnvironment, true},
      {"make, gmake, ninja, just, task, rake, invoke", "test", kTesting, true},
      {"npm, pnpm, yarn, bun", "install", kInstalling, true},
      {"cargo", "test", kTesting, true},
      {"go", "build", kBuilding, true},
      {"uv", "venv", kInstalling, true},
      {"poetry, pipenv, pdm, hatch, rye", "lock", kInstalling, true},
      {"pip, pip3", "wheel", kInstalling, true},
      {"bundle", "install", kInstalling, true},
      {"docker, podman, nerdctl", "images", kContainers, true},
      {"kubectl, oc", "rollout", kDeploying, true},
      {"firebase, fly, flyctl, helm, heroku, netlify, pulumi, railway, render, serverless, sls, "
       "vercel, wrangler",
       "status", kDeploymentCheck, true},
      {"aws, gcloud, az", "x sync", kDeploying, true},
      {"terraform, tofu", "destroy", kDeploying, true},
      {"ant, bazel, bazelisk, buck, buck2, cmake, dart, deno, dotnet, flutter, gradle, gradlew, "
       "mix, mvn, mvnw, sbt, swift, xcodebuild, zig",
       "lint", kChecking, true},
      {"cc, clang, clang++, esbuild, g++, gcc, javac, next, nx, rollup, rustc, tauri, turbo, vite, "
       "webpack",
       "preview", kApp, true},
      {"tsc, vue-tsc", "--noEmit", kChecking, true},
      {"curl, wget, http, https, xh", "-v", kWeb, true},
      {"sed", "-i x", kEditing, false},
      {"tavrel", "upload", kPosting, false},
  };
  for (const auto& f : families)
    for (const auto& word : list(f.words)) {
      const CommandClass got = classify_words(split(word + " " + f.args), 0);
      EXPECT_EQ(got.label, f.want.label) << word;
      EXPECT_EQ(got.priority, f.want.priority) << word;
      if (f.word_detail) {
        EXPECT_EQ(got.detail, word) << word;
      }
    }
}

}  // namespace
}  // namespace tavrel::run_labels
