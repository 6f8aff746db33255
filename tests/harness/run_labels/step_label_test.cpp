/*
 * Checks label_tool_call, which turns a tool call's title, optional kind hint, raw JSON input and
 * optional path into a StepLabel of label, detail and kind. The helpers it leans on are checked
 * too: command_of for shell text, tavrel_tool for tavrel_ titles, host_of for URL hosts and
 * input_text for string members. Most tests are tables run through expect_label_cases. The
 * known-tool and tavrel rows are comma lists expanded with test::list, so each name is checked on
 * its own.
 */
#include "run_labels/step_label.hpp"
#include "harness/run_labels/word_lists.hpp"

#include <gtest/gtest.h>

#include <set>

namespace tavrel::run_labels {
namespace {

using test::list;
using test::split;

using nlohmann::json;

// Arguments to label_tool_call in call order, plus the whole expected StepLabel.
struct LabelCase {
  std::string title;
  std::optional<std::string> hint;
  json raw_input;
  std::optional<std::string> path;
  StepLabel want;
};

// Label, detail and kind are compared one by one, with the title and the input dumped as JSON in
// each message.
void expect_label_cases(std::span<const LabelCase> cases) {
  for (const auto& c : cases) {
    const StepLabel got = label_tool_call(c.title, c.hint, c.raw_input, c.path);
    EXPECT_EQ(got.label, c.want.label) << c.title << " " << c.raw_input.dump();
    EXPECT_EQ(got.detail, c.want.detail) << c.title << " " << c.raw_input.dump();
    EXPECT_EQ(got.kind, c.want.kind) << c.title << " " << c.raw_input.dump();
  }
}

const auto kNone = std::nullopt;
// Takes kind before detail, unlike the StepLabel aggregate order, so a case without a detail can
// leave it out.
StepLabel L(std::string label, StepKind kind, std::optional<std::string> detail = std::nullopt) {
  return StepLabel{std::move(label), std::move(detail), kind};
}

// Lookup is exact: a change of case or a trailing space puts a string outside the vocabulary.
TEST(StepLabelVocabularyTest, FortyNineDistinctLabels) {
  const std::set<std::string_view> distinct(kStepLabelVocabulary.begin(), kStepLabelVocabulary.end());
  EXPECT_EQ(distinct.size(), 49u);
  EXPECT_EQ(kStepLabelVocabulary.front(), "Thinking");
  EXPECT_EQ(kStepLabelVocabulary.back(), "Checking containers");
  EXPECT_TRUE(is_vocabulary_label("Running tests"));
  EXPECT_FALSE(is_vocabulary_label("running tests"));
  EXPECT_FALSE(is_vocabulary_label("Running tests "));
}

// The title is trimmed, and its leaf after an mcp__ server, tools. or ns: prefix decides the tool.
// The path is the first non-blank of file_path, path or filename, trimmed and cut to its last
// component; the path argument is used only when the input gives none. A keelbrook server or
// keelbrook_ leaf means project notes, but keelbrooks does not match, so that leaf is read as a
// code search.
TEST(LabelToolCallTest, TitlesPathsAndServers) {
  const LabelCase cases[] = {
      {"Read",
       kNone,
       {{"file_path", "  notes.md  "}},
       kNone,
       L("Reading notes.md", StepKind::Read, "notes.md")},
      {"Read",
       kNone,
       {{"file_path", "/repo/src/main.rs"}},
       kNone,
       L("Reading main.rs", StepKind::Read, "main.rs")},
      {"Read", kNone, json::object(), kNone, L("Reading files", StepKind::Read)},
      {"Read", kNone, nullptr, "/a/b.txt", L("Reading b.txt", StepKind::Read, "b.txt")},
      // A member that is only white space does not count; the next one decides.
      {"read",
       kNone,
       {{"path", "  "}, {"filename", "x.py"}},
       "y.py",
       L("Reading x.py", StepKind::Read, "x.py")},
      {"mcp__server__read_file",
       kNone,
       {{"path", "a.txt"}},
       kNone,
       L("Reading a.txt", StepKind::Read, "a.txt")},
      {"mcp__keelbrook__search", kNone, json::object(), kNone,
       L("Checking project notes", StepKind::Search)},
      {"keelbrook__anything", kNone, json::object(), kNone,
       L("Checking project notes", StepKind::Search)},
      {"mcp__x__keelbrook_recall", kNone, json::object(), kNone,
       L("Checking project notes", StepKind::Search)},
      {"mcp__keelbrooks__search", kNone, json::object(), kNone,
       L("Searching the code", StepKind::Search)},
      {"tools.Read", kNone, json::object(), kNone, L("Reading files", StepKind::Read)},
      {"ns:edit", kNone, {{"path", "x"}}, kNone, L("Editing x", StepKind::Edit, "x")},
      {"  Grep  ", kNone, json::object(), kNone, L("Searching the code", StepKind::Search)},
  };
  expect_label_cases(cases);
}

// Command text comes from the first usable member among command, cmd, script, input and code,
// skipping blanks and non-strings. Array entries that are not strings are left out, so 1, git,
// true, push still labels as git push, and an array of only a number falls through to script. An
// execute hint matches in any case.
TEST(LabelToolCallTest, ShellToolsAndCommands) {
  const LabelCase cases[] = {
      {"Bash",
       kNone,
       {{"command", json::array({"bash", "-lc", "cargo test"})}},
       kNone,
       L("Running tests", StepKind::Test, "cargo")},
      {"Bash", kNone, json::object(), kNone, L("Running a command", StepKind::Run)},
      {"exec", kNone, "npm test", kNone, L("Running tests", StepKind::Test, "npm")},
      {"shell",
       kNone,
       {{"command", "   "}, {"cmd", "ls"}},
       kNone,
       L("Reading files", StepKind::Read, "ls")},
      {"shell",
       kNone,
       {{"command", json::array({1, "git", true, "push"})}},
       kNone,
       L("Saving the work", StepKind::Git)},
      {"shell",
       kNone,
       {{"command", json::array({1})}, {"script", "make"}},
       kNone,
       L("Building", StepKind::Test, "make")},
      {"terminal",
       kNone,
       {{"input", 5}, {"code", "pytest"}},
       kNone,
       L("Running tests", StepKind::Test, "pytest")},
      {"Terminal session",
       "execute",
       {{"command", "go vet"}},
       kNone,
       L("Checking the code", StepKind::Test, "go")},
      {"Terminal session", "EXECUTE", json::object(), kNone, L("Running a command", StepKind::Run)},
  };
  expect_label_cases(cases);
}

// A bare string or a command member is returned untrimmed. An array is unwrapped to its script
// only in the three-entry bash -lc form, even with bash written as /bin/bash/. lc without the
// dash, a python -c array or a fourth entry leave the entries joined with spaces. An empty array
// falls through to cmd.
TEST(CommandOfTest, StringsListsAndFallThrough) {
  struct CommandCase {
    json input;
    std::optional<std::string> want;
  };
  const CommandCase cases[] = {
      {"", ""},
      {" ls ", " ls "},
      {{{"command", "  npm test "}}, "  npm test "},
      {{{"command", json::array({"/bin/bash/", "-lc", "npm test"})}}, "npm test"},
      {{{"command", json::array({"bash", "lc", "npm test"})}}, "bash lc npm test"},
      {{{"command", json::array({"python", "-c", "x"})}}, "python -c x"},
      {{{"command", json::array({"bash", "-c", "x", "y"})}}, "bash -c x y"},
      {{{"command", json::array()}, {"cmd", "ls"}}, "ls"},
      {{{"command", 1}, {"cmd", nullptr}}, kNone},
      {json::array({"ls"}), kNone},
      {nullptr, kNone},
      {42, kNone},
  };
  for (const auto& c : cases) EXPECT_EQ(command_of(c.input), c.want) << c.input.dump();
}

// text_editor reads only when its trimmed command is view and edits otherwise. Images give the
// host for a web URL, the file name for a path and no detail for a data URL. A skill name is
// trimmed and cut at the first slash, so one starting with a slash leaves no detail.
TEST(LabelToolCallTest, EditorsImagesAndSkills) {
  const LabelCase cases[] = {
      {"text_editor",
       kNone,
       {{"command", " view "}, {"path", "a.rs"}},
       kNone,
       L("Reading a.rs", StepKind::Read, "a.rs")},
      {"text_editor",
       kNone,
       {{"command", "str_replace"}, {"path", "a.rs"}},
       kNone,
       L("Editing a.rs", StepKind::Edit, "a.rs")},
      {"text_editor", kNone, json::object(), kNone, L("Editing files", StepKind::Edit)},
      {"view_image",
       kNone,
       {{"source", "data:image/png;base64,AAAA"}},
       kNone,
       L("Looking at the image", StepKind::Read)},
      {"view_image",
       kNone,
       {{"source", "https://img.example.com/a.png"}},
       kNone,
       L("Looking at the image", StepKind::Read, "img.example.com")},
      {"view_image",
       kNone,
       {{"path", "/tmp/shot.png"}},
       kNone,
       L("Looking at the image", StepKind::Read, "shot.png")},
      {"view_image",
       kNone,
       {{"source", "data:"}},
       kNone,
       L("Looking at the image", StepKind::Read)},
      {"view_media", kNone, {{"path", "x"}}, kNone, L("Looking at the attachment", StepKind::Read)},
      {"skill",
       kNone,
       {{"name", " pdf/extract "}},
       kNone,
       L("Loading a skill", StepKind::Read, "pdf")},
      {"load_skill",
       kNone,
       {{"skill", "review"}},
       kNone,
       L("Loading a skill", StepKind::Read, "review")},
      {"skill", kNone, {{"name", "/x"}}, kNone, L("Loading a skill", StepKind::Read)},
  };
  expect_label_cases(cases);
}

// The first non-blank of url or uri is taken even if it is not http, so the ftp case ends with no
// detail instead of reading uri. link also counts as a URL, and titles holding browser, playwright
// or puppeteer count as browsing.
TEST(LabelToolCallTest, WebTools) {
  const LabelCase cases[] = {
      {"webfetch",
       kNone,
       {{"url", "https://docs.example.com/a"}},
       kNone,
       L("Reading a web page", StepKind::Browse, "docs.example.com")},
      {"webfetch",
       kNone,
       {{"url", "ftp://x.example.com"}, {"uri", "https://y.example.com"}},
       kNone,
       L("Reading a web page", StepKind::Browse)},
      {"webfetch",
       kNone,
       {{"url", " "}, {"uri", "https://y.example.com"}},
       kNone,
       L("Reading a web page", StepKind::Browse, "y.example.com")},
      {"browser_click", kNone, json::object(), kNone, L("Reading a web page", StepKind::Browse)},
      {"tavrel_browser_open",
       kNone,
       {{"link", "http://a.example"}},
       kNone,
       L("Reading a web page", StepKind::Browse, "a.example")},
      {"mcp__playwright__navigate", kNone, json::object(), kNone,
       L("Reading a web page", StepKind::Browse)},
      {"my_puppeteer_tool", kNone, json::object(), kNone,
       L("Reading a web page", StepKind::Browse)},
      {"WebSearch", kNone, {{"query", "x"}}, kNone, L("Searching the web", StepKind::Browse)},
  };
  expect_label_cases(cases);
}

// list_prs matches no pull request rule, so its leaf becomes a sentence-case label of kind Other.
// An unknown tavrel_ rest such as abc falls back the same way, using the whole title.
TEST(LabelToolCallTest, PullRequestsAndPlatformTools) {
  const LabelCase cases[] = {
      {"mcp__github__create_pull_request", kNone, json::object(), kNone,
       L("Opening a pull request", StepKind::Git)},
      {"mcp__github__merge_pull_request", kNone, json::object(), kNone,
       L("Merging", StepKind::Git)},
      {"mcp__github__get_pull_request_status", kNone, json::object(), kNone,
       L("Checking the pull request", StepKind::Git)},
      {"github_review_pr", kNone, json::object(), kNone,
       L("Checking the pull request", StepKind::Git)},
      {"mcp__github__list_prs", kNone, json::object(), kNone, L("List prs", StepKind::Other)},
      {"tavrel_create_image", kNone, json::object(), kNone,
       L("Creating an image", StepKind::Other)},
      {"tavrel_abc", kNone, json::object(), kNone, L("Tavrel abc", StepKind::Other)},
      {"tavrel_api_request",
       kNone,
       {{"url", "https://api.example.com"}},
       kNone,
       L("Calling an API", StepKind::Browse, "api.example.com")},
      {"tavrel_publish_post", kNone, json::object(), kNone, L("Publishing", StepKind::Post)},
  };
  expect_label_cases(cases);
}

TEST(LabelToolCallTest, KindHintsAndFallback) {
  // An edit hint names the file in the label, while a move hint keeps Editing files and puts the
  // path's last part only in the detail. Unknown titles become the label with underscores and
  // hyphens turned to spaces and the first letter capitalized.
  const LabelCase cases[] = {
      {"Edit the config",
       "edit",
       {{"file_path", "cfg.toml"}},
       kNone,
       L("Editing cfg.toml", StepKind::Edit, "cfg.toml")},
      {"Move a file", "move", {{"path", "a/b"}}, kNone, L("Editing files", StepKind::Edit, "b")},
      {"Delete it", "Delete", json::object(), kNone, L("Editing files", StepKind::Edit)},
      {"Read it", "read", json::object(), kNone, L("Reading files", StepKind::Read)},
      {"Ponder", "think", json::object(), kNone, StepLabel::thinking()},
      {"Get page",
       "fetch",
       {{"url", "https://e.example"}},
       kNone,
       L("Reading a web page", StepKind::Browse, "e.example")},
      {"Look around", "search", json::object(), kNone, L("Searching the code", StepKind::Search)},
      {"Switch to plan mode", "switch_mode", json::object(), kNone,
       L("Switch to plan mode", StepKind::Other)},
      {"my_custom-tool", kNone, json::object(), kNone, L("My custom tool", StepKind::Other)},
      {"__", kNone, json::object(), kNone, L("__", StepKind::Other)},
      {"_-_", kNone, json::object(), kNone, L("Using a tool", StepKind::Other)},
      {"", kNone, json::object(), kNone, L("Using a tool", StepKind::Other)},
      {"  ", kNone, json::object(), kNone, L("Using a tool", StepKind::Other)},
      // A known tool outranks the hint.
      {"grep", "edit", json::object(), kNone, L("Searching the code", StepKind::Search)},
  };
  expect_label_cases(cases);
}

// Every leaf of the known-tool rows, as the rules list them.
TEST(LabelToolCallTest, EveryKnownLeaf) {
  struct Row {
    const char* leaves;
    StepLabel want;
  };
  const Row rows[] = {
      {"sh, bash, exec, execute, exec_command, execute_command, shell, terminal, run_command, "
       "local_shell, shell_command, run_terminal_cmd, run_shell_command, command",
       L("Running a command", StepKind::Run)},
      {"notebookread, read_file, read, view, cat, view_file, open_file, get_file_contents, "
       "read_text_file, read_many_files, file_read, read_multiple_files",
       L("Reading files", StepKind::Read)},
      {"str_replace, write_file, write, edit, edit_file, create_file, apply_patch, multi_edit, "
       "str_replace_based_edit_tool, str_replace_editor, multiedit, notebookedit, notebook_edit, "
       "insert, patch, delete_file, move_file, create_directory",
       L("Editing files", StepKind::Edit)},
      {"grep, glob, search, find, rg, codebase_search, file_search, search_files",
       L("Searching the code", StepKind::Search)},
      {"ls, list_files, list_dir, list_directory, tree", L("Reading files", StepKind::Read)},
      {"web_search, search_web, websearch", L("Searching the web", StepKind::Browse)},
      {"web_fetch, webfetch, fetch, fetch_url, browse, open_url, navigate",
       L("Reading a web page", StepKind::Browse)},
      {"todo, todowrite, todo_write, update_todo, todos", L("Updating the task list", StepKind::Other)},
      {"skill, load_skill", L("Loading a skill", StepKind::Read)},
      {"think, thinking, sequentialthinking", StepLabel::thinking()},
      {"agent, task, subagent, spawn_agent", L("Delegating a task", StepKind::Other)},
      {"compose", L("Writing a draft", StepKind::Edit)},
  };
  // Each leaf is checked bare and behind an mcp__srv__ prefix, with the hint other so only the
  // title decides, and the whole StepLabel must match.
  for (const auto& row : rows)
    for (const auto& leaf : list(row.leaves))
      for (const std::string& title : {leaf, "mcp__srv__" + leaf}) {
        const StepLabel got = label_tool_call(title, "other", json::object(), std::nullopt);
        EXPECT_EQ(got, row.want) << title;
      }
}

TEST(TavrelToolTest, EveryRow) {
  const std::optional<std::string> host = "h.example";
  struct Row {
    const char* rests;
    std::optional<StepLabel> want;
  };
  // The trailing comma makes test::list yield an empty rest, which maps to no label. create_ acts
  // as a prefix, so other rests after it read as checking the creation, while the last row's near
  // misses match nothing. Only api_request uses the host argument.
  const Row rows[] = {
      {"abc, create, sign_in, ", kNone},
      {"create_film, create_video, create_film_revise", L("Creating a video", StepKind::Other)},
      {"create_image", L("Creating an image", StepKind::Other)},
      {"create_music, create_voiceover, create_sound_effect", L("Creating audio", StepKind::Other)},
      {"create_, create_images, create_x", L("Checking the creation", StepKind::Other)},
      {"publish_, publish_post", L("Publishing", StepKind::Post)},
      {"sign_ins", L("Checking sign-ins", StepKind::Other)},
      {"campaigns", L("Working in Campaigns", StepKind::Other)},
      {"api_request", L("Calling an API", StepKind::Browse, "h.example")},
      {"whiteboard_read", L("Reading the whiteboard", StepKind::Read)},
      {"whiteboard_edit", L("Editing the whiteboard", StepKind::Edit)},
      {"integrations, integrations_call, actions, actions_run", L("Using a connected app", StepKind::Other)},
      {"sign_ins_x, campaign, whiteboard, api_requests", kNone},
  };
  for (const auto& row : rows)
    for (const auto& rest : list(row.rests)) EXPECT_EQ(tavrel_tool(rest, host), row.want) << rest;
}

TEST(HostOfTest, HttpUrlsOnly) {
  // The text is trimmed, the host lowercased and the port dropped, and 127.1 is normalized to
  // 127.0.0.1. Any scheme but http or https, no scheme or an empty host gives none.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {" https://Example.com:8443/a?b ", "example.com"},
      {"http://127.1/x", "127.0.0.1"},
      {"ftp://example.com", kNone},
      {"example.com/a", kNone},
      {"https://", kNone},
      {"", kNone},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(host_of(text), want) << text;
}

TEST(InputTextTest, FirstNonBlankMemberTrimmed) {
  // Keys are tried in the order given, skipping blank and non-string members; a non-object input
  // gives none.
  const json input = {{"a", " "}, {"b", " x "}, {"c", 3}};
  EXPECT_EQ(input_text(input, "a", "b"), "x");
  EXPECT_EQ(input_text(input, "c", "a"), kNone);
  EXPECT_EQ(input_text(json::array(), "a", "b"), kNone);
}

}  // namespace
}  // namespace tavrel::run_labels
