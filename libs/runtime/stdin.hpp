// Reading standard input line by line from a task, without the blocking pool.
//
// The blocking pool is joined when the runtime shuts down, so a read of standard input parked
// there would hold the shutdown up until the user typed something. Standard input is read by a
// reader task instead (stream_reader.hpp), through the io_context's reactor: a pipe, a FIFO, a
// socket or a terminal is waited on like a socket, so the wait is an ordinary one that the
// runtime's shutdown (or dropping the reader) ends at once; a regular file, or a device the
// reactor cannot wait on (/dev/null), never blocks and is read directly. Lines are split,
// bounded and checked as a child's output is (lines.hpp): one carriage return before the line
// feed dropped, UTF-8 required, a line over the limit reported as soon as the limit is passed,
// and nothing more after an error.
//
// The descriptor the process shares with its parent keeps its flags: a pipe or a terminal is
// read through a description of its own, opened again through /proc/self/fd, so only that one
// becomes non-blocking and the parent's shell never finds its terminal switched to non-blocking
// mode. A regular file is read through a duplicate (its offset is shared, so reading goes on
// where the process's input stands); so is a socket, which cannot be opened again and is then
// left non-blocking. The descriptor itself is never closed.
//
// The returned `StreamReader` belongs to one task; dropping it stops the reader task.
#pragma once

#include <cstddef>
#include <system_error>

#include "base/expected.hpp"
#include "runtime/lines.hpp"
#include "runtime/runtime.hpp"
#include "runtime/stream_reader.hpp"

namespace tavrel::runtime {

inline constexpr std::size_t kDefaultMaxStdinLineBytes = 1024 * 1024;

inline LineReaderOptions default_stdin_options() {
  LineReaderOptions options;
  options.max_line_bytes = kDefaultMaxStdinLineBytes;
  return options;
}

// Starts the reader task of the process's standard input (descriptor 0). Fails with the
// system's error when the descriptor is closed or cannot be set up.
expected<StreamReader<LineResult>, std::error_code> read_stdin_lines(Executor ex,
                                                                     LineReaderOptions options);
// The same for another inherited descriptor, which stays open and keeps its flags.
expected<StreamReader<LineResult>, std::error_code> read_fd_lines(Executor ex, int fd,
                                                                  LineReaderOptions options);

}  // namespace tavrel::runtime
