/*
 * Filters, renders and writes structured log events. emit builds a Record and, under one shared
 * lock, checks it against the process-wide filter and the innermost CaptureSink's filter and hands
 * it to that capture. It then renders the record and writes it through a single spdlog logger,
 * created on first need. All shared state lives in one function-local State whose shared_mutex is
 * taken shared on the event path, and exclusively only when the filter, the logger or the capture
 * chain changes. Messages and text field values pass through append_escaped.
 */
#include "base/log.hpp"

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <cstdlib>
#include <cstdio>
#include <optional>
#include <shared_mutex>

#include "base/ascii.hpp"
#include "base/utf8.hpp"

namespace tavrel::log {
namespace {

// Shared by every thread. The filter starts as the default, so events emitted before init_from_env
// or set_filter are already judged by it.
struct State {
  std::shared_mutex mutex;
  Filter filter = Filter::parse(kDefaultFilter);
  std::shared_ptr<spdlog::logger> logger;
  CaptureSink* capture = nullptr;  // innermost capture, guarded by mutex
};

State& state() {
  static State s;
  return s;
}

// Case-insensitive, and "warning" is accepted as well as "warn". Any other word yields nothing;
// Filter::parse then treats a bare word as a target name and drops a "target=word" directive.
std::optional<Level> parse_level(std::string_view text) {
  const std::string lower = base::ascii_lowercase(text);
  if (lower == "off") return Level::kOff;
  if (lower == "error") return Level::kError;
  if (lower == "warn" || lower == "warning") return Level::kWarn;
  if (lower == "info") return Level::kInfo;
  if (lower == "debug") return Level::kDebug;
  if (lower == "trace") return Level::kTrace;
  return std::nullopt;
}

// A directive for "a::b" covers "a::b" itself and every target below it ("a::b::c").
bool covers(std::string_view directive, std::string_view target) {
  // Example: directive "acp" covers "acp" and "acp::wire" but not "acpx" or "ac", because what
  // follows the prefix must begin with "::".
  if (target.size() < directive.size() || target.substr(0, directive.size()) != directive) {
    return false;
  }
  return target.size() == directive.size() || target.substr(directive.size(), 2) == "::";
}

std::shared_ptr<spdlog::logger> make_logger() {
  // The logger passes every level and flushes after each line, because filtering already happened
  // through Filter and the event's level is part of the rendered text.
  auto sink = std::make_shared<spdlog::sinks::stdout_sink_mt>();
  auto logger = std::make_shared<spdlog::logger>("tavrel", sink);
  logger->set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %v", spdlog::pattern_time_type::utc);
  logger->set_level(spdlog::level::trace);
  logger->flush_on(spdlog::level::trace);
  return logger;
}

// Appends `text` with every control character escaped: C0 and DEL as \n, \r, \t or \u00xx, the
// C1 controls (U+0080..U+009F) as \u00xx. With `quoted`, quote and backslash are escaped too so
// the value can be read back between its quotes.
void append_escaped(std::string& out, std::string_view text, bool quoted) {
  // Sanitizing first yields valid UTF-8, so a C2 byte is always followed by a continuation byte
  // and the two-byte check below reads a real pair.
  const std::string clean = base::sanitize_utf8(text);
  for (std::size_t i = 0; i < clean.size(); ++i) {
    const char c = clean[i];
    const auto byte = static_cast<unsigned char>(c);
    // 0x100 lies outside every byte value, so the branches below can use escaped_code < 0x100 to
    // mean "escape this".
    unsigned escaped_code = 0x100;  // none
    if (byte < 0x20 || byte == 0x7f) {
      escaped_code = byte;
    } else if (byte == 0xc2 && i + 1 < clean.size() &&
               static_cast<unsigned char>(clean[i + 1]) < 0xa0) {
      // U+0080..U+009F, encoded C2 80..C2 9F (sanitized text holds no lone continuation byte).
      escaped_code = static_cast<unsigned char>(clean[++i]);
    }
    if (quoted && (c == '"' || c == '\\')) {
      out += '\\';
      out += c;
    } else if (escaped_code == '\n') {
      out += "\\n";
    } else if (escaped_code == '\r') {
      out += "\\r";
    } else if (escaped_code == '\t') {
      out += "\\t";
    } else if (escaped_code < 0x100) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", escaped_code);
      out += buf;
    } else {
      out += c;
    }
  }
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::kError: return "ERROR";
    case Level::kWarn: return "WARN";
    case Level::kInfo: return "INFO";
    case Level::kDebug: return "DEBUG";
    case Level::kTrace: return "TRACE";
    case Level::kOff: break;
  }
  return "OFF";
}

// Only the three text constructors set is_text. A null const char* becomes empty text.
Field::Field(std::string_view n, std::string_view v) : name(n), value(v), is_text(true) {}
Field::Field(std::string_view n, const std::string& v) : name(n), value(v), is_text(true) {}
Field::Field(std::string_view n, const char* v) : name(n), value(v ? v : ""), is_text(true) {}
Field::Field(std::string_view n, bool v) : name(n), value(v ? "true" : "false") {}
Field::Field(std::string_view n, std::int64_t v) : name(n), value(std::to_string(v)) {}
Field::Field(std::string_view n, std::uint64_t v) : name(n), value(std::to_string(v)) {}
Field::Field(std::string_view n, int v) : name(n), value(std::to_string(v)) {}
Field::Field(std::string_view n, unsigned v) : name(n), value(std::to_string(v)) {}
Field::Field(std::string_view n, double v) : name(n), value(fmt::format("{}", v)) {}

// Linear scan; when two fields share a name, the first one added is returned.
const Field* Record::field(std::string_view name) const {
  for (const auto& f : fields) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

// Items are split on commas and trimmed, and empty items are skipped. Example: "warn,
// tavrel_acp=debug, acp::wire, x=loud" sets default warn, puts tavrel_acp at debug and acp::wire
// at trace, and drops x=loud because "loud" is not a level.
Filter Filter::parse(std::string_view spec) {
  Filter f;
  while (!spec.empty()) {
    auto comma = spec.find(',');
    std::string_view item = base::trim_unicode_whitespace(spec.substr(0, comma));
    spec = comma == std::string_view::npos ? std::string_view{} : spec.substr(comma + 1);
    if (item.empty()) continue;
    auto eq = item.find('=');
    if (eq == std::string_view::npos) {
      if (auto level = parse_level(item)) {
        f.default_level_ = *level;
      } else {
        // A bare target name enables everything under it.
        f.directives_.emplace_back(std::string(item), Level::kTrace);
      }
      continue;
    }
    // Only the first '=' splits the item, so "a=b=c" has the level text "b=c" and is dropped.
    auto level = parse_level(base::trim_unicode_whitespace(item.substr(eq + 1)));
    auto target = base::trim_unicode_whitespace(item.substr(0, eq));
    if (level && !target.empty()) f.directives_.emplace_back(std::string(target), *level);
  }
  return f;
}

Filter Filter::from_env() {
  // An unset variable gives the default filter. A variable set to empty text parses to no
  // directives and a default of off, so nothing is written.
  const char* value = std::getenv(std::string(kFilterEnvVar).c_str());
  return parse(value != nullptr ? std::string_view(value) : kDefaultFilter);
}

Level Filter::level_for(std::string_view target) const {
  Level level = default_level_;
  std::size_t best = 0;
  bool matched = false;
  for (const auto& [name, directive_level] : directives_) {
    // The longest covering directive wins, and with >= a later directive of equal length replaces
    // an earlier one: "a=info,a=debug" gives debug for "a::b". With no match the default level
    // applies.
    if (covers(name, target) && (!matched || name.size() >= best)) {
      level = directive_level;
      best = name.size();
      matched = true;
    }
  }
  return level;
}

bool Filter::enabled(Level level, std::string_view target) const {
  // Levels rank by number, so an event passes when its level is at most the target's. Under
  // "tavrel_acp=info", info (3) passes and debug (4) does not. An event at kOff never passes.
  return level != Level::kOff && static_cast<int>(level) <= static_cast<int>(level_for(target));
}

void init_from_env() { set_filter(Filter::from_env()); }

void set_filter(Filter filter) {
  auto& s = state();
  std::unique_lock lock(s.mutex);
  s.filter = std::move(filter);
  // The logger is created once; later calls only replace the filter.
  if (!s.logger) s.logger = make_logger();
}

bool enabled(Level level, std::string_view target) {
  auto& s = state();
  std::shared_lock lock(s.mutex);
  // True when either the capture or the written log wants the event, so the logging macros build
  // events for a test capture even when nothing would be written.
  if (s.capture != nullptr && s.capture->filter().enabled(level, target)) return true;
  return s.filter.enabled(level, target);
}

std::string escape_controls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_escaped(out, text, /*quoted=*/false);
  return out;
}

std::string render(const Record& record) {
  std::string line;
  auto name = level_name(record.level);
  // Right-aligns the level name in five columns: "INFO" becomes " INFO", and "ERROR" is unchanged.
  line.append(5 - std::min<std::size_t>(5, name.size()), ' ');
  line += name;
  line += ' ';
  line += record.target;
  line += ": ";
  append_escaped(line, record.message, /*quoted=*/false);
  for (const auto& f : record.fields) {
    line += ' ';
    line += f.name;
    line += '=';
    if (f.is_text) {
      line += '"';
      append_escaped(line, f.value, /*quoted=*/true);
      line += '"';
    } else {
      line += f.value;
    }
  }
  return line;
}

void emit(Level level, std::string_view target, std::string_view message,
          std::vector<Field> fields) {
  try {
    auto& s = state();
    Record record{level, std::string(target), std::string(message), std::move(fields)};
    std::shared_ptr<spdlog::logger> logger;
    bool write = false;
    {
      std::shared_lock lock(s.mutex);
      write = s.filter.enabled(level, target);
      logger = s.logger;
      // The push happens while the shared lock is held, so CaptureSink's destructor, which needs
      // the lock exclusively, cannot unlink the capture during a push.
      if (s.capture != nullptr && s.capture->filter().enabled(level, target)) {
        s.capture->push(record);
      }
    }
    if (write) {
      // The logger is missing when neither set_filter nor init_from_env has run. The check is
      // repeated under the exclusive lock so that racing threads create only one logger.
      if (!logger) {
        std::unique_lock lock(s.mutex);
        if (!s.logger) s.logger = make_logger();
        logger = s.logger;
      }
      // Always written at spdlog's info level; the event's own level appears in the rendered text
      // instead.
      logger->info(render(record));
    }
  } catch (...) {
    // Logging never fails toward its caller.
  }
}

void emit(Level level, std::string_view target, std::string_view message,
          std::initializer_list<Field> fields) {
  emit(level, target, message, std::vector<Field>(fields));
}

CaptureSink::CaptureSink(std::string_view filter) : filter_(Filter::parse(filter)) {
  auto& s = state();
  std::unique_lock lock(s.mutex);
  // Pushes this capture onto a chain; previous_ keeps the one it hides so that the destructor can
  // restore it.
  previous_ = s.capture;
  s.capture = this;
}

CaptureSink::~CaptureSink() {
  auto& s = state();
  std::unique_lock lock(s.mutex);
  if (s.capture == this) s.capture = previous_;
}

std::vector<Record> CaptureSink::records() const {
  std::lock_guard lock(mutex_);
  // Returns a copy, so the caller can read it while other threads keep pushing.
  return records_;
}

std::vector<Record> CaptureSink::find(Level level, std::string_view target,
                                      std::string_view message) const {
  std::lock_guard lock(mutex_);
  std::vector<Record> out;
  for (const auto& r : records_) {
    if (r.level == level && r.target == target && r.message == message) out.push_back(r);
  }
  return out;
}

bool CaptureSink::contains(Level level, std::string_view target, std::string_view message) const {
  return !find(level, target, message).empty();
}

void CaptureSink::clear() {
  std::lock_guard lock(mutex_);
  records_.clear();
}

void CaptureSink::push(Record record) {
  std::lock_guard lock(mutex_);
  records_.push_back(std::move(record));
}

}  // namespace tavrel::log
