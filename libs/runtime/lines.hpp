// Text lines from a child's standard output, read by a reader task (stream_reader.hpp).
//
// Lines end at a line feed; one carriage return before it is dropped. Every line must be UTF-8,
// and none may be longer than the limit given (the line feed not counted): a longer line is
// reported as soon as the limit is passed, without waiting for its end, so a peer that never
// ends its line cannot make the harness buffer without bound. The rest of that line is then read
// and discarded up to its line feed (never held), so the peer can finish writing it, and the
// next item is the end. A last line without a line feed is delivered at the end of the output.
// After any other error (a line that is not UTF-8, a read error) the next item is the end.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <system_error>

#include "base/expected.hpp"
#include "runtime/process.hpp"
#include "runtime/stream_reader.hpp"

namespace tavrel::runtime {

struct LineError {
  enum class Kind { kTooLong, kNotUtf8, kIo };
  Kind kind = Kind::kIo;
  std::error_code error;  // for kIo

  // "line longer than N bytes", "stream did not contain valid UTF-8", or the read error's text.
  std::string message(std::size_t max_line_bytes) const;
};

using LineResult = expected<std::string, LineError>;

// Splits bytes into lines (no I/O): feed bytes, then take lines until none is complete. Lines
// are taken by offset; the consumed front of the buffer is dropped once per `feed`, so the cost
// of a line does not grow with the size of the reads.
class LineSplitter {
 public:
  explicit LineSplitter(std::size_t max_line_bytes) : max_line_bytes_(max_line_bytes) {}

  // While the rest of an over-long line is being discarded, bytes up to its line feed are
  // dropped here and never held.
  void feed(std::span<const char> bytes);
  // The next complete line, or an error; nothing while the next line is incomplete. After an
  // over-long line the splitter discards up to that line's feed (`discarding`).
  std::optional<LineResult> next_line();
  // At the end of the input: the last line when one was left without a line feed.
  std::optional<LineResult> finish();
  // Bytes held (at most the limit plus what the last `feed` brought).
  std::size_t buffered() const { return buffer_.size() - start_; }
  // True while the rest of an over-long line is still to come.
  bool discarding() const { return discarding_; }

 private:
  std::size_t max_line_bytes_;
  std::string buffer_;
  std::size_t start_ = 0;    // where the next line begins in buffer_
  std::size_t scanned_ = 0;  // bytes from start_ known to hold no line feed
  bool discarding_ = false;
};

struct LineReaderOptions {
  std::size_t max_line_bytes = 0;  // required
  std::size_t queue_lines = 16;    // lines read ahead of the consumer
  std::size_t read_chunk_bytes = 64 * 1024;
};

// Starts the reader task of one pipe.
StreamReader<LineResult> spawn_line_reader(Executor ex, PipeReader pipe, LineReaderOptions options);

}  // namespace tavrel::runtime
