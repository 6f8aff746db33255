/*
 * Reads a user-named file as text through base::read_file_bounded under the 1 MB cap, maps each
 * read failure kind to a ConfigError, and refuses text that is not valid UTF-8.
 */
#include "config/text_file.hpp"

#include "base/utf8.hpp"

namespace tavrel::config {

expected<std::string, ConfigError> read_text_file(const std::filesystem::path& path,
                                                  std::string_view what,
                                                  const base::FileReadOptions& options) {
  auto text = base::read_file_bounded(path, kMaxFileBytes, options);
  if (!text) {
    const base::FileReadError& error = text.error();
    switch (error.kind) {
      case base::FileReadError::Kind::kTooLarge:
        // Only the too-large case names the file, with the path passed through sanitize_utf8
        // first.
        return unexpected(ConfigError::config_file(
            std::string(what) + " " + base::sanitize_utf8(path.string()) + " exceeds 1 MB limit (" +
            std::to_string(error.size) + " bytes)"));
      case base::FileReadError::Kind::kIo:
        return unexpected(ConfigError::io(error.error));
      case base::FileReadError::Kind::kTimedOut:
        return unexpected(ConfigError::io(error.to_string()));
    }
  }
  // Checked on the whole text after the size check, so an oversized file reports its size, not its
  // encoding.
  if (!base::is_valid_utf8(*text)) {
    return unexpected(ConfigError::io(std::string("stream did not contain valid UTF-8")));
  }
  return std::move(*text);
}

}  // namespace tavrel::config
