// How the one-shot subcommands write: their answer on the output stream, one "error: ..." line
// or a fatal "Error: ..." report on the error stream. Each write is flushed at once, so that a
// line is out before the process ends. Used by the subcommands only; never throws.
#pragma once

#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "acp/error.hpp"
#include "base/expected.hpp"

namespace tavrel::subcommand_output {

// Writes `text` and flushes; `Io` when either fails.
expected<void, acp::AcpError> write_text(std::FILE* out, std::string_view text);

// The value pretty-printed with two-space indentation (members in sorted order), followed by a
// newline; `Json` when it cannot be encoded.
expected<std::string, acp::AcpError> pretty_json(const nlohmann::json& value);

// Writes "error: {message}\n" and returns the failure status. Control characters in the message
// (the adapter's words may be in it) are escaped as in log lines.
int error_line(std::FILE* err, std::string_view message);

// Writes "Error: {error}" with the error's cause, the form of a fatal error of the program, and
// returns the failure status; control characters escaped as in `error_line`.
int fatal(std::FILE* err, const acp::AcpError& error);

// Writes `text` on `out`; a failure to write is reported as fatal on `err`.
int finish_with_output(std::FILE* out, std::FILE* err, std::string_view text);

}  // namespace tavrel::subcommand_output
