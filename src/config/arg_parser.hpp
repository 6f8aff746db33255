// A small table-driven command-line parser with environment fallbacks, shared by the harness
// command line and the helper subcommands.
//
// A command is a name, an about text and a list of long-only options. Each option stores one
// value, appends values (split at a delimiter) or is a flag; it may name an environment variable
// whose value is captured when the command is built (`capture_env`), a default, a converter
// (text, path, unsigned numbers with an inclusive range, a closed value set with aliases), and
// constraints (conflicts, requires, required). The rules it enforces:
//   - an option takes its value from the next argument or after "=", a flag takes none;
//   - a single-value option or a flag may appear once; a list option any number of times;
//   - a value beginning with "-" as a separate argument is taken for an option unless the option
//     allows hyphen values (a lone "-" is a value);
//   - an environment variable that is set counts as given, even when empty (an empty text then
//     fails every converter but text); a flag's environment value must be "true" or "false";
//   - a value from the environment counts like one from the command line for the constraints,
//     a default does not.
// `parse` never exits and never prints: it returns the matches or a `ParseStop` (an error text,
// or help to show), and `finish` prints it and ends the process with status 2 or 0.
//
// Values of options marked `secret` are never shown in help, and the parser wipes every text it
// holds (arguments, captured environment, matches) before releasing it. It reports where each
// secret value sits in the argument list (on success and on every stop), so the caller can
// overwrite it in the process's own argument vector by the same rule that read it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/expected.hpp"

namespace tavrel::config::cli {

enum class Action { kSet, kAppend, kFlag };
enum class ValueKind { kText, kPath, kUnsigned, kBool, kChoice };

struct PossibleValue {
  std::string name;
  std::vector<std::string> aliases;
  std::string help;
};

struct OptionSpec {
  std::string id;  // field identifier, e.g. "relay_url"
  Action action = Action::kSet;
  ValueKind kind = ValueKind::kText;
  std::uint64_t min = 0;  // kUnsigned range, inclusive
  std::uint64_t max = UINT64_MAX;
  std::vector<PossibleValue> choices;  // kChoice
  std::optional<std::string> env;      // environment variable name
  std::vector<std::string> defaults;   // default value texts (empty: no default)
  std::string help;
  std::string long_help;  // paragraphs after the short help; empty: none
  bool hidden = false;
  bool secret = false;  // never show the environment value in help
  bool allow_hyphen_values = false;
  bool required = false;
  char delimiter = 0;                  // list delimiter, 0 = none
  std::vector<std::string> conflicts;  // ids
  std::optional<std::string> requires_id;
  bool long_help_lists_values = false;  // the long help lists possible values one per line

  std::string long_name() const;   // "--relay-url"
  std::string value_name() const;  // "RELAY_URL"
  // The environment value captured by `Command::capture_env`, when the variable was set.
  std::optional<std::string> env_value;
};

struct Command {
  std::string name;
  std::string about;
  std::string long_about;  // empty: none
  std::vector<OptionSpec> options;

  Command() = default;
  ~Command();
  Command(Command&&) noexcept = default;
  Command& operator=(Command&&) noexcept = default;
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;

  // Reads the environment variable of every option now; later changes are not seen.
  void capture_env();
  const OptionSpec* find(std::string_view id) const;
};

enum class Source { kCommandLine, kEnvironment, kDefault };

// Where one value sits on the command line, so a caller can overwrite it in place: from
// `offset` to the end of argument `index`.
struct ArgPosition {
  std::size_t index;   // index into the argument list given to `parse`
  std::size_t offset;  // byte offset of the value inside that argument
};

struct OptionMatch {
  Source source = Source::kDefault;
  std::vector<std::string> values;     // after splitting at the delimiter
  std::vector<ArgPosition> positions;  // command-line values only, one per occurrence
};

class Matches {
 public:
  Matches() = default;
  ~Matches();
  Matches(Matches&&) noexcept = default;
  Matches& operator=(Matches&&) noexcept = default;
  Matches(const Matches&) = delete;
  Matches& operator=(const Matches&) = delete;

  // Given on the command line or by the environment (a default does not count).
  bool given(std::string_view id) const;
  const OptionMatch* get(std::string_view id) const;
  OptionMatch* get_mut(std::string_view id);
  void set(std::string id, OptionMatch match) { matches_[std::move(id)] = std::move(match); }

  // Every command-line value of an option marked `secret`, in argument order.
  const std::vector<ArgPosition>& secret_values() const { return secret_values_; }
  void set_secret_values(std::vector<ArgPosition> positions) {
    secret_values_ = std::move(positions);
  }

 private:
  std::map<std::string, OptionMatch, std::less<>> matches_;
  std::vector<ArgPosition> secret_values_;
};

struct ParseStop {
  enum class Kind { kError, kShortHelp, kLongHelp };
  Kind kind;
  std::string text;  // the full text to print (error with usage, or help)
  // Every command-line value of an option marked `secret`, found even past the fault that
  // stopped the parse.
  std::vector<ArgPosition> secret_values;
  int exit_code() const { return kind == Kind::kError ? 2 : 0; }
};

// Parses `args` (the process arguments without the program path) against `command`.
// `program` is the name shown in usage lines.
expected<Matches, ParseStop> parse(const Command& command, const std::vector<std::string>& args,
                                   std::string_view program);

// Prints the stop's text (help on standard output, errors on standard error) and exits with 0
// for help and 2 for errors.
[[noreturn]] void finish(const ParseStop& stop);

// Converters shared by parsing and by the typed accessors below.
std::optional<std::uint64_t> parse_unsigned(std::string_view text);
// The value-set member index for a name or alias, compared exactly.
std::optional<std::size_t> choice_index(const OptionSpec& spec, std::string_view text);

// A usage error text in the parser's format (for conversions after a successful parse).
std::string usage_error(const Command& command, std::string_view program, std::string_view message);
std::string render_help(const Command& command, std::string_view program, bool long_help);

// The last path component of argv[0], or the command name when it is empty.
std::string program_name(const char* argv0, std::string_view fallback);

// Overwrites the bytes of a text with zeros and empties it.
void wipe(std::string& text);

}  // namespace tavrel::config::cli
