/*
 * Classifies one command, given as words already split, into a `CommandClass`. `classify_words`
 * calls `classify_once` repeatedly. `classify_once` skips leading variable assignments and wrapper
 * commands such as sudo or timeout, then lower-cases the last path part of the command word.
 * Shells then go to `shell_rule`, words in the compile-time sorted table go to `family_rule`, and
 * anything else is a plain run. A rule either finishes with a result, or hands back an inner
 * command's words (as with npx, python -m, uv run or bundle exec) for the next round. A `sh -c`
 * string goes back through `classify_line` one depth deeper.
 */
#include "run_labels/command_words.hpp"

#include <algorithm>
#include <array>
#include <optional>

#include "base/ascii.hpp"
#include "run_labels/argument_classifiers.hpp"
#include "run_labels/shell_line.hpp"
#include "run_labels/step_label.hpp"
#include "run_progress/text_cleaning.hpp"

namespace tavrel::run_labels {
namespace {

using Words = std::span<const std::string>;
using Options = std::span<const std::string_view>;

// ---- Wrappers: commands that run the command after them ----

constexpr std::string_view kEnvValues[] = {"-u", "-C"};
// These options take the next word as their value. `skip_flags` skips that value along with the
// option, so in `sudo -u deploy make` the word "deploy" is not taken as the command.
constexpr std::string_view kSudoValues[] = {"-u", "-g", "-C"};
constexpr std::string_view kNiceValues[] = {"-n"};
constexpr std::string_view kXargsValues[] = {"-n", "-I", "-P", "-L", "-d", "-E", "-s"};
constexpr std::string_view kTimeoutValues[] = {"-k", "-s", "--signal", "--kill-after"};
// All the runner-style wrappers below share this list, so "-c" and "-n" take a value for each of
// them.
constexpr std::string_view kRunnerValues[] = {"-c", "-n"};

struct Wrapper {
  std::string_view name;
  Options value_options;
  bool takes_duration;  // a timeout wrapper: one more word, the duration, follows the options
};

// Names are matched against the last path part of a word as written, without lower-casing, so
// "/usr/bin/env" is a wrapper but "SUDO" is not.
constexpr Wrapper kWrappers[] = {
    {"env", kEnvValues, false},          {"sudo", kSudoValues, false},
    {"doas", kSudoValues, false},        {"nice", kNiceValues, false},
    {"xargs", kXargsValues, false},      {"timeout", kTimeoutValues, true},
    {"gtimeout", kTimeoutValues, true},  {"time", kRunnerValues, false},
    {"exec", kRunnerValues, false},      {"nohup", kRunnerValues, false},
    {"setsid", kRunnerValues, false},    {"stdbuf", kRunnerValues, false},
    {"ionice", kRunnerValues, false},    {"command", kRunnerValues, false},
    {"builtin", kRunnerValues, false},   {"chronic", kRunnerValues, false},
    {"unbuffer", kRunnerValues, false},  {"caffeinate", kRunnerValues, false},
};

// Returns a pointer into kWrappers, or null when the word is not a wrapper.
const Wrapper* wrapper_of(std::string_view word) {
  const auto name = last_path_part(word);
  for (const auto& w : kWrappers)
    if (w.name == name) return &w;
  return nullptr;
}

// ---- The word table ----

// How a command word is classified: a fixed result (the first group) or a family rule that
// reads the arguments.
enum class Rule : std::uint8_t {
  Testing = 0,
  Checking,
  Installing,
  Editing,
  Searching,
  ReadingWord,  // reading, the command word as detail
  ReadingFile,  // reading, the file named last as detail
  Environment,
  Waiting,
  Builtin,
  ScriptRun,
  // Families.
  Runner,  // npx and the like
  Python,
  Node,
  Interpreter,
  Make,
  Npm,
  Cargo,
  Go,
  Uv,
  Poetry,
  Pip,
  Bundle,
  Docker,
  Kubectl,
  Hosting,
  Cloud,
  Terraform,
  BuildTool,
  Compiler,
  Tsc,
  Web,
  Sed,
  Tavrel,
  Gh,
  Git,
};

struct WordRule {
  std::string_view word;
  Rule rule;
};

// Builds the lookup table at compile time (std::sort is constexpr from C++20), so the row order in
// kWordRows does not matter.
template <std::size_t N>
constexpr std::array<WordRule, N> sorted_by_word(const WordRule (&rows)[N]) {
  std::array<WordRule, N> table{};
  std::copy(std::begin(rows), std::end(rows), table.begin());
  std::sort(table.begin(), table.end(), [](const WordRule& a, const WordRule& b) { return a.word < b.word; });
  return table;
}

using enum Rule;

// Each word maps to exactly one rule. A word that is also a wrapper, such as "env", reaches its
// rule here only when nothing but wrappers and assignments make up the command.
constexpr WordRule kWordRows[] = {
    // Test runners.
    WordRule{"ava", Testing}, WordRule{"ctest", Testing}, WordRule{"cypress", Testing},
    WordRule{"jest", Testing}, WordRule{"karma", Testing}, WordRule{"mocha", Testing},
    WordRule{"nextest", Testing}, WordRule{"nox", Testing}, WordRule{"phpunit", Testing},
    WordRule{"playwright", Testing}, WordRule{"py.test", Testing}, WordRule{"pytest", Testing},
    WordRule{"rspec", Testing}, WordRule{"tap", Testing}, WordRule{"tox", Testing},
    WordRule{"unittest", Testing}, WordRule{"vitest", Testing},
    // Linters, formatters and type checkers.
    WordRule{"actionlint", Checking}, WordRule{"biome", Checking}, WordRule{"black", Checking},
    WordRule{"clippy-driver", Checking}, WordRule{"cspell", Checking}, WordRule{"eslint", Checking},
    WordRule{"flake8", Checking}, WordRule{"gofmt", Checking}, WordRule{"golangci-lint", Checking},
    WordRule{"hadolint", Checking}, WordRule{"isort", Checking}, WordRule{"knip", Checking},
    WordRule{"ktlint", Checking}, WordRule{"markdownlint", Checking}, WordRule{"mypy", Checking},
    WordRule{"oxlint", Checking}, WordRule{"prettier", Checking}, WordRule{"pylint", Checking},
    WordRule{"pyright", Checking}, WordRule{"rubocop", Checking}, WordRule{"ruff", Checking},
    WordRule{"rustfmt", Checking}, WordRule{"shellcheck", Checking}, WordRule{"stylelint", Checking},
    WordRule{"swiftlint", Checking}, WordRule{"typos", Checking}, WordRule{"yamllint", Checking},
    // System package managers and toolchain installers.
    WordRule{"apk", Installing}, WordRule{"apt", Installing}, WordRule{"apt-get", Installing},
    WordRule{"asdf", Installing}, WordRule{"brew", Installing}, WordRule{"composer", Installing},
    WordRule{"conda", Installing}, WordRule{"corepack", Installing}, WordRule{"dnf", Installing},
    WordRule{"gem", Installing}, WordRule{"mamba", Installing}, WordRule{"micromamba", Installing},
    WordRule{"mise", Installing}, WordRule{"nvm", Installing}, WordRule{"pacman", Installing},
    WordRule{"rustup", Installing}, WordRule{"yum", Installing},
    // File changes.
    WordRule{"chmod", Editing}, WordRule{"chown", Editing}, WordRule{"cp", Editing},
    WordRule{"dd", Editing}, WordRule{"gunzip", Editing}, WordRule{"gzip", Editing},
    WordRule{"install", Editing}, WordRule{"ln", Editing}, WordRule{"mkdir", Editing},
    WordRule{"mv", Editing}, WordRule{"patch", Editing}, WordRule{"rm", Editing},
    WordRule{"rmdir", Editing}, WordRule{"rsync", Editing}, WordRule{"tar", Editing},
    WordRule{"tee", Editing}, WordRule{"touch", Editing}, WordRule{"truncate", Editing},
    WordRule{"unzip", Editing}, WordRule{"zip", Editing},
    // Searches.
    WordRule{"ack", Searching}, WordRule{"ag", Searching}, WordRule{"egrep", Searching},
    WordRule{"fd", Searching}, WordRule{"fdfind", Searching}, WordRule{"fgrep", Searching},
    WordRule{"find", Searching}, WordRule{"grep", Searching}, WordRule{"locate", Searching},
    WordRule{"rg", Searching},
    // Listings.
    WordRule{"du", ReadingWord}, WordRule{"exa", ReadingWord}, WordRule{"eza", ReadingWord},
    WordRule{"la", ReadingWord}, WordRule{"ll", ReadingWord}, WordRule{"ls", ReadingWord},
    WordRule{"tree", ReadingWord},
    // File readers.
    WordRule{"awk", ReadingFile}, WordRule{"base64", ReadingFile}, WordRule{"basename", ReadingFile},
    WordRule{"bat", ReadingFile}, WordRule{"cat", ReadingFile}, WordRule{"cmp", ReadingFile},
    WordRule{"column", ReadingFile}, WordRule{"cut", ReadingFile}, WordRule{"diff", ReadingFile},
    WordRule{"dirname", ReadingFile}, WordRule{"file", ReadingFile}, WordRule{"head", ReadingFile},
    WordRule{"hexdump", ReadingFile}, WordRule{"jq", ReadingFile}, WordRule{"less", ReadingFile},
    WordRule{"md5sum", ReadingFile}, WordRule{"more", ReadingFile}, WordRule{"nl", ReadingFile},
    WordRule{"readlink", ReadingFile}, WordRule{"realpath", ReadingFile},
    WordRule{"sha256sum", ReadingFile}, WordRule{"shasum", ReadingFile}, WordRule{"sort", ReadingFile},
    WordRule{"stat", ReadingFile}, WordRule{"strings", ReadingFile}, WordRule{"tail", ReadingFile},
    WordRule{"tr", ReadingFile}, WordRule{"uniq", ReadingFile}, WordRule{"wc", ReadingFile},
    WordRule{"xxd", ReadingFile}, WordRule{"yq", ReadingFile}, WordRule{"zcat", ReadingFile},
    // The machine and its processes.
    WordRule{"date", Environment}, WordRule{"df", Environment}, WordRule{"env", Environment},
    WordRule{"free", Environment}, WordRule{"hostname", Environment}, WordRule{"htop", Environment},
    WordRule{"id", Environment}, WordRule{"lscpu", Environment}, WordRule{"lsof", Environment},
    WordRule{"netstat", Environment}, WordRule{"nproc", Environment}, WordRule{"pgrep", Environment},
    WordRule{"printenv", Environment}, WordRule{"ps", Environment}, WordRule{"pwd", Environment},
    WordRule{"ss", Environment}, WordRule{"top", Environment}, WordRule{"type", Environment},
    WordRule{"uname", Environment}, WordRule{"uptime", Environment}, WordRule{"whereis", Environment},
    WordRule{"which", Environment}, WordRule{"whoami", Environment},
    WordRule{"sleep", Waiting}, WordRule{"wait", Waiting},
    // Shell builtins and keywords.
    WordRule{".", Builtin}, WordRule{":", Builtin}, WordRule{"[", Builtin}, WordRule{"[[", Builtin},
    WordRule{"alias", Builtin}, WordRule{"case", Builtin}, WordRule{"cd", Builtin},
    WordRule{"declare", Builtin}, WordRule{"do", Builtin}, WordRule{"done", Builtin},
    WordRule{"echo", Builtin}, WordRule{"else", Builtin}, WordRule{"esac", Builtin},
    WordRule{"eval", Builtin}, WordRule{"exit", Builtin}, WordRule{"export", Builtin},
    WordRule{"false", Builtin}, WordRule{"fi", Builtin}, WordRule{"for", Builtin},
    WordRule{"if", Builtin}, WordRule{"local", Builtin}, WordRule{"popd", Builtin},
    WordRule{"printf", Builtin}, WordRule{"pushd", Builtin}, WordRule{"read", Builtin},
    WordRule{"return", Builtin}, WordRule{"set", Builtin}, WordRule{"shopt", Builtin},
    WordRule{"source", Builtin}, WordRule{"test", Builtin}, WordRule{"then", Builtin},
    WordRule{"trap", Builtin}, WordRule{"true", Builtin}, WordRule{"ulimit", Builtin},
    WordRule{"umask", Builtin}, WordRule{"unset", Builtin}, WordRule{"while", Builtin},
    WordRule{"docker-compose", ScriptRun},
    // Families.
    WordRule{"npx", Runner}, WordRule{"pnpx", Runner}, WordRule{"bunx", Runner},
    WordRule{"uvx", Runner},
    WordRule{"py", Python}, WordRule{"python", Python}, WordRule{"python3", Python},
    WordRule{"node", Node},
    WordRule{"ruby", Interpreter}, WordRule{"perl", Interpreter}, WordRule{"java", Interpreter},
    WordRule{"php", Interpreter}, WordRule{"tsx", Interpreter}, WordRule{"ts-node", Interpreter},
    WordRule{"deno-run", Interpreter},
    WordRule{"make", Make}, WordRule{"gmake", Make}, WordRule{"ninja", Make}, WordRule{"just", Make},
    WordRule{"task", Make}, WordRule{"rake", Make}, WordRule{"invoke", Make},
    WordRule{"npm", Npm}, WordRule{"pnpm", Npm}, WordRule{"yarn", Npm}, WordRule{"bun", Npm},
    WordRule{"cargo", Cargo}, WordRule{"go", Go}, WordRule{"uv", Uv},
    WordRule{"poetry", Poetry}, WordRule{"pipenv", Poetry}, WordRule{"pdm", Poetry},
    WordRule{"hatch", Poetry}, WordRule{"rye", Poetry},
    WordRule{"pip", Pip}, WordRule{"pip3", Pip}, WordRule{"bundle", Bundle},
    WordRule{"docker", Docker}, WordRule{"podman", Docker}, WordRule{"nerdctl", Docker},
    WordRule{"kubectl", Kubectl}, WordRule{"oc", Kubectl},
    WordRule{"firebase", Hosting}, WordRule{"fly", Hosting}, WordRule{"flyctl", Hosting},
    WordRule{"helm", Hosting}, WordRule{"heroku", Hosting}, WordRule{"netlify", Hosting},
    WordRule{"pulumi", Hosting}, WordRule{"railway", Hosting}, WordRule{"render", Hosting},
    WordRule{"serverless", Hosting}, WordRule{"sls", Hosting}, WordRule{"vercel", Hosting},
    WordRule{"wrangler", Hosting},
    WordRule{"aws", Cloud}, WordRule{"gcloud", Cloud}, WordRule{"az", Cloud},
    WordRule{"terraform", Terraform}, WordRule{"tofu", Terraform},
    WordRule{"ant", BuildTool}, WordRule{"bazel", BuildTool}, WordRule{"bazelisk", BuildTool},
    WordRule{"buck", BuildTool}, WordRule{"buck2", BuildTool}, WordRule{"cmake", BuildTool},
    WordRule{"dart", BuildTool}, WordRule{"deno", BuildTool}, WordRule{"dotnet", BuildTool},
    WordRule{"flutter", BuildTool}, WordRule{"gradle", BuildTool}, WordRule{"gradlew", BuildTool},
    WordRule{"mix", BuildTool}, WordRule{"mvn", BuildTool}, WordRule{"mvnw", BuildTool},
    WordRule{"sbt", BuildTool}, WordRule{"swift", BuildTool}, WordRule{"xcodebuild", BuildTool},
    WordRule{"zig", BuildTool},
    WordRule{"cc", Compiler}, WordRule{"clang", Compiler}, WordRule{"clang++", Compiler},
    WordRule{"esbuild", Compiler}, WordRule{"g++", Compiler}, WordRule{"gcc", Compiler},
    WordRule{"javac", Compiler}, WordRule{"next", Compiler}, WordRule{"nx", Compiler},
    WordRule{"rollup", Compiler}, WordRule{"rustc", Compiler}, WordRule{"tauri", Compiler},
    WordRule{"turbo", Compiler}, WordRule{"vite", Compiler}, WordRule{"webpack", Compiler},
    WordRule{"tsc", Tsc}, WordRule{"vue-tsc", Tsc},
    WordRule{"curl", Web}, WordRule{"wget", Web}, WordRule{"http", Web}, WordRule{"https", Web},
    WordRule{"xh", Web},
    WordRule{"sed", Sed}, WordRule{"tavrel", Tavrel}, WordRule{"gh", Gh}, WordRule{"git", Git},
};

// Sorted once at compile time, for binary search.
constexpr auto kWordTable = sorted_by_word(kWordRows);

// Duplicate words are rejected at compile time; comparing neighbours is enough because the table
// is sorted.
static_assert(std::adjacent_find(kWordTable.begin(), kWordTable.end(),
                                 [](const WordRule& a, const WordRule& b) {
                                   return a.word == b.word;
                                 }) == kWordTable.end(),
              "a command word appears twice in the word table");

std::optional<Rule> rule_of(std::string_view word) {
  // The binary search match is exact and case-sensitive, so the name passed in must already be
  // lower-cased, as classify_once does.
  auto it = std::lower_bound(kWordTable.begin(), kWordTable.end(), word,
                             [](const WordRule& r, std::string_view w) { return r.word < w; });
  if (it == kWordTable.end() || it->word != word) return std::nullopt;
  return it->rule;
}

// ---- Helpers over arguments ----

bool in(std::string_view word, std::initializer_list<std::string_view> set) {
  return std::find(set.begin(), set.end(), word) != set.end();
}

bool has_arg(Words args, std::initializer_list<std::string_view> set) {
  return std::any_of(args.begin(), args.end(), [&](const std::string& a) { return in(a, set); });
}

bool contains_any(std::string_view text, std::initializer_list<std::string_view> parts) {
  // The substring test is case-sensitive: "integrationTest" contains "test", but "Check" does not
  // contain "check".
  return std::any_of(parts.begin(), parts.end(),
                     [&](std::string_view p) { return text.find(p) != std::string_view::npos; });
}

// The sub: the first argument that does not begin with "-" (an empty one included).
std::optional<std::string_view> sub_of(Words args) {
  // Unlike first_operand, an empty argument is returned as the sub, giving "".
  for (const auto& a : args)
    if (!a.starts_with('-')) return std::string_view(a);
  return std::nullopt;
}

// The first argument that does not begin with "-"; an empty argument ends the search with none.
std::optional<std::string_view> first_operand(Words args) {
  for (const auto& a : args) {
    // An empty word stops the search and yields none, so in `python "" x.py` no script is found.
    if (a.empty()) return std::nullopt;
    if (!a.starts_with('-')) return std::string_view(a);
  }
  return std::nullopt;
}

// The words after the first one equal to `word` (none when there is no such word).
Words after_first(Words args, std::string_view word) {
  auto it = std::find(args.begin(), args.end(), word);
  // For example, after_first({"-m", "pytest", "-q"}, "-m") is {"pytest", "-q"}.
  return it == args.end() ? Words{} : args.subspan(static_cast<std::size_t>(it - args.begin()) + 1);
}

// The outcome of one rule: a result, or the words to classify instead.
struct Step {
  std::optional<CommandClass> result;
  // These are the words to classify next when `result` is empty, always taken from the current
  // command's arguments.
  Words rest;
};

Step done(CommandClass c) { return Step{std::move(c), {}}; }
Step classify_rest(Words rest) { return Step{std::nullopt, rest}; }

// One command: the command word, its lower-cased name and its arguments.
struct Command {
  // The name is the lower-cased last path part of the command word, such as "python3" for
  // "/usr/bin/Python3".
  std::string name;
  Words args;
  // Counts the `sh -c` levels this command sits inside; shell_rule stops descending at
  // kMaxShellDepth.
  int depth;

  // Most results use the command word, cleaned by clean_detail, as their detail.
  std::optional<std::string> word_detail() const { return run_progress::clean_detail(name); }
  Step result(Result r) const { return done(make_result(r, word_detail())); }
  Step result_with(Result r, std::optional<std::string_view> detail) const {
    // A given detail is cleaned; an absent one stays absent rather than falling back to the word.
    return done(make_result(r, detail ? run_progress::clean_detail(*detail) : std::nullopt));
  }
};

// The file a reader reads: the last argument not beginning with "-" when it looks like a path.
std::optional<std::string> file_detail(const Command& cmd) {
  // Only the last non-option argument is tried. It becomes the detail when it contains "." or "/"
  // and cleans to something, so `cat -n src/main.cpp` gives "src/main.cpp". `head -5 notes` and a
  // trailing empty argument both fall back to the word "head".
  for (auto it = cmd.args.rbegin(); it != cmd.args.rend(); ++it) {
    if (it->empty()) break;
    if (it->starts_with('-')) continue;
    if (it->find_first_of("./") != std::string::npos)
      if (auto d = run_progress::clean_detail(*it)) return d;
    break;
  }
  return cmd.word_detail();
}

Step shell_rule(const Command& cmd) {
  for (std::size_t i = 0; i < cmd.args.size(); ++i) {
    const auto& a = cmd.args[i];
    // Any single-dash option containing "c" counts, so in both `bash -lc "npm test"` and `sh -ec
    // ...` the next word is classified as a whole command line, one depth deeper.
    if (a.starts_with('-') && !a.starts_with("--") && a.find('c') != std::string::npos) {
      // At the depth limit, or when the option is the last word, the loop stops and the command
      // falls to the script and plain-run cases below.
      if (i + 1 < cmd.args.size() && cmd.depth < kMaxShellDepth)
        return done(classify_line(cmd.args[i + 1], cmd.depth + 1));
      break;
    }
  }
  // `bash deploy.sh` gives ScriptRun with detail "deploy.sh"; a bare shell gives PlainRun named
  // after the shell.
  if (auto script = first_operand(cmd.args)) return cmd.result_with(Result::ScriptRun, script);
  return cmd.result(Result::PlainRun);
}

Step interpreter_rule(const Command& cmd) {
  // A version query anywhere in the arguments, such as `ruby -v`, is an environment check.
  if (has_arg(cmd.args, {"--version", "-v"})) return cmd.result(Result::Environment);
  auto script = first_operand(cmd.args);
  // A first operand containing a dot counts as a script, as in `perl tools/fix.pl`; without one,
  // as in `java Main`, the command is a plain run.
  if (script && script->find('.') != std::string_view::npos)
    return cmd.result_with(Result::ScriptRun, script);
  return cmd.result(Result::PlainRun);
}

// A script or target name, or `fallback` when the name tells nothing.
Step script_or(const Command& cmd, std::string_view script, Result fallback) {
  // The class from classify_script keeps the command word as its detail, so `npm run lint` gives
  // "Checking the code" with detail "npm".
  if (auto c = classify_script(script, cmd.name)) return done(std::move(*c));
  return cmd.result(fallback);
}

Step make_rule(const Command& cmd) {
  // These options are skipped together with their value, so `make -C build test` reads "test" as
  // the target.
  static constexpr std::string_view kValues[] = {"-C", "-f", "-j", "--directory", "--justfile"};
  std::string_view target;
  for (const auto& w : skip_flags(cmd.args, kValues))
    if (!is_assignment(w) && !w.starts_with('-')) {
      target = w;
      break;
    }
  if (auto c = classify_script(target, cmd.name)) return done(std::move(*c));
  // A target no group recognises, as in `make foo`, is a task run. With no target, `just`, `task`,
  // `rake` and `invoke` are also task runs, while bare `make`, `gmake` and `ninja` count as
  // building.
  if (!target.empty() || in(cmd.name, {"just", "task", "rake", "invoke"}))
    return cmd.result(Result::TaskRun);
  return cmd.result(Result::Building);
}

Step npm_rule(const Command& cmd) {
  static constexpr std::string_view kValues[] = {"--filter", "-F",    "-C", "--dir",
                                                 "--prefix", "--cwd", "-w", "--workspace"};
  const Words rest = skip_flags(cmd.args, kValues);
  // With nothing left after the options, a bare `yarn` counts as installing, while a bare npm,
  // pnpm or bun is a task run.
  if (rest.empty()) return cmd.result(cmd.name == "yarn" ? Result::Installing : Result::TaskRun);
  const std::string_view s = rest.front();
  if (in(s, {"i", "ci", "up", "add", "link", "update", "dedupe", "remove", "install", "upgrade",
             "rebuild"}))
    return cmd.result(Result::Installing);
  if (in(s, {"t", "test"})) return cmd.result(Result::Testing);
  // Exec-style subcommands hand on the remaining words without their leading options, so `pnpm
  // exec vitest run` is classified as `vitest run` and gives Running tests.
  if (in(s, {"x", "dlx", "exec"})) return classify_rest(skip_flags(rest.subspan(1)));
  if (s == "publish") return cmd.result(Result::Deploying);
  if (in(s, {"run", "run-script"})) {
    // `npm run test:unit` looks up "test:unit" and gives Running tests; `npm run` with no script,
    // or with an unrecognised one, is a task run.
    auto script = first_operand(rest.subspan(1));
    if (!script) return cmd.result(Result::TaskRun);
    return script_or(cmd, *script, Result::TaskRun);
  }
  // Any other subcommand is read as a script name, so `yarn build` gives Building and `bun dev`
  // gives Running the app.
  return script_or(cmd, s, Result::TaskRun);
}

Step cargo_rule(const Command& cmd) {
  std::optional<std::string_view> sub;
  // Toolchain selectors such as "+nightly" are skipped along with options, so `cargo +nightly
  // clippy` gives Checking.
  for (const auto& a : cmd.args)
    if (!a.starts_with('+') && !a.starts_with('-')) {
      sub = a;
      break;
    }
  const auto s = sub.value_or("");
  if (in(s, {"t", "test", "bench", "nextest"})) return cmd.result(Result::Testing);
  if (in(s, {"b", "build"})) return cmd.result(Result::Building);
  if (in(s, {"c", "check", "clippy", "fmt", "fix", "doc", "deny", "audit", "udeps", "machete"}))
    return cmd.result(Result::Checking);
  if (in(s, {"add", "install", "update", "fetch", "vendor", "binstall", "generate-lockfile"}))
    return cmd.result(Result::Installing);
  if (s == "publish") return cmd.result(Result::Deploying);
  // Anything else, such as `cargo run` or a bare `cargo`, is a script run.
  return cmd.result(Result::ScriptRun);
}

Step go_rule(const Command& cmd) {
  const auto s = sub_of(cmd.args).value_or("");
  if (s == "test") return cmd.result(Result::Testing);
  if (in(s, {"vet", "fmt"})) return cmd.result(Result::Checking);
  if (in(s, {"build", "generate"})) return cmd.result(Result::Building);
  if (in(s, {"mod", "get", "install"})) return cmd.result(Result::Installing);
  // `go run .` and any other subcommand give ScriptRun.
  return cmd.result(Result::ScriptRun);
}

Step uv_rule(const Command& cmd) {
  static constexpr std::string_view kValues[] = {"--with", "--python", "-p"};
  const auto s = sub_of(cmd.args).value_or("");
  // `uv run --with rich pytest -q` hands on `pytest -q`, which gives Running tests. The handed-on
  // words start after the first "run" anywhere in the arguments.
  if (s == "run") return classify_rest(skip_flags(after_first(cmd.args, "run"), kValues));
  if (in(s, {"pip", "add", "sync", "lock", "venv", "tool"})) return cmd.result(Result::Installing);
  if (s == "build") return cmd.result(Result::Building);
  if (s == "publish") return cmd.result(Result::Deploying);
  return cmd.result(Result::PlainRun);
}

Step poetry_rule(const Command& cmd) {
  const auto s = sub_of(cmd.args).value_or("");
  // `poetry run pytest` is classified as `pytest`, in the same way as uv run but with no options
  // skipped.
  if (s == "run") return classify_rest(after_first(cmd.args, "run"));
  if (in(s, {"add", "lock", "sync", "update", "install"})) return cmd.result(Result::Installing);
  if (s == "build") return cmd.result(Result::Building);
  if (s == "publish") return cmd.result(Result::Deploying);
  return cmd.result(Result::PlainRun);
}

Step docker_rule(const Command& cmd) {
  const auto s = sub_of(cmd.args);
  // A bare `docker`, or options alone, is a container check, and so are unlisted subcommands such
  // as `ps` or `images`.
  if (!s) return cmd.result(Result::Containers);
  if (in(*s, {"build", "buildx"})) return cmd.result(Result::Building);
  if (*s == "push") return cmd.result(Result::Deploying);
  if (*s == "pull") return cmd.result(Result::Installing);
  if (in(*s, {"up", "rm", "run", "exec", "stop", "kill", "start", "compose", "restart"}))
    return cmd.result(has_arg(cmd.args, {"build"}) ? Result::Building : Result::ScriptRun);
  return cmd.result(Result::Containers);
}

Step build_tool_rule(const Command& cmd) {
  const auto sub = sub_of(cmd.args);
  if (!sub) return cmd.result(Result::Building);
  const std::string_view s = *sub;
  // Subcommands are matched by substring, so `gradle integrationTest` and `mvn verify` count as
  // testing; `deno check` alone is singled out as a check.
  if (contains_any(s, {"test", "verify", "check"}))
    return cmd.result(cmd.name == "deno" && s == "check" ? Result::Checking : Result::Testing);
  if (contains_any(s, {"lint", "fmt", "format", "analyze"})) return cmd.result(Result::Checking);
  if (in(s, {"pub", "restore", "install", "deps.get"})) {
    // Dependency subcommands become a build when any argument contains "build" in any ASCII case,
    // as in `flutter pub run build_runner build`; otherwise, as in `dotnet restore`, they count as
    // installing.
    const bool builds = std::any_of(cmd.args.begin(), cmd.args.end(), [](const std::string& a) {
      return base::ascii_lowercase(a).find("build") != std::string::npos;
    });
    return cmd.result(builds ? Result::Building : Result::Installing);
  }
  if (in(s, {"run", "dev", "serve"})) return cmd.result(Result::ScriptRun);
  // Bare build tools and unlisted subcommands, such as `cmake --build .` or `gradle assemble`,
  // count as building.
  return cmd.result(Result::Building);
}

Step compiler_rule(const Command& cmd) {
  const auto s = sub_of(cmd.args).value_or("");
  // Dev-server subcommands, such as `vite dev` or `next start`, run the app. Unlisted ones, such
  // as "app" in `gcc -o app main.c`, count as building.
  if (in(s, {"dev", "start", "serve", "preview"})) return cmd.result(Result::App);
  if (s == "test") return cmd.result(Result::Testing);
  if (in(s, {"lint", "check", "typecheck"})) return cmd.result(Result::Checking);
  return cmd.result(Result::Building);
}

bool is_host_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.';
}

// The host a web client talks to: a URL argument's host, else the dotted name before the first
// "/" of an argument without a scheme, else the command word.
Step web_rule(const Command& cmd) {
  for (const auto& a : cmd.args)
    if (auto host = host_of(a)) return done(make_result(Result::Web, std::move(host)));
  for (const auto& a : cmd.args) {
    if (a.starts_with('-')) continue;
    const auto slash = a.find('/');
    if (slash == std::string::npos) continue;
    const std::string_view name = std::string_view(a).substr(0, slash);
    // The part before the first "/" must consist only of letters, digits, "-" and "." and must
    // contain a dot. For an argument such as "localhost:8080/health", this scan rejects
    // "localhost:8080" because ":" is not allowed.
    if (std::all_of(name.begin(), name.end(), is_host_name_char) &&
        name.find('.') != std::string_view::npos)
      return cmd.result_with(Result::Web, name);
  }
  // With no host found, the detail is the command word, such as "curl".
  return cmd.result(Result::Web);
}

Step sed_rule(const Command& cmd) {
  const bool in_place = std::any_of(cmd.args.begin(), cmd.args.end(), [](const std::string& a) {
    // Exactly "--in-place", or any argument starting with "-i" (such as "-i" or "-i.bak"), marks
    // an in-place edit.
    return a == "--in-place" || a.starts_with("-i");
  });
  // Without an in-place flag, sed is treated like a file reader, so `sed -n 1,5p notes.md` gives
  // Reading with "notes.md".
  if (!in_place) return done(make_result(Result::Reading, file_detail(cmd)));
  // In place, the last non-option argument is the detail whatever it looks like, so `sed -i s/a/b/
  // notes` gives Editing with "notes".
  for (auto it = cmd.args.rbegin(); it != cmd.args.rend(); ++it) {
    if (it->empty()) break;
    if (it->starts_with('-')) continue;
    if (auto d = run_progress::clean_detail(*it)) return done(make_result(Result::Editing, std::move(d)));
    break;
  }
  return cmd.result(Result::Editing);
}

Step family_rule(Rule rule, const Command& cmd) {
  // Computed once for the families that test their first non-option argument directly: pip,
  // bundle, kubectl, the hosting tools and terraform.
  const auto s = sub_of(cmd.args).value_or("");
  switch (rule) {
    case Testing: return cmd.result(Result::Testing);
    case Checking: return cmd.result(Result::Checking);
    case Installing: return cmd.result(Result::Installing);
    case Editing: return cmd.result(Result::Editing);
    case Searching: return cmd.result(Result::Searching);
    case ReadingWord: return cmd.result(Result::Reading);
    case ReadingFile: return done(make_result(Result::Reading, file_detail(cmd)));
    case Environment: return cmd.result(Result::Environment);
    case Waiting: return cmd.result(Result::Waiting);
    case Builtin: return cmd.result(Result::Builtin);
    case ScriptRun: return cmd.result(Result::ScriptRun);
    case Runner: {
      static constexpr std::string_view kValues[] = {"-p", "--package"};
      // `npx -p typescript tsc --noEmit` skips "-p typescript" and classifies `tsc --noEmit`,
      // which gives Checking the code.
      return classify_rest(skip_flags(cmd.args, kValues));
    }
    case Python:
      // `python -m pytest` hands on `pytest`, which gives Running tests. A "-m" anywhere counts;
      // with nothing after it, the next round sees no words and gives the empty result.
      if (has_arg(cmd.args, {"-m"})) return classify_rest(after_first(cmd.args, "-m"));
      // Inline code is recognised only as the very first argument, and it gives a plain run named
      // after the interpreter.
      if (!cmd.args.empty() && cmd.args.front() == "-c") return cmd.result(Result::PlainRun);
      // `python3 manage.py migrate` gives ScriptRun with "manage.py".
      if (auto script = first_operand(cmd.args)) return cmd.result_with(Result::ScriptRun, script);
      return cmd.result(Result::PlainRun);
    case Node:
      // A "--test" argument anywhere makes node a test run; otherwise node follows the interpreter
      // rule.
      if (has_arg(cmd.args, {"--test"})) return cmd.result(Result::Testing);
      return interpreter_rule(cmd);
    case Interpreter: return interpreter_rule(cmd);
    case Make: return make_rule(cmd);
    case Npm: return npm_rule(cmd);
    case Cargo: return cargo_rule(cmd);
    case Go: return go_rule(cmd);
    case Uv: return uv_rule(cmd);
    case Poetry: return poetry_rule(cmd);
    case Pip:
      // Only these four subcommands count as installing; `pip list`, `pip show` and a bare `pip`
      // are environment checks.
      return cmd.result(in(s, {"install", "uninstall", "download", "wheel"}) ? Result::Installing
                                                                             : Result::Environment);
    case Bundle:
      // `bundle exec rspec` is classified as `rspec`, which gives Running tests; every other use
      // of bundle counts as installing.
      if (s == "exec") return classify_rest(after_first(cmd.args, "exec"));
      return cmd.result(Result::Installing);
    case Docker: return docker_rule(cmd);
    case Kubectl:
      // Subcommands that change the cluster count as deploying; reads such as `kubectl get pods`
      // and a bare `kubectl` are deployment checks.
      return cmd.result(in(s, {"set", "apply", "scale", "patch", "create", "delete", "rollout",
                               "replace"})
                            ? Result::Deploying
                            : Result::DeploymentCheck);
    case Hosting:
      // Here the default is deploying: only read-style subcommands are checks, so a bare `vercel`
      // and `netlify deploy` both count as deploying.
      return cmd.result(in(s, {"ls", "dev", "logs", "list", "tail", "login", "whoami", "status"})
                            ? Result::DeploymentCheck
                            : Result::Deploying);
    case Cloud:
      // All arguments are searched, not just the sub: `aws s3 cp` and `gcloud app deploy` count as
      // deploying, while `aws s3 ls` is a deployment check.
      return cmd.result(has_arg(cmd.args, {"deploy", "cp", "sync", "push"}) ? Result::Deploying
                                                                            : Result::DeploymentCheck);
    case Terraform:
      // `terraform plan` and `tofu init` count as checking.
      return cmd.result(in(s, {"apply", "destroy"}) ? Result::Deploying : Result::Checking);
    case BuildTool: return build_tool_rule(cmd);
    case Compiler: return compiler_rule(cmd);
    // `tsc --noEmit` counts as checking the code; any other tsc call counts as building.
    case Tsc: return cmd.result(has_arg(cmd.args, {"--noEmit"}) ? Result::Checking : Result::Building);
    case Web: return web_rule(cmd);
    case Sed: return sed_rule(cmd);
    case Tavrel:
      // Any posting word among the arguments makes the command a post, which carries no detail;
      // any other use is a platform tool.
      return cmd.result(has_arg(cmd.args, {"upload", "reply", "react", "send", "post"})
                            ? Result::Posting
                            : Result::PlatformTool);
    // The gh and git classifiers receive only the arguments after the command word, never its
    // name.
    case Gh: return done(classify_gh(cmd.args));
    case Git: return done(classify_git(cmd.args));
  }
  // Reached only by a Rule value outside the listed cases, which then gives a plain run.
  return cmd.result(Result::PlainRun);
}

Step classify_once(Words words, int depth) {
  // No words, such as the empty span handed on after a trailing `python -m`, give the empty
  // result.
  if (words.empty()) return done(make_result(Result::Empty, std::nullopt));
  std::size_t i = 0;
  while (i < words.size()) {
    // Leading assignments are skipped, so `CI=1 NODE_ENV=test jest` classifies `jest`.
    if (is_assignment(words[i])) {
      ++i;
      continue;
    }
    const Wrapper* wrapper = wrapper_of(words[i]);
    if (!wrapper) break;
    // A wrapper's own options and their values are skipped, and the loop continues with the next
    // word, which may be another wrapper or an assignment. So `sudo -u ci env FOO=1 npm test` ends
    // at `npm test`.
    const Words rest = skip_flags(words.subspan(i + 1), wrapper->value_options);
    // i is recomputed from what skip_flags left, because the number of words skipped depends on
    // the value options.
    i = words.size() - rest.size();
    // timeout and gtimeout take one more word, the duration, so `timeout 30s npm test` reaches
    // "npm" at index 2.
    if (wrapper->takes_duration && i < words.size()) ++i;
  }
  if (i == words.size()) {
    // Only assignments and wrappers: the first wrapper is the command.
    i = 0;
    while (i < words.size() && is_assignment(words[i])) ++i;
    // Assignments alone, such as `FOO=1 BAR=2`, leave no command and give the empty result.
    // Otherwise the first wrapper is the command: `nohup` alone is a plain run named "nohup", and
    // `env` alone reaches the word table as an environment check.
    if (i == words.size()) return done(make_result(Result::Empty, std::nullopt));
  }
  Command cmd{base::ascii_lowercase(last_path_part(words[i])), words.subspan(i + 1), depth};
  // Shells are checked before the word table, which does not list them.
  if (is_shell(cmd.name)) return shell_rule(cmd);
  if (auto rule = rule_of(cmd.name)) return family_rule(*rule, cmd);
  // An unknown tool asked only for its version is an environment check; with any other arguments
  // it is a plain run named after the word.
  if (cmd.args.size() == 1 && cmd.args.front() == "--version") return cmd.result(Result::Environment);
  return cmd.result(Result::PlainRun);
}

}  // namespace

// Trailing slashes are dropped before the cut, so "/usr/local/bin/" gives "bin" and "/" gives an
// empty word.
std::string_view last_path_part(std::string_view word) {
  while (word.ends_with('/')) word.remove_suffix(1);
  const auto slash = word.rfind('/');
  return slash == std::string_view::npos ? word : word.substr(slash + 1);
}

bool is_shell(std::string_view word) {
  // The comparison is exact, so the caller passes the lower-cased last path part rather than
  // "/bin/bash".
  return in(word, {"sh", "bash", "dash", "fish", "zsh", "ksh"});
}

bool is_assignment(std::string_view word) {
  const auto eq = word.find('=');
  // A word with no "=" or with an empty name, such as "=x", is not an assignment.
  if (eq == std::string_view::npos || eq == 0) return false;
  const auto name = word.substr(0, eq);
  // A name starting with a digit, such as "1A=b", is rejected, and "--opt=val" fails the character
  // check on "-".
  if (name.front() >= '0' && name.front() <= '9') return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
}

std::span<const std::string> skip_flags(std::span<const std::string> words, Options value_options) {
  std::size_t i = 0;
  // Only words longer than one character that start with "-" count as options, so a lone "-" stops
  // the skip.
  while (i < words.size() && words[i].size() > 1 && words[i].starts_with('-')) {
    // "--" ends the options and is itself dropped.
    if (words[i] == "--") return words.subspan(i + 1);
    const bool takes_value =
        std::find(value_options.begin(), value_options.end(), words[i]) != value_options.end();
    // An option listed in `value_options` consumes two words, as "-n 5" does.
    i += takes_value ? 2 : 1;
  }
  // A value option as the last word pushes i one past the end; min keeps the subspan in range and
  // yields an empty span.
  return words.subspan(std::min(i, words.size()));
}

// Each handed-on span is taken from the current command's arguments, so it is strictly shorter
// than the words before it, and the loop ends.
CommandClass classify_words(std::span<const std::string> words, int depth) {
  // Rules that hand on the rest of their words (npx, python -m, uv run, ...) loop here instead
  // of recursing, so a long chain of them costs no stack.
  for (;;) {
    Step step = classify_once(words, depth);
    if (step.result) return std::move(*step.result);
    // Only the handed-on words go to the next round; depth stays the same, since no shell was
    // entered.
    words = step.rest;
  }
}

}  // namespace tavrel::run_labels
