/*
 * Collects fed bytes in partial_ until a line feed and queues each line, or one LineTooLong report
 * for a line past max_, in ready_ for next to return in input order; skipping_ drops the rest of a
 * reported line.
 */
#include "runtime/line_splitter.hpp"

#include <utility>

namespace tavrel::runtime {

LineSplitter::LineSplitter(std::size_t max_line_bytes) : max_(max_line_bytes) {}

void LineSplitter::feed(std::string_view bytes) {
  while (!bytes.empty()) {
    const auto end = bytes.find('\n');
    const auto piece = bytes.substr(0, end);  // the whole rest when no line feed
    if (!skipping_) {
      // Held and incoming bytes are counted together, so a line split across feeds is bounded too:
      // with max_ 4, "ab" then "cde" gives 2 + 3 = 5 > 4 and is reported at the second feed.
      if (partial_.size() + piece.size() > max_) {
        ready_.push_back(unexpected(LineTooLong{max_}));
        partial_.clear();
        skipping_ = true;
      } else {
        partial_.append(piece);
      }
    }
    if (end == std::string_view::npos) return;
    if (skipping_) {
      skipping_ = false;
    } else {
      ready_.push_back(std::exchange(partial_, std::string()));
    }
    bytes.remove_prefix(end + 1);
  }
}

void LineSplitter::finish() {
  if (!skipping_ && !partial_.empty()) ready_.push_back(std::exchange(partial_, std::string()));
  partial_.clear();
  skipping_ = false;
}

std::optional<expected<std::string, LineTooLong>> LineSplitter::next() {
  if (ready_.empty()) return std::nullopt;
  auto item = std::move(ready_.front());
  ready_.pop_front();
  return item;
}

}  // namespace tavrel::runtime
