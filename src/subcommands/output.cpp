/*
 * Turns a subcommand's answer or error into writes on the given streams, each followed by a flush.
 * `write_text` does every write: `error_line` and `fatal` escape their text and ignore a failed
 * write, while `finish_with_output` reports one through `fatal`.
 */
#include "subcommands/output.hpp"

#include <cerrno>
#include <system_error>

#include "base/log.hpp"
#include "subcommands/subcommands.hpp"

namespace tavrel::subcommand_output {

expected<void, acp::AcpError> write_text(std::FILE* out, std::string_view text) {
  // errno is cleared so a value left by an earlier call is not blamed. EIO stands in when neither
  // fwrite nor fflush set it.
  errno = 0;
  const bool written = std::fwrite(text.data(), 1, text.size(), out) == text.size();
  if (!written || std::fflush(out) != 0) {
    const int code = errno != 0 ? errno : EIO;
    return unexpected(acp::AcpError::io(std::error_code(code, std::generic_category())));
  }
  return {};
}

expected<std::string, acp::AcpError> pretty_json(const nlohmann::json& value) {
  try {
    // `dump` throws on content it cannot encode, such as a string that is not valid UTF-8.
    return value.dump(2) + "\n";
  } catch (const nlohmann::json::exception& e) {
    return unexpected(acp::AcpError::json(e.what()));
  }
}

int error_line(std::FILE* err, std::string_view message) {
  // The message may carry the adapter's own words: escaped, they can neither end the line nor
  // drive the terminal.
  std::string line = "error: ";
  line += log::escape_controls(message);
  line += '\n';
  (void)write_text(err, line);
  return kSubcommandFailure;
}

int fatal(std::FILE* err, const acp::AcpError& error) {
  std::string text = "Error: " + log::escape_controls(error.to_string()) + "\n";
  // The "Caused by" section is added only when the error has a cause.
  if (auto cause = error.cause()) {
    text += "\nCaused by:\n    " + log::escape_controls(*cause) + "\n";
  }
  (void)write_text(err, text);
  return kSubcommandFailure;
}

int finish_with_output(std::FILE* out, std::FILE* err, std::string_view text) {
  auto written = write_text(out, text);
  if (!written) return fatal(err, written.error());
  return kSubcommandSuccess;
}

}  // namespace tavrel::subcommand_output
