#include "runtime/lines.hpp"

#include <vector>

#include "base/utf8.hpp"

namespace tavrel::runtime {

namespace {

LineResult checked_line(std::string line) {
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
      if (auto line = splitter_.next_line()) {
        done_ = !line->has_value();
        co_return line;
      }
      if (at_end_) {
        done_ = true;
        co_return splitter_.finish();
      }
      auto read = co_await pipe_.read_some(chunk_);
      if (!read) {
        done_ = true;
        co_return LineResult(unexpected(LineError{LineError::Kind::kIo, read.error()}));
      }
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

std::optional<LineResult> LineSplitter::next_line() {
  const std::size_t window = std::min(buffer_.size(), max_line_bytes_ + 1);
  const std::size_t newline =
      scanned_ < window ? buffer_.find('\n', scanned_) : std::string::npos;
  if (newline != std::string::npos && newline < window) {
    std::string line = buffer_.substr(0, newline);
    buffer_.erase(0, newline + 1);
    scanned_ = 0;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return checked_line(std::move(line));
  }
  if (buffer_.size() > max_line_bytes_) {
    buffer_.clear();
    scanned_ = 0;
    return LineResult(unexpected(LineError{LineError::Kind::kTooLong, {}}));
  }
  scanned_ = window;
  return std::nullopt;
}

std::optional<LineResult> LineSplitter::finish() {
  if (auto line = next_line()) return line;
  if (buffer_.empty() || buffer_ == "\r") return std::nullopt;
  std::string line = std::move(buffer_);
  buffer_.clear();
  scanned_ = 0;
  if (line.back() == '\r') line.pop_back();
  return checked_line(std::move(line));
}

StreamReader<LineResult> spawn_line_reader(Executor ex, PipeReader pipe,
                                           LineReaderOptions options) {
  return spawn_reader<LineResult>(ex, options.queue_lines, LineSource(std::move(pipe), options));
}

}  // namespace tavrel::runtime
