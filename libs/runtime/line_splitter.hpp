// Splitting a byte stream into lines with a bound on the length of a line.
//
// Pure bookkeeping, no I/O: a reader feeds whatever bytes it read and takes the complete lines
// out. A line ends at a line feed, which is not part of it; no other byte is special (a
// carriage return before the line feed stays in the line). A line longer than the limit is not
// buffered: it is reported once as `LineTooLong` and its bytes are skipped up to the next line
// feed, after which splitting goes on, so memory stays bounded by the limit plus what one feed
// brings. At the end of the input, `finish` turns a last line without a line feed into a line.
#pragma once

#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

#include "base/expected.hpp"

namespace tavrel::runtime {

struct LineTooLong {
  std::size_t limit = 0;  // bytes
  friend bool operator==(const LineTooLong&, const LineTooLong&) = default;
};

class LineSplitter {
 public:
  explicit LineSplitter(std::size_t max_line_bytes);

  void feed(std::string_view bytes);
  // No more bytes will come: a pending partial line becomes the last line.
  void finish();
  // The next complete line, or a report of one that was too long, in input order.
  std::optional<expected<std::string, LineTooLong>> next();
  // Bytes held for a line not yet complete.
  std::size_t pending_bytes() const { return partial_.size(); }

 private:
  std::size_t max_;
  std::string partial_;
  bool skipping_ = false;  // inside a line already reported as too long
  std::deque<expected<std::string, LineTooLong>> ready_;
};

}  // namespace tavrel::runtime
