// Structured logging facade over spdlog.
//
// An event has a level, a target (a module path such as "tavrel_acp::config", or a named target
// such as "acp::wire" or "semantic_router"), a lower-case message and named fields. Each event is
// written as one compact line on standard output:
//   2026-12-14T09:00:00.123456Z  INFO tavrel_acp::config: message — clause key=value other="text"
//
// Which events are written is decided by a filter read once from the environment variable
// TAVREL_LOG (syntax: comma-separated directives, each either a level or "target=level"; a
// directive names a target and every target below it in the "::" path; the longest matching
// directive wins; levels are off, error, warn, info, debug, trace). Without the variable the
// filter is "tavrel_acp=info": the harness's own targets at info, everything else off.
//
// Messages and text field values are written with control characters escaped (see
// escape_controls), so text from outside can be placed in either without forging a line.
//
// Thread-safe; never throws toward the caller. Never pass a secret as a field: the facade has no
// way to know what a field holds.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace tavrel::log {

enum class Level : int { kOff = 0, kError = 1, kWarn = 2, kInfo = 3, kDebug = 4, kTrace = 5 };

std::string_view level_name(Level level);  // "ERROR", "WARN", ...

// One named field. Text values are written quoted and escaped; numbers and booleans bare.
struct Field {
  Field(std::string_view name, std::string_view value);
  Field(std::string_view name, const std::string& value);
  Field(std::string_view name, const char* value);
  Field(std::string_view name, bool value);
  Field(std::string_view name, std::int64_t value);
  Field(std::string_view name, std::uint64_t value);
  Field(std::string_view name, int value);
  Field(std::string_view name, unsigned value);
  Field(std::string_view name, long long value) : Field(name, static_cast<std::int64_t>(value)) {}
  Field(std::string_view name, unsigned long long value)
      : Field(name, static_cast<std::uint64_t>(value)) {}
  Field(std::string_view name, double value);

  std::string name;
  std::string value;  // the raw value (unquoted)
  bool is_text = false;
};

struct Record {
  Level level;
  std::string target;
  std::string message;
  std::vector<Field> fields;

  // The value of a field, or nullptr.
  const Field* field(std::string_view name) const;
};

// A parsed filter (see the header comment for the syntax). Invalid directives are skipped.
class Filter {
 public:
  static Filter parse(std::string_view spec);
  static Filter from_env();  // TAVREL_LOG, or the default
  Level level_for(std::string_view target) const;
  bool enabled(Level level, std::string_view target) const;

 private:
  Level default_level_ = Level::kOff;
  std::vector<std::pair<std::string, Level>> directives_;
};

inline constexpr std::string_view kFilterEnvVar = "TAVREL_LOG";
inline constexpr std::string_view kDefaultFilter = "tavrel_acp=info";

// Installs the filter from the environment and the standard-output writer. Safe to call again.
void init_from_env();
// Replaces the filter (tests, or start-up after reading configuration).
void set_filter(Filter filter);

bool enabled(Level level, std::string_view target);
void emit(Level level, std::string_view target, std::string_view message,
          std::initializer_list<Field> fields = {});
void emit(Level level, std::string_view target, std::string_view message,
          std::vector<Field> fields);

// `text` as log lines and terminal messages show outside text: valid UTF-8 (invalid bytes
// replaced) with every control character (C0, DEL, C1) escaped as \n, \r, \t or \u00xx, so the
// text can neither start a new line nor drive the terminal; everything else unchanged. The
// message of every event is written this way; text field values the same, quoted, with quote and
// backslash escaped as well.
std::string escape_controls(std::string_view text);

// The line as it is written on standard output (without the time stamp prefix).
std::string render(const Record& record);

// Test helper: while alive, every event that passes `filter` (default: everything) is recorded
// here as well as written. Captures nest; the innermost one records.
class CaptureSink {
 public:
  explicit CaptureSink(std::string_view filter = "trace");
  ~CaptureSink();
  CaptureSink(const CaptureSink&) = delete;
  CaptureSink& operator=(const CaptureSink&) = delete;

  std::vector<Record> records() const;
  // Records with this level and target whose message equals `message`.
  std::vector<Record> find(Level level, std::string_view target, std::string_view message) const;
  bool contains(Level level, std::string_view target, std::string_view message) const;
  void clear();

  // Internal: called by emit.
  void push(Record record);
  const Filter& filter() const { return filter_; }

 private:
  mutable std::mutex mutex_;
  std::vector<Record> records_;
  Filter filter_;
  CaptureSink* previous_ = nullptr;
};

}  // namespace tavrel::log

#define TAVREL_LOG_AT(level, target, message, ...)                                   \
  do {                                                                               \
    if (::tavrel::log::enabled((level), (target)))                                   \
      ::tavrel::log::emit((level), (target), (message), {__VA_ARGS__});              \
  } while (0)
#define LOG_ERROR(target, message, ...) \
  TAVREL_LOG_AT(::tavrel::log::Level::kError, target, message __VA_OPT__(, ) __VA_ARGS__)
#define LOG_WARN(target, message, ...) \
  TAVREL_LOG_AT(::tavrel::log::Level::kWarn, target, message __VA_OPT__(, ) __VA_ARGS__)
#define LOG_INFO(target, message, ...) \
  TAVREL_LOG_AT(::tavrel::log::Level::kInfo, target, message __VA_OPT__(, ) __VA_ARGS__)
#define LOG_DEBUG(target, message, ...) \
  TAVREL_LOG_AT(::tavrel::log::Level::kDebug, target, message __VA_OPT__(, ) __VA_ARGS__)
#define LOG_TRACE(target, message, ...) \
  TAVREL_LOG_AT(::tavrel::log::Level::kTrace, target, message __VA_OPT__(, ) __VA_ARGS__)
