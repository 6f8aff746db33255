/*
 * Collapses repeated log lines per target and kind. admit decides whether a line is written and
 * keeps one Entry per open kind, holding the time the kind opened and how many later lines it
 * swallowed. flush_due, flush and the destructor turn entries into one summary line each through
 * emit. Time is read only through the injected clock.
 */
#include "base/log_repeats.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

namespace tavrel::log {

RepeatedLines::RepeatedLines(Clock clock, std::chrono::steady_clock::duration interval)
    : clock_(clock ? std::move(clock) : Clock(&std::chrono::steady_clock::now)),
      interval_(interval) {}

RepeatedLines::~RepeatedLines() { flush(); }

RepeatedLines::RepeatedLines(RepeatedLines&& other) noexcept
    : clock_(std::move(other.clock_)),
      interval_(other.interval_),
      entries_(std::exchange(other.entries_, {})) {}

// Flushes this instance's own pending counts before taking the other's entries. The source is left
// with none, so its destructor writes nothing.
RepeatedLines& RepeatedLines::operator=(RepeatedLines&& other) noexcept {
  if (this != &other) {
    flush();
    clock_ = std::move(other.clock_);
    interval_ = other.interval_;
    entries_ = std::exchange(other.entries_, {});
  }
  return *this;
}

// A filtered line returns before the clock is read, so it opens no entry. Matching uses target and
// kind only, so a line at another level is counted under the first line's level.
bool RepeatedLines::admit(Level level, std::string_view target, std::string_view kind) {
  if (!enabled(level, target)) return false;
  const Instant now = clock_();
  // Expiring first means a line that arrives after its kind's interval is written in full and
  // opens a fresh entry.
  flush_due(now);
  for (Entry& entry : entries_) {
    if (entry.kind == kind && entry.target == target) {
      ++entry.repeats;
      return false;
    }
  }
  entries_.push_back(Entry{level, std::string(target), std::string(kind), now, 0});
  return true;
}

void RepeatedLines::flush_due() {
  if (!entries_.empty()) flush_due(clock_());
}

void RepeatedLines::flush_due(Instant now) {
  std::erase_if(entries_, [&](const Entry& entry) {
    if (now - entry.started < interval_) return false;
    write_count(entry);
    return true;
  });
}

void RepeatedLines::flush() {
  for (const Entry& entry : entries_) write_count(entry);
  entries_.clear();
}

bool RepeatedLines::is_open(std::string_view target, std::string_view kind) const {
  return std::any_of(entries_.begin(), entries_.end(), [&](const Entry& entry) {
    return entry.kind == kind && entry.target == target;
  });
}

void RepeatedLines::write_count(const Entry& entry) const {
  if (entry.repeats == 0) return;
  // Whole seconds, truncated: a 1500 ms interval reads as "1s".
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(interval_).count();
  emit(entry.level, entry.target,
       fmt::format("repeated {} more time(s) within {}s: {}", entry.repeats, seconds, entry.kind));
}

}  // namespace tavrel::log
