/*
 * Decides whether an agent's execute request runs only the platform tool without writing files.
 * The command arrives either as a JSON array of words or as one text that `tokenize_command`
 * splits. The first word must be a bare tool name or an absolute path resolving to a copy that
 * `bundled_cli` found, and `writes_files` checks the rest.
 */
#include "relay_command.hpp"

#include <system_error>

#include "base/json_member.hpp"
#include "base/utf8.hpp"

namespace tavrel::relay_command {

namespace {

using nlohmann::json;

// Characters a shell would expand, redirect, chain or glob; any of them outside quotes refuses the
// whole text.
bool is_shell_metachar(char32_t c) {
  switch (c) {
    case '!': case '#': case '$': case '&': case '(': case ')': case '*': case ';': case '<':
    case '>': case '?': case '[': case ']': case '`': case '{': case '|': case '}': case '~':
      return true;
    default:
      return false;
  }
}

std::optional<std::vector<std::string>> command_tokens(const json& command) {
  if (command.is_array()) {
    std::vector<std::string> tokens;
    for (const auto& element : command) {
      // Array elements are taken as finished words with no tokenizing or metacharacter check. A
      // single non-string element refuses the command.
      if (!element.is_string()) return std::nullopt;
      tokens.push_back(element.get<std::string>());
    }
    return tokens;
  }
  if (command.is_string()) return tokenize_command(command.get_ref<const std::string&>());
  return std::nullopt;
}

bool is_tool_program(const std::string& program) {
  if (program == "tavrel" || program == "tavrel-dev") return true;
  const std::filesystem::path path(program);
  // Relative paths such as "./tavrel" are refused. An absolute path is resolved through symlinks,
  // must exist, and must equal one of the canonical copies.
  if (!path.is_absolute()) return false;
  std::error_code ec;
  const auto canonical = std::filesystem::canonical(path, ec);
  if (ec) return false;
  for (const auto& copy : bundled_cli()) {
    if (canonical == copy) return true;
  }
  return false;
}

}  // namespace

std::optional<std::vector<std::string>> tokenize_command(std::string_view text) {
  const auto chars = base::decode_utf8(text);
  if (!chars) return std::nullopt;
  std::vector<std::string> tokens;
  std::string current;
  bool in_progress = false;
  const std::u32string& s = *chars;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char32_t c = s[i];
    if (c == ' ' || c == '\t') {
      // A word is marked by `in_progress` rather than by a non-empty `current`, so an empty quoted
      // piece like '' still yields an empty word.
      if (in_progress) tokens.push_back(std::exchange(current, {}));
      in_progress = false;
    } else if (c == '\'') {
      // Inside single quotes every character except a control character is literal, and touching
      // pieces join: a'b c'd is one word, "ab cd".
      for (++i;; ++i) {
        if (i == s.size() || base::is_control_char(s[i])) return std::nullopt;
        if (s[i] == '\'') break;
        base::append_utf8(current, s[i]);
      }
      in_progress = true;
    } else if (c == '"') {
      for (++i;; ++i) {
        if (i == s.size()) return std::nullopt;
        const char32_t q = s[i];
        if (q == '"') break;
        if (q == '!' || q == '$' || q == '\\' || q == '`' || base::is_control_char(q))
          return std::nullopt;
        base::append_utf8(current, q);
      }
      in_progress = true;
    } else if (c == '\\') {
      if (++i == s.size() || base::is_control_char(s[i])) return std::nullopt;
      base::append_utf8(current, s[i]);
      in_progress = true;
    } else if (is_shell_metachar(c) || base::is_control_char(c)) {
      return std::nullopt;
    } else {
      base::append_utf8(current, c);
      in_progress = true;
    }
  }
  if (in_progress) tokens.push_back(std::move(current));
  return tokens;
}

// "-o", "-oFILE", and a cluster of short options that reaches "o" ("-vo", "-voFILE"): the
// tool's parser reads each of them as -o. Any "o" in a cluster counts, since which letters before
// it take a value of their own is the tool's business; counting one too many only means a
// command is asked about instead of allowed.
static bool is_short_output_option(std::string_view arg) {
  if (arg.size() < 2 || arg[0] != '-' || arg[1] == '-') return false;
  return arg.find('o', 1) != std::string_view::npos;
}

bool writes_files(std::span<const std::string> args) {
  bool emoji = false;
  bool export_ = false;
  bool file = false;
  for (const auto& arg : args) {
    // An output option anywhere decides at once. The three export markers count only together, in
    // any order, for example emoji export --file=x.png.
    if (arg == "--output" || arg.starts_with("--output=") || is_short_output_option(arg)) {
      return true;
    }
    emoji = emoji || arg == "emoji";
    export_ = export_ || arg == "export";
    file = file || arg == "--file" || arg.starts_with("--file=");
  }
  return emoji && export_ && file;
}

bool is_relay_command(const json& params) {
  (void)bundled_cli();
  const json* tool_call = base::json_member(params, "toolCall");
  if (tool_call == nullptr) return false;
  const json* kind = base::json_member(*tool_call, "kind");
  if (kind == nullptr || !kind->is_string() || kind->get_ref<const std::string&>() != "execute") {
    return false;
  }
  const json* raw_input = base::json_member(*tool_call, "rawInput");
  const json* command = raw_input != nullptr ? base::json_member(*raw_input, "command") : nullptr;
  if (command == nullptr) return false;
  auto tokens = command_tokens(*command);
  if (!tokens || tokens->empty()) return false;
  if (!is_tool_program(tokens->front())) return false;
  return !writes_files(std::span<const std::string>(*tokens).subspan(1));
}

const std::vector<std::filesystem::path>& bundled_cli() {
  static const std::vector<std::filesystem::path> copies = [] {
    std::vector<std::filesystem::path> found;
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    // Where reading the link fails the list stays empty, and only the bare names "tavrel" and
    // "tavrel-dev" are recognised.
    if (ec || !exe.has_parent_path()) return found;
    for (const char* name : {"tavrel", "tavrel.exe"}) {
      // The error code is shared by both names. Each successful `canonical` call clears it, and a
      // name that does not exist is left out.
      auto canonical = std::filesystem::canonical(exe.parent_path() / name, ec);
      if (!ec) found.push_back(std::move(canonical));
    }
    return found;
  }();
  return copies;
}

}  // namespace tavrel::relay_command
