// Repeats of a log line collapsed into a count, so that whoever can make the program log once per
// thing it sends (a relay frame, a forged or refused event) cannot fill the disk through the log.
//
// Lines are grouped by kind: the target and a fixed text naming the line without its per-event
// details (usually the line's format text, such as "received EVENT for unknown subscription {}").
// The first line of a kind is written as it always was; further lines of that kind within
// `interval` of it are only counted. When the interval has ended the count is written as one line
// at the kind's level, "repeated {n} more time(s) within {s}s: {kind}", and the next line of the
// kind is written again in full. Kinds are counted independently: interleaving two kinds does not
// end either's interval. Counts are written when the interval of their kind has ended, by the
// next `admit` or `flush_due` after that; by `flush`; and on destruction, so no count is lost.
//
// A kind is remembered until its interval ends, so kinds must come from a bounded set: fixed
// texts, or outside text only where the caller bounds how many kinds it opens (`open_kinds`).
//
// Not thread-safe: one task owns an instance. Never blocks or throws; time is read through the
// clock given at construction (the monotonic clock unless a test gives its own).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.hpp"

namespace tavrel::log {

// Lines of one kind after the first are counted, not written, for this long.
inline constexpr auto kRepeatInterval = std::chrono::seconds(60);

class RepeatedLines {
 public:
  using Instant = std::chrono::steady_clock::time_point;
  using Clock = std::function<Instant()>;

  explicit RepeatedLines(Clock clock = {},
                         std::chrono::steady_clock::duration interval = kRepeatInterval);
  // Writes the counts still pending.
  ~RepeatedLines();
  RepeatedLines(RepeatedLines&& other) noexcept;
  RepeatedLines& operator=(RepeatedLines&& other) noexcept;
  RepeatedLines(const RepeatedLines&) = delete;
  RepeatedLines& operator=(const RepeatedLines&) = delete;

  // True when the caller is to write its line of this kind now: the first of the kind in its
  // interval. False when it was counted instead, and when the line is filtered out anyway (then
  // nothing is remembered). Counts whose interval has ended are written first.
  bool admit(Level level, std::string_view target, std::string_view kind);
  // Writes the count of every kind whose interval has ended, and forgets those kinds.
  void flush_due();
  // Writes every pending count now and forgets every kind.
  void flush();

  // Kinds whose interval is running, and whether this one is among them.
  std::size_t open_kinds() const { return entries_.size(); }
  bool is_open(std::string_view target, std::string_view kind) const;

 private:
  struct Entry {
    Level level;
    std::string target;
    std::string kind;
    Instant started;
    std::uint64_t repeats = 0;
  };

  void write_count(const Entry& entry) const;
  void flush_due(Instant now);

  Clock clock_;
  std::chrono::steady_clock::duration interval_;
  std::vector<Entry> entries_;  // in the order their kinds were opened
};

// Whether to write a line: `repeats.admit`, or always when there is no collapser (nullptr).
inline bool admit_line(RepeatedLines& repeats, Level level, std::string_view target,
                       std::string_view kind) {
  return repeats.admit(level, target, kind);
}
inline bool admit_line(RepeatedLines* repeats, Level level, std::string_view target,
                       std::string_view kind) {
  return repeats == nullptr || repeats->admit(level, target, kind);
}

}  // namespace tavrel::log

// Writes the line only when `repeats` (a RepeatedLines, or a pointer to one that may be null)
// admits its kind; the message and fields are not built otherwise.
#define LOG_COLLAPSED(repeats, level, target, kind, message, ...)            \
  do {                                                                       \
    if (::tavrel::log::admit_line((repeats), (level), (target), (kind)))     \
      TAVREL_LOG_AT((level), (target), (message)__VA_OPT__(, ) __VA_ARGS__); \
  } while (0)
#define LOG_WARN_COLLAPSED(repeats, target, kind, message, ...)     \
  LOG_COLLAPSED(repeats, ::tavrel::log::Level::kWarn, target, kind, \
                message __VA_OPT__(, ) __VA_ARGS__)
