// Reading a file the user points the harness at (rules file, prompt files) as UTF-8 text, under
// the one size limit every such file has. Blocks the calling thread (start-up only); at most one
// byte past the limit is read, and a pipe or FIFO that stays silent ends in an error after a
// bounded wait.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/expected.hpp"
#include "base/file.hpp"
#include "config/config_error.hpp"

namespace tavrel::config {

// Every file the harness reads: 1 MB.
inline constexpr std::size_t kMaxFileBytes = 1048576;

// The file's text. Errors: `Io` with the system's text (no path), "stream did not contain valid
// UTF-8", or the time-out text; `ConfigFile` "{what} {path} exceeds 1 MB limit ({} bytes)" with
// the file's size (or, for a stream, the bytes read: the limit plus one).
expected<std::string, ConfigError> read_text_file(const std::filesystem::path& path,
                                                  std::string_view what,
                                                  const base::FileReadOptions& options = {});

}  // namespace tavrel::config
