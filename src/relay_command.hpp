// Recognising a run of the platform's own command-line tool in an agent's permission request.
//
// An agent asks before it runs a shell command; the harness approves exactly one kind without
// asking anybody: the tool itself ("tavrel", "tavrel-dev", or a copy of it beside the harness
// executable, named by its absolute path), with arguments that write no file. A command text is
// split by a deliberately small shell tokenizer that refuses everything a shell would expand or
// treat specially (pipes, redirections, substitutions, globs, variables, control characters), so
// an approved command can run nothing but the tool with literal arguments.
//
// Pure functions apart from `bundled_cli`, which reads the running executable's path once per
// process (thread-safe). Nothing here logs or throws.
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tavrel::relay_command {

// Whether the request's "params" describe an "execute" tool call whose command runs the tool
// and writes no file.
bool is_relay_command(const nlohmann::json& params);

// Whether the arguments after the program ask the tool to write a file: "--output",
// "--output=...", "-o", "-o..." or a cluster of short options reaching "o" ("-vo", "-vofile")
// anywhere, or "emoji" and "export" together with "--file" or "--file=...".
bool writes_files(std::span<const std::string> args);

// Splits a command text into words: blanks separate words; '...' and "..." quote, a backslash
// takes the next character literally, and pieces that touch join into one word. Nothing when the
// text holds a shell metacharacter outside quotes, a control character anywhere, a "$", "!",
// "\" or "`" inside double quotes, an unclosed quote, or a backslash at the end.
std::optional<std::vector<std::string>> tokenize_command(std::string_view text);

// The canonical paths of the tool's copies beside the running executable ("tavrel",
// "tavrel.exe"), those that exist; computed on first use and kept for the life of the process.
const std::vector<std::filesystem::path>& bundled_cli();

}  // namespace tavrel::relay_command
