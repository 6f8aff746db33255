/*
 * Turns one agent tool call into a StepLabel. label_tool_call reads the title as a lower-cased
 * name with a leaf, and sends calls of the project-notes server straight to their own label.
 * Otherwise it gathers a path detail (the first path-like input member, else the given location)
 * and a host detail (the first URL-like member). It then tries the kToolRows table on the leaf,
 * then the kind hint, and at last makes the name or title readable. Shell tools pass through
 * command_of and label_command. reading, editing, command_of, input_text, host_of and tavrel_tool
 * are also exported for other callers.
 */
#include "run_labels/step_label.hpp"

#include <algorithm>
#include <initializer_list>

#include "base/ascii.hpp"
#include "base/json_member.hpp"
#include "base/utf8.hpp"
#include "config/url_host.hpp"
#include "run_labels/command_words.hpp"
#include "run_labels/shell_line.hpp"
#include "run_progress/text_cleaning.hpp"

namespace tavrel::run_labels {
namespace {

// Longest label made from a tool's title or name, or from a path.
constexpr std::size_t kLabelChars = 60;

using run_progress::clean_detail;
using run_progress::clean_text;
using Names = std::initializer_list<std::string_view>;

// A linear scan of the list, so an empty list never matches.
bool in(std::string_view word, Names set) { return std::find(set.begin(), set.end(), word) != set.end(); }
bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// A member that is a string with something besides white space, trimmed.
std::optional<std::string> text_member(const nlohmann::json& input, std::string_view name) {
  const std::string* value = base::json_text_member(input, name);
  if (!value) return std::nullopt;
  const auto trimmed = base::trim_unicode_whitespace(*value);
  if (trimmed.empty()) return std::nullopt;
  // Copied out because the trimmed view points into the JSON value.
  return std::string(trimmed);
}

// The order of `names` is the priority. With "path" holding "  " and "file_path" holding "a.c",
// the blank "path" is skipped and "a.c" is returned.
std::optional<std::string> first_text_member(const nlohmann::json& input, Names names) {
  for (auto name : names)
    if (auto text = text_member(input, name)) return text;
  return std::nullopt;
}

// The tool's short name: a title made only of name characters, lower-cased, after the last
// "__" (an MCP server prefix) and then after the last ".", ":" or "/".
struct ToolName {
  std::string name;  // the whole lower-cased title
  // Index into `name` where the leaf begins; it stays 0 when the name has no "__" and no
  // separator.
  std::size_t leaf_at = 0;

  std::string_view leaf() const { return std::string_view(name).substr(leaf_at); }
};

// Only ASCII letters, digits and "-./:_" count. A title with a space or any non-ASCII byte gets no
// ToolName, so the fallback uses the title as written.
bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '/' || c == ':' || c == '_';
}

std::optional<ToolName> tool_name_of(std::string_view title) {
  const auto trimmed = base::trim_unicode_whitespace(title);
  if (trimmed.empty() || !std::all_of(trimmed.begin(), trimmed.end(), is_name_char)) return std::nullopt;
  ToolName t{base::ascii_lowercase(trimmed), 0};
  const std::string_view name = t.name;
  // Trace for "Srv__fs.read_file": it is lower-cased to "srv__fs.read_file"; the last "__" at 3
  // sets leaf_at to 5; the "." at 7 sets it to 8, so the leaf is "read_file".
  if (const auto sep = name.rfind("__"); sep != std::string_view::npos) t.leaf_at = sep + 2;
  // The `sep >= t.leaf_at` test keeps a separator inside the server part from moving the leaf back
  // before the "__". For "a.b__c" the leaf stays "c".
  if (const auto sep = name.find_last_of(".:/"); sep != std::string_view::npos && sep >= t.leaf_at)
    t.leaf_at = sep + 1;
  // A title ending in "__" or a separator, such as "fs.", leaves an empty leaf and is treated as
  // having no name.
  if (t.leaf_at == name.size()) return std::nullopt;
  return t;
}

// The project-notes server's tools: a leaf naming it, or it as the server part of an MCP name.
bool is_project_notes(const ToolName& t) {
  constexpr std::string_view kServer = "keelbrook";
  // A leaf starting with the server name matches. Otherwise the server part is the text between
  // the last two "__", or from the start when there is only one "__", and it must equal the server
  // name exactly.
  if (t.leaf().starts_with(kServer)) return true;
  const std::string_view name = t.name;
  const auto last = name.rfind("__");
  if (last == std::string_view::npos) return false;
  std::string_view server = name.substr(0, last);
  if (const auto before = server.rfind("__"); before != std::string_view::npos)
    server = server.substr(before + 2);
  return server == kServer;
}

// ---- Known tools, by leaf; the first matching row decides ----

enum class Tool : std::uint8_t {
  Shell,
  TextEditor,
  Read,
  Edit,
  ViewImage,
  ViewMedia,
  SearchCode,
  ListFiles,
  PullRequest,
  WebSearch,
  WebPage,
  TaskList,
  Skill,
  Think,
  Delegate,
  Compose,
  Platform,
};

// matches ORs four tests: the leaf equals an exact name, starts with a prefix, contains a
// contained part, or contains all of the all_contained parts.
struct ToolRow {
  Names exact;
  Names prefixes;
  Names contained;
  Names all_contained;  // matches when the leaf contains every one of these
  Tool tool;
};

// Row order matters because find_if takes the first matching row. "tavrel_browser_open" hits the
// WebPage prefix "tavrel_browser" before the catch-all "tavrel_" row. "github_get_pull_request"
// reaches PullRequest through its contained part before any later row.
const ToolRow kToolRows[] = {
    {{"sh", "bash", "exec", "execute", "exec_command", "execute_command", "shell", "terminal",
      "run_command", "local_shell", "shell_command", "run_terminal_cmd", "run_shell_command", "command"},
     {}, {}, {}, Tool::Shell},
    {{"text_editor"}, {}, {}, {}, Tool::TextEditor},
    {{"notebookread", "read_file", "read", "view", "cat", "view_file", "open_file",
      "get_file_contents", "read_text_file", "read_many_files", "file_read", "read_multiple_files"},
     {}, {}, {}, Tool::Read},
    {{"str_replace", "write_file", "write", "edit", "edit_file", "create_file", "apply_patch",
      "multi_edit", "str_replace_based_edit_tool", "str_replace_editor", "multiedit", "notebookedit",
      "notebook_edit", "insert", "patch", "delete_file", "move_file", "create_directory"},
     {}, {}, {}, Tool::Edit},
    {{"view_image"}, {}, {}, {}, Tool::ViewImage},
    {{"view_media"}, {}, {}, {}, Tool::ViewMedia},
    {{"grep", "glob", "search", "find", "rg", "codebase_search", "file_search", "search_files"},
     {}, {}, {}, Tool::SearchCode},
    {{"ls", "list_files", "list_dir", "list_directory", "tree"}, {}, {}, {}, Tool::ListFiles},
    {{}, {}, {"pull_request"}, {"github", "_pr"}, Tool::PullRequest},
    {{"web_search", "search_web", "websearch"}, {}, {}, {}, Tool::WebSearch},
    {{"web_fetch", "webfetch", "fetch", "fetch_url", "browse", "open_url", "navigate"},
     {"browser_", "tavrel_browser"}, {"playwright", "puppeteer"}, {}, Tool::WebPage},
    {{"todo", "todowrite", "todo_write", "update_todo", "todos"}, {}, {}, {}, Tool::TaskList},
    {{"skill", "load_skill"}, {}, {}, {}, Tool::Skill},
    {{"think", "thinking", "sequentialthinking"}, {}, {}, {}, Tool::Think},
    {{"agent", "task", "subagent", "spawn_agent"}, {}, {}, {}, Tool::Delegate},
    {{"compose"}, {}, {}, {}, Tool::Compose},
    {{}, {"tavrel_"}, {}, {}, Tool::Platform},
};

bool matches(const ToolRow& row, std::string_view leaf) {
  if (in(leaf, row.exact)) return true;
  for (auto p : row.prefixes)
    if (leaf.starts_with(p)) return true;
  for (auto c : row.contained)
    if (contains(leaf, c)) return true;
  // The size check stops an empty all_contained list from matching every leaf, since all_of over
  // nothing is true.
  return row.all_contained.size() > 0 &&
         std::all_of(row.all_contained.begin(), row.all_contained.end(),
                     [&](std::string_view c) { return contains(leaf, c); });
}

// No cleaning or limit is applied; callers pass fixed vocabulary text.
StepLabel fixed(std::string_view label, StepKind kind, std::optional<std::string> detail = std::nullopt) {
  return StepLabel{std::string(label), std::move(detail), kind};
}

StepLabel shell_label(const nlohmann::json& raw_input) {
  // A call whose input holds no usable command gets the generic run label.
  if (auto command = command_of(raw_input)) return label_command(*command);
  return fixed("Running a command", StepKind::Run);
}

struct Details {
  std::optional<std::string> path;
  std::optional<std::string> host;
};

std::optional<StepLabel> known_tool(std::string_view leaf, const nlohmann::json& raw_input,
                                    const Details& details) {
  const auto row = std::find_if(std::begin(kToolRows), std::end(kToolRows),
                                [&](const ToolRow& r) { return matches(r, leaf); });
  if (row == std::end(kToolRows)) return std::nullopt;
  switch (row->tool) {
    case Tool::Shell: return shell_label(raw_input);
    case Tool::TextEditor:
      // Only a "command" member of exactly "view" means reading; any other value, or none, means
      // editing.
      if (text_member(raw_input, "command") == "view") return reading(details.path);
      return editing(details.path);
    case Tool::Read: return reading(details.path);
    case Tool::Edit: return editing(details.path);
    case Tool::ViewImage: {
      std::optional<std::string> detail;
      if (auto source = input_text(raw_input, "source", "path");
          source && !(source->size() > 4 && source->starts_with("data:"))) {
        detail = host_of(*source);
        if (!detail) detail = clean_detail(*source);
      }
      return fixed("Looking at the image", StepKind::Read, std::move(detail));
    }
    case Tool::ViewMedia: return fixed("Looking at the attachment", StepKind::Read);
    case Tool::SearchCode: return fixed("Searching the code", StepKind::Search);
    case Tool::ListFiles: return fixed("Reading files", StepKind::Read, details.path);
    case Tool::PullRequest:
      // "merge" is tested first, so "merge_pull_request" is Merging. The words below then pick
      // checking, so "get_pull_request" gives "Checking the pull request". A leaf with none of
      // them, such as "github_create_pr", counts as opening.
      if (contains(leaf, "merge")) return fixed("Merging", StepKind::Git);
      for (auto word : {"status", "get", "list", "view", "check", "review", "read"})
        if (contains(leaf, word)) return fixed("Checking the pull request", StepKind::Git);
      return fixed("Opening a pull request", StepKind::Git);
    case Tool::WebSearch: return fixed("Searching the web", StepKind::Browse);
    case Tool::WebPage: return fixed("Reading a web page", StepKind::Browse, details.host);
    case Tool::TaskList: return fixed("Updating the task list", StepKind::Other);
    case Tool::Skill: {
      std::optional<std::string> detail;
      if (auto name = input_text(raw_input, "name", "skill"))
        detail = clean_detail(std::string_view(*name).substr(0, name->find('/')));
      return fixed("Loading a skill", StepKind::Read, std::move(detail));
    }
    case Tool::Think: return StepLabel::thinking();
    case Tool::Delegate: return fixed("Delegating a task", StepKind::Other);
    case Tool::Compose: return fixed("Writing a draft", StepKind::Edit);
    // "tavrel_" is seven characters, so `rest` is the name after it. When tavrel_tool gives none,
    // label_tool_call moves on to the kind hint and then the fallback.
    case Tool::Platform: return tavrel_tool(leaf.substr(7), details.host);
  }
  return std::nullopt;
}

std::optional<StepLabel> from_kind_hint(std::string_view hint, const nlohmann::json& raw_input,
                                        const Details& details) {
  // The hint is compared case-insensitively; an unknown hint gives none.
  const std::string h = base::ascii_lowercase(hint);
  if (h == "read") return reading(details.path);
  if (h == "edit") return editing(details.path);
  // Unlike editing(), the label stays "Editing files" and the path appears only as the detail.
  if (h == "move" || h == "delete") return fixed("Editing files", StepKind::Edit, details.path);
  if (h == "think") return StepLabel::thinking();
  if (h == "fetch") return fixed("Reading a web page", StepKind::Browse, details.host);
  if (h == "search") return fixed("Searching the code", StepKind::Search);
  if (h == "execute") return shell_label(raw_input);
  return std::nullopt;
}

// An unknown tool: its name made readable ("my_custom-tool" gives "My custom tool"), or its
// title as the agent wrote it.
StepLabel fallback(std::string_view title, const std::optional<ToolName>& name) {
  std::string label;
  if (name) {
    // Only the leaf is used, so a server prefix or dotted namespace never shows.
    std::string text(name->leaf());
    std::replace_if(text.begin(), text.end(), [](char c) { return c == '_' || c == '-'; }, ' ');
    text = std::string(base::trim_unicode_whitespace(text));
    if (!text.empty()) text[0] = base::ascii_upper(text[0]);
    label = clean_text(text, kLabelChars);
  } else {
    label = clean_text(title, kLabelChars);
  }
  // Reached when cleaning leaves nothing, for example a leaf of "_-", which becomes all spaces and
  // is trimmed away.
  if (label.empty()) label = "Using a tool";
  return StepLabel{std::move(label), std::nullopt, StepKind::Other};
}

}  // namespace

// A linear search of the 49 vocabulary entries, compared byte for byte.
bool is_vocabulary_label(std::string_view label) {
  return std::find(kStepLabelVocabulary.begin(), kStepLabelVocabulary.end(), label) !=
         kStepLabelVocabulary.end();
}

StepLabel label_tool_call(std::string_view title, std::optional<std::string_view> kind_hint,
                          const nlohmann::json& raw_input, std::optional<std::string_view> path) {
  const auto name = tool_name_of(title);
  // This is checked before the tool rows, so even a "read" leaf on the project-notes server gets
  // the notes label.
  if (name && is_project_notes(*name)) return fixed("Checking project notes", StepKind::Search);

  Details details;
  auto path_text = first_text_member(raw_input, {"path", "file_path", "filePath", "file", "filename",
                                                 "target_file", "abs_path", "absolute_path",
                                                 "notebook_path"});
  // A path member in the input beats the location path; both are cleaned the same way.
  if (path_text)
    details.path = clean_detail(*path_text);
  else if (path)
    details.path = clean_detail(*path);
  // The first URL-like member with text decides; when it is not an http or https URL the host
  // stays empty, and later members are not tried.
  if (auto url = first_text_member(raw_input, {"url", "uri", "link", "source"}))
    details.host = host_of(*url);

  // The kind hint is consulted only when the title has no usable name or no row matched the leaf.
  if (name)
    if (auto label = known_tool(name->leaf(), raw_input, details)) return std::move(*label);
  if (kind_hint)
    if (auto label = from_kind_hint(*kind_hint, raw_input, details)) return std::move(*label);
  return fallback(title, name);
}

StepLabel reading(std::optional<std::string> path) {
  if (!path) return fixed("Reading files", StepKind::Read);
  // The label is limited to kLabelChars, while the detail keeps the whole cleaned path.
  return StepLabel{clean_text("Reading " + *path, kLabelChars), std::move(path), StepKind::Read};
}

StepLabel editing(std::optional<std::string> path) {
  if (!path) return fixed("Editing files", StepKind::Edit);
  return StepLabel{clean_text("Editing " + *path, kLabelChars), std::move(path), StepKind::Edit};
}

std::optional<std::string> command_of(const nlohmann::json& raw_input) {
  // A string input is returned as it is, even when blank; string members below must have some
  // non-white-space text.
  if (raw_input.is_string()) return raw_input.get<std::string>();
  // Members are tried in this order. A blank string, a value that is neither string nor array, or
  // an array with no strings moves on to the next member.
  for (std::string_view member : {"command", "cmd", "script", "input", "code"}) {
    const nlohmann::json* value = base::json_member(raw_input, member);
    if (!value) continue;
    if (value->is_string()) {
      const auto& text = value->get_ref<const std::string&>();
      if (!base::trim_unicode_whitespace(text).empty()) return text;
      continue;
    }
    if (!value->is_array()) continue;
    std::vector<std::string> parts;
    for (const auto& element : *value)
      if (element.is_string()) parts.push_back(element.get<std::string>());
    if (parts.empty()) continue;
    // ["bash", "-lc", "npm test"]: the script the shell runs.
    if (parts.size() == 3 && is_shell(last_path_part(parts[0])) && parts[1].starts_with('-'))
      return parts[2];
    // Any other list is joined with single spaces: ["npm", "test"] gives "npm test". Non-string
    // elements are dropped first.
    std::string joined = parts[0];
    for (std::size_t i = 1; i < parts.size(); ++i) (joined += ' ') += parts[i];
    return joined;
  }
  return std::nullopt;
}

std::optional<std::string> input_text(const nlohmann::json& raw_input, std::string_view first,
                                      std::string_view second) {
  // `second` is read only when `first` is missing, not a string, or blank.
  if (auto text = text_member(raw_input, first)) return text;
  return text_member(raw_input, second);
}

std::optional<std::string> host_of(std::string_view text) {
  auto url = config::parse_url_host(base::trim_unicode_whitespace(text));
  // Any other scheme, a bare path, or a URL without a host gives none.
  if (!url || (url->scheme != "http" && url->scheme != "https") || !url->host) return std::nullopt;
  return clean_detail(*url->host);
}

std::optional<StepLabel> tavrel_tool(std::string_view rest, const std::optional<std::string>& host_detail) {
  constexpr std::size_t kShortestName = 7;
  // The shortest known names, "actions" and "create_", are seven characters, so anything shorter
  // is rejected at once.
  if (rest.size() < kShortestName) return std::nullopt;
  // Every "create_" name gets a label; a kind not listed, such as "create_model", gets "Checking
  // the creation".
  if (rest.starts_with("create_")) {
    const auto what = rest.substr(7);
    if (in(what, {"film", "video", "film_revise"})) return fixed("Creating a video", StepKind::Other);
    if (what == "image") return fixed("Creating an image", StepKind::Other);
    if (in(what, {"music", "voiceover", "sound_effect"})) return fixed("Creating audio", StepKind::Other);
    return fixed("Checking the creation", StepKind::Other);
  }
  if (rest.starts_with("publish_")) return fixed("Publishing", StepKind::Post);
  if (rest == "sign_ins") return fixed("Checking sign-ins", StepKind::Other);
  if (rest == "campaigns") return fixed("Working in Campaigns", StepKind::Other);
  if (rest == "api_request") return fixed("Calling an API", StepKind::Browse, host_detail);
  if (rest == "whiteboard_read") return fixed("Reading the whiteboard", StepKind::Read);
  if (rest == "whiteboard_edit") return fixed("Editing the whiteboard", StepKind::Edit);
  if (rest.starts_with("integrations") || rest.starts_with("actions"))
    return fixed("Using a connected app", StepKind::Other);
  return std::nullopt;
}

}  // namespace tavrel::run_labels
