// Reading standard input line by line from a task, without the blocking pool.
//
// The blocking pool is joined when the runtime shuts down, so a read of standard input parked
// there would hold the shutdown up until the user typed something. `StdinReader` reads through
// the io_context instead: a pipe, a FIFO, a socket or a terminal is waited on by the reactor,
// so the read is an ordinary wait that an abort or a time limit ends at once; a regular file
// (or a device the reactor cannot wait on, such as /dev/null) never blocks and is read directly
// in the task.
//
// The descriptor the process shares with its parent is left as it was: the reader opens its own
// description of the same pipe or terminal (through /proc/self/fd) and makes only that one
// non-blocking, so the parent's shell never finds its terminal switched to non-blocking mode.
// Where that is impossible (a socket), it works on a duplicate and puts the original flags back
// when it is destroyed. The descriptor itself is never closed by the reader.
//
// Lines are split as `LineSplitter` does (line_splitter.hpp), with a length limit. The reader
// belongs to one task; a `next_line` cut off by an abort or a time limit loses nothing already
// read: the bytes stay in the reader for the next call.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "base/expected.hpp"
#include "runtime/line_splitter.hpp"
#include "runtime/runtime.hpp"

namespace tavrel::runtime {

inline constexpr std::size_t kDefaultMaxStdinLineBytes = 1024 * 1024;

struct StdinError {
  enum class Kind { kLineTooLong, kRead };
  Kind kind = Kind::kRead;
  std::size_t limit = 0;  // kLineTooLong: the limit in bytes
  std::string message;    // kRead: the system's text
  bool line_too_long() const { return kind == Kind::kLineTooLong; }
  // "line longer than {limit} bytes" or "could not read standard input: {message}".
  std::string text() const;
};

class StdinReader {
 public:
  struct Options {
    std::size_t max_line_bytes = kDefaultMaxStdinLineBytes;
  };

  // Reads the process's standard input (descriptor 0). Fails with the system's text when the
  // descriptor is closed or cannot be set up.
  static expected<StdinReader, std::string> open(Executor ex, Options options);
  static expected<StdinReader, std::string> open(Executor ex) { return open(ex, Options{}); }
  // The same for another inherited descriptor, which stays open and unchanged.
  static expected<StdinReader, std::string> open_fd(Executor ex, int fd, Options options);

  StdinReader(StdinReader&&) noexcept;
  StdinReader& operator=(StdinReader&&) noexcept;
  ~StdinReader();

  // The next line (without its line feed); an empty optional at the end of the input; an error
  // for a line over the limit (reading goes on after it) or a failed read. Throws
  // operation_aborted when the task is aborted while waiting.
  awaitable<expected<std::optional<std::string>, StdinError>> next_line();

  struct Impl;

 private:
  explicit StdinReader(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tavrel::runtime
