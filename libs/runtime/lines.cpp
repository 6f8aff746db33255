/*
 * Turns a child's pipe into checked lines: LineSource, run by the reader task that
 * spawn_line_reader starts, reads chunks into a LineSplitter and returns one LineResult per call,
 * then nullopt at the end. LineSplitter keeps one buffer with a start_ offset and a scanned_
 * count, so repeated next_line calls do not rescan bytes already searched. After an error only the
 * end follows, once an over-long line's tail has been read away.
 */
#include "runtime/lines.hpp"

#include <algorithm>
#include <vector>

#include "base/utf8.hpp"

namespace tavrel::runtime {

namespace {

LineResult checked_line(std::string line) {
  // Each delivered line passes through here after its carriage return is dropped; an invalid one
  // becomes kNotUtf8 with an empty error code.
  if (!base::is_valid_utf8(line)) return unexpected(LineError{LineError::Kind::kNotUtf8, {}});
  return line;
}

// One line at a time from the pipe; owned by the reader task.
class LineSource {
 public:
  LineSource(PipeReader pipe, const LineReaderOptions& options)
      : pipe_(std::move(pipe)), splitter_(options.max_line_bytes), chunk_(options.read_chunk_bytes) {}

  awaitable<std::optional<LineResult>> operator()() {
    if (done_) co_return std::nullopt;
    for (;;) {
      if (!ending_) {
        if (auto line = splitter_.next_line()) {
          // After an over-long line, the rest of it is read away before the end is reported,
          // so the peer is not cut off in the middle of a write.
          if (!line->has_value()) {
            ending_ = true;
            // Only kTooLong keeps the source reading, until the splitter stops discarding; any
            // other error makes the next call return the end at once.
            done_ = line->error().kind != LineError::Kind::kTooLong;
          }
          co_return line;
        }
      } else if (!splitter_.discarding()) {
        done_ = true;
        co_return std::nullopt;
      }
      if (at_end_) {
        done_ = true;
        if (ending_) co_return std::nullopt;
        co_return splitter_.finish();
      }
      auto read = co_await pipe_.read_some(chunk_);
      if (!read) {
        done_ = true;
        if (ending_) co_return std::nullopt;
        co_return LineResult(unexpected(LineError{LineError::Kind::kIo, read.error()}));
      }
      // A read of zero bytes is the end of the output; the next pass asks finish for a last line
      // without a line feed.
      if (*read == 0) {
        at_end_ = true;
      } else {
        splitter_.feed(std::span<const char>(chunk_.data(), *read));
      }
    }
  }

 private:
  PipeReader pipe_;
  LineSplitter splitter_;
  std::vector<char> chunk_;
  bool at_end_ = false;
  bool ending_ = false;  // an error was reported: the next item is the end
  bool done_ = false;
};

}  // namespace

std::string LineError::message(std::size_t max_line_bytes) const {
  switch (kind) {
    case Kind::kTooLong:
      return "line longer than " + std::to_string(max_line_bytes) + " bytes";
    case Kind::kNotUtf8:
      return "stream did not contain valid UTF-8";
    case Kind::kIo:
      break;
  }
  return error.message();
}

void LineSplitter::feed(std::span<const char> bytes) {
  if (discarding_) {
    const auto newline = std::find(bytes.begin(), bytes.end(), '\n');
    if (newline == bytes.end()) return;
    discarding_ = false;
    bytes = bytes.subspan(static_cast<std::size_t>(newline - bytes.begin()) + 1);
  }
  if (start_ > 0) {
    buffer_.erase(0, start_);
    start_ = 0;
  }
  buffer_.append(bytes.data(), bytes.size());
}

std::optional<LineResult> LineSplitter::next_line() {
  const std::size_t held = buffer_.size() - start_;
  // Only the limit plus one byte is searched, from where the previous call stopped: with limit 4
  // and "abcdefg" held, the window is 5 and holds no feed, so the line is reported too long
  // without waiting for its end, while "abcd\n" fits.
  const std::size_t window = std::min(held, max_line_bytes_ + 1);
  const std::size_t newline =
      scanned_ < window ? buffer_.find('\n', start_ + scanned_) : std::string::npos;
  if (newline != std::string::npos && newline - start_ < window) {
    std::string line = buffer_.substr(start_, newline - start_);
    start_ = newline + 1;
    scanned_ = 0;
    if (start_ == buffer_.size()) {
      buffer_.clear();
      start_ = 0;
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return checked_line(std::move(line));
  }
  if (held > max_line_bytes_) {
    // Drop the over-long line: through its line feed when that is already here, otherwise
    // everything held, and whatever comes until its feed.
    const std::size_t end = buffer_.find('\n', start_ + window);
    if (end == std::string::npos) {
      buffer_.clear();
      start_ = 0;
      discarding_ = true;
    } else {
      start_ = end + 1;
    }
    scanned_ = 0;
    return LineResult(unexpected(LineError{LineError::Kind::kTooLong, {}}));
  }
  // Remembered so the next call, after more bytes, resumes the search where this one stopped.
  scanned_ = window;
  return std::nullopt;
}

std::optional<LineResult> LineSplitter::finish() {
  if (auto line = next_line()) return line;
  if (discarding_) return std::nullopt;
  std::string line = buffer_.substr(start_);
  buffer_.clear();
  start_ = 0;
  scanned_ = 0;
  // A lone carriage return left at the end is not a line.
  if (line.empty() || line == "\r") return std::nullopt;
  if (line.back() == '\r') line.pop_back();
  return checked_line(std::move(line));
}

StreamReader<LineResult> spawn_line_reader(Executor ex, PipeReader pipe,
                                           LineReaderOptions options) {
  return spawn_reader<LineResult>(ex, options.queue_lines, LineSource(std::move(pipe), options));
}

}  // namespace tavrel::runtime
