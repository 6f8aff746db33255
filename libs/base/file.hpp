// Whole-file reading under a size limit: the one way the program reads a file it is pointed at
// (configuration, rules, prompts).
//
// At most one byte past the limit is ever read, whatever the file is: a regular file larger than
// the limit is refused from its size alone, and a pipe, FIFO or device (/dev/zero) is read until
// its end, the limit or a deadline. A FIFO is opened without waiting for a writer; the reader
// then waits, within the deadline, for data or for the writer to close, so a FIFO that nobody
// writes to ends in a time-out instead of a hang. Blocks the calling thread for at most the
// deadline; never throws; logs nothing.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>

#include "base/expected.hpp"

namespace tavrel::base {

inline constexpr std::chrono::milliseconds kDefaultFileStreamWait = std::chrono::seconds(10);

struct FileReadOptions {
  // The time a pipe, FIFO or device may take, in all, to deliver its bytes and its end.
  std::chrono::milliseconds stream_wait = kDefaultFileStreamWait;
};

struct FileReadError {
  enum class Kind {
    kIo,        // the system refused: `error` ("No such file or directory", "Is a directory")
    kTooLarge,  // more than the limit: `size`
    kTimedOut,  // a pipe, FIFO or device stayed silent past the deadline: `waited`
  };
  Kind kind = Kind::kIo;
  std::error_code error;
  // The file's size when the system knows it (a regular file), else the bytes read: the limit
  // plus one.
  std::uint64_t size = 0;
  std::chrono::milliseconds waited{0};

  // kIo: the system's text; kTimedOut: "no data and no end of file within {}" (e.g. "10s");
  // kTooLarge: "larger than the limit ({} bytes)". Callers that know what the file is for
  // usually word kTooLarge themselves.
  std::string to_string() const;
};

// The whole contents of `path`, at most `max_bytes` bytes.
expected<std::string, FileReadError> read_file_bounded(const std::filesystem::path& path,
                                                       std::size_t max_bytes,
                                                       const FileReadOptions& options = {});

}  // namespace tavrel::base
