/*
 * Implements the table-driven parser. `parse` walks the arguments once, recording command-line
 * matches and the position of each secret value it reads. It then fills in values captured earlier
 * by `Command::capture_env` and defaults, and checks conflicts, requires and required options in
 * that order. Errors and help requests come back as a `ParseStop`, whose text is built by
 * `usage_error` or `render_help`, and `finish` prints it and exits. Captured environment values,
 * match values and split pieces are overwritten through `wipe` before they are dropped; the
 * destructors of `Command` and `Matches` do the same.
 */
#include "config/arg_parser.hpp"

#include <cstdio>
#include <cstdlib>

#include "base/ascii.hpp"
#include "base/secret.hpp"
#include "base/utf8.hpp"

namespace tavrel::config::cli {
namespace {

// A zero delimiter means no splitting. Empty pieces are kept, so "a,,b" with ',' gives "a", "",
// "b", and an empty text gives one empty piece; the converters then judge each piece.
std::vector<std::string> split(std::string_view text, char delimiter) {
  std::vector<std::string> out;
  if (delimiter == 0) {
    out.emplace_back(text);
    return out;
  }
  std::size_t start = 0;
  while (true) {
    auto pos = text.find(delimiter, start);
    if (pos == std::string_view::npos) {
      out.emplace_back(text.substr(start));
      return out;
    }
    out.emplace_back(text.substr(start, pos - start));
    start = pos + 1;
  }
}

// Flags show only their name; other options show their value name, as in "--relay-url
// <RELAY_URL>".
std::string display_form(const OptionSpec& spec) {
  if (spec.action == Action::kFlag) return spec.long_name();
  return spec.long_name() + " <" + spec.value_name() + ">";
}

std::string joined_value_names(const OptionSpec& spec) {
  std::string out;
  for (const auto& pv : spec.choices) {
    if (!out.empty()) out += ", ";
    out += pv.name;
  }
  return out;
}

// Only required options appear after "[OPTIONS]".
std::string usage_line(const Command& command, std::string_view program) {
  std::string out = "Usage: " + std::string(program) + " [OPTIONS]";
  for (const auto& spec : command.options) {
    if (spec.required) out += " " + display_form(spec);
  }
  return out;
}

// Checks one value against the option's converter; returns the error message on failure.
std::optional<std::string> convert_error(const OptionSpec& spec, const std::string& value,
                                         bool from_flag_env) {
  auto invalid = [&](std::string_view reason) {
    return "invalid value '" + base::sanitize_utf8(value) + "' for '" + display_form(spec) +
           "': " + std::string(reason);
  };
  // A flag's environment value and every kBool value must be exactly "true" or "false", compared
  // case-sensitively, so "TRUE" or "1" fail.
  if (from_flag_env || spec.kind == ValueKind::kBool) {
    if (value == "true" || value == "false") return std::nullopt;
    return invalid("value was not a boolean\n  [possible values: true, false]");
  }
  switch (spec.kind) {
    case ValueKind::kText:
      return std::nullopt;
    case ValueKind::kPath:
      if (value.empty()) return invalid("a value is required but none was supplied");
      return std::nullopt;
    // With min 1 and max 10, "12" gives "12 is not in 1..=10"; non-digits and overflow give the
    // digit message.
    case ValueKind::kUnsigned: {
      auto n = parse_unsigned(value);
      if (!n) return invalid("invalid digit found in string or number too large");
      if (*n < spec.min || *n > spec.max) {
        return invalid(std::to_string(*n) + " is not in " + std::to_string(spec.min) +
                       "..=" + std::to_string(spec.max));
      }
      return std::nullopt;
    }
    case ValueKind::kChoice:
      if (choice_index(spec, value)) return std::nullopt;
      return invalid("\n  [possible values: " + joined_value_names(spec) + "]");
    // Reached only for completeness: kBool is already handled before the switch.
    case ValueKind::kBool:
      break;
  }
  return std::nullopt;
}

// Secret options show only the variable name, never the captured value. Others show the sanitised
// value, or nothing after "=" when the variable was unset.
std::string env_note(const OptionSpec& spec) {
  if (!spec.env) return "";
  if (spec.secret) return "[env: " + *spec.env + "]";
  return "[env: " + *spec.env + "=" + base::sanitize_utf8(spec.env_value.value_or("")) + "]";
}

std::string default_note(const OptionSpec& spec) {
  if (spec.defaults.empty()) return "";
  std::string out;
  for (const auto& d : spec.defaults) {
    // Defaults are joined with the option's delimiter, or with a space when it has none.
    if (!out.empty()) out += std::string(1, spec.delimiter ? spec.delimiter : ' ');
    out += d;
  }
  return "[default: " + out + "]";
}

}  // namespace

std::string OptionSpec::long_name() const {
  std::string out = "--" + id;
  for (auto& c : out) {
    if (c == '_') c = '-';
  }
  return out;
}

std::string OptionSpec::value_name() const { return base::ascii_uppercase(id); }

Command::~Command() {
  for (auto& spec : options) {
    if (spec.env_value) wipe(*spec.env_value);
  }
}

// Any earlier capture is wiped and dropped first, so a second call replaces the values instead of
// merging them. A variable that is set but empty is captured as an empty text.
void Command::capture_env() {
  for (auto& spec : options) {
    if (spec.env_value) wipe(*spec.env_value);
    spec.env_value.reset();
    if (!spec.env) continue;
    if (const char* v = std::getenv(spec.env->c_str())) spec.env_value = std::string(v);
  }
}

const OptionSpec* Command::find(std::string_view id) const {
  for (const auto& spec : options) {
    if (spec.id == id) return &spec;
  }
  return nullptr;
}

Matches::~Matches() {
  for (auto& [id, match] : matches_) {
    for (auto& v : match.values) wipe(v);
  }
}

bool Matches::given(std::string_view id) const {
  auto it = matches_.find(id);
  return it != matches_.end() && it->second.source != Source::kDefault;
}

const OptionMatch* Matches::get(std::string_view id) const {
  auto it = matches_.find(id);
  return it == matches_.end() ? nullptr : &it->second;
}

OptionMatch* Matches::get_mut(std::string_view id) {
  auto it = matches_.find(id);
  return it == matches_.end() ? nullptr : &it->second;
}

// Signs, spaces and empty text are rejected. The test rejects the step that would wrap: with n =
// 1844674407370955161, digit 5 passes and gives UINT64_MAX, while digit 6 fails because
// (UINT64_MAX − 6) / 10 = 1844674407370955160 < n.
std::optional<std::uint64_t> parse_unsigned(std::string_view text) {
  if (text.empty()) return std::nullopt;
  // The overflow test below bounds the value, so a run of leading zeros of any length is fine.
  std::uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    auto digit = static_cast<std::uint64_t>(c - '0');
    if (n > (UINT64_MAX - digit) / 10) return std::nullopt;
    n = n * 10 + digit;
  }
  return n;
}

// Names and aliases are checked member by member, so when a text appears twice the earlier member
// wins.
std::optional<std::size_t> choice_index(const OptionSpec& spec, std::string_view text) {
  for (std::size_t i = 0; i < spec.choices.size(); ++i) {
    if (spec.choices[i].name == text) return i;
    for (const auto& alias : spec.choices[i].aliases) {
      if (alias == text) return i;
    }
  }
  return std::nullopt;
}

std::string usage_error(const Command& command, std::string_view program,
                        std::string_view message) {
  return "error: " + std::string(message) + "\n\n" + usage_line(command, program) +
         "\n\nFor more information, try '--help'.\n";
}

// Long help prefers `long_about` and skips hidden options. With `long_help_lists_values`, long
// help lists choice values one per line; otherwise a one-line "[possible values: …]" note follows
// the env and default notes.
std::string render_help(const Command& command, std::string_view program, bool long_help) {
  std::string out;
  out += long_help && !command.long_about.empty() ? command.long_about : command.about;
  out += "\n\n" + usage_line(command, program) + "\n\nOptions:\n";
  constexpr std::string_view kIndent = "          ";
  for (const auto& spec : command.options) {
    if (spec.hidden) continue;
    out += "      " + display_form(spec) + "\n";
    // An option's long_help is printed only when it also has a short help.
    if (!spec.help.empty()) {
      out += std::string(kIndent) + spec.help;
      if (long_help && !spec.long_help.empty()) {
        out += ".\n\n" + std::string(kIndent) + spec.long_help;
      }
      out += "\n";
    }
    if (spec.kind == ValueKind::kChoice) {
      if (long_help && spec.long_help_lists_values) {
        out += "\n" + std::string(kIndent) + "Possible values:\n";
        for (const auto& pv : spec.choices) {
          out += std::string(kIndent) + "- " + pv.name;
          if (!pv.help.empty()) out += ": " + pv.help;
          out += "\n";
        }
        out += "\n";
      }
    }
    std::string notes;
    for (const auto& note : {env_note(spec), default_note(spec)}) {
      if (!note.empty()) notes += std::string(kIndent) + note + "\n";
    }
    if (spec.kind == ValueKind::kChoice && !(long_help && spec.long_help_lists_values)) {
      notes += std::string(kIndent) + "[possible values: " + joined_value_names(spec) + "]\n";
    }
    out += notes;
    if (long_help) out += "\n";
  }
  out += "  -h, --help\n";
  out += std::string(kIndent) + (long_help ? "Print help (see a summary with '-h')\n"
                                           : "Print help (see more with '--help')\n");
  return out;
}

// Only '/' separates components, so "bin/tavrel" gives "tavrel". A null argv0 or a trailing slash
// leaves nothing, and the fallback is returned.
std::string program_name(const char* argv0, std::string_view fallback) {
  std::string_view path = argv0 ? argv0 : "";
  auto slash = path.rfind('/');
  if (slash != std::string_view::npos) path.remove_prefix(slash + 1);
  return path.empty() ? std::string(fallback) : std::string(path);
}

void wipe(std::string& text) {
  if (!text.empty()) base::secure_wipe(text.data(), text.size());
  text.clear();
}

expected<Matches, ParseStop> parse(const Command& command, const std::vector<std::string>& args,
                                   std::string_view program) {
  // Where the values of secret options sit in `args`, for callers that overwrite them. The walk
  // below goes on to the end after the first fault (keeping only that fault), so that every
  // such value is found whatever comes before it.
  std::vector<ArgPosition> secret_values;
  // The lambda captures the list by reference. A stop built after the walk therefore carries every
  // position, and a stop noted during the walk gets the full list at the end.
  auto stop_for = [&](std::string_view message) {
    return ParseStop{ParseStop::Kind::kError, usage_error(command, program, message),
                     secret_values};
  };
  auto fail = [&](std::string_view message) { return unexpected(stop_for(message)); };
  auto find_long = [&](std::string_view name) -> const OptionSpec* {
    for (const auto& spec : command.options) {
      if (spec.long_name() == name) return &spec;
    }
    return nullptr;
  };

  Matches matches;
  std::optional<ParseStop> stop;  // the first fault or help request
  auto note = [&](std::string_view message) {
    if (!stop) stop = stop_for(message);
  };
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // No positional arguments are accepted, so anything after "--" is an error. The walk ends
    // here, and secret values after it are not recorded.
    if (arg == "--") {
      if (i + 1 < args.size()) {
        note("unexpected argument '" + base::sanitize_utf8(args[i + 1]) + "' found");
      }
      break;
    }
    // Help wins only when no fault came first, and the walk goes on: "--help --bogus" shows help,
    // "--bogus --help" an error.
    if (arg == "-h" || arg == "--help") {
      if (!stop) {
        const bool long_help = arg == "--help";
        stop = ParseStop{long_help ? ParseStop::Kind::kLongHelp : ParseStop::Kind::kShortHelp,
                         render_help(command, program, long_help),
                         {}};
      }
      continue;
    }
    // Single-dash options and bare words are rejected; "--" itself was handled above.
    if (arg.size() < 3 || arg.compare(0, 2, "--") != 0) {
      note("unexpected argument '" + base::sanitize_utf8(arg) + "' found");
      continue;
    }
    auto eq = arg.find('=');
    std::string_view name = std::string_view(arg).substr(0, eq);
    const OptionSpec* spec = find_long(name);
    if (!spec) {
      note("unexpected argument '" + base::sanitize_utf8(name) + "' found");
      continue;
    }

    // A repeat notes a fault but parsing goes on, so later secret positions are still found.
    OptionMatch* existing = matches.get_mut(spec->id);
    if (existing && spec->action != Action::kAppend) {
      note("the argument '" + display_form(*spec) + "' cannot be used multiple times");
    }
    if (spec->action == Action::kFlag) {
      if (eq != std::string::npos) {
        note("unexpected value '" + base::sanitize_utf8(arg.substr(eq + 1)) + "' for '" +
             spec->long_name() + "' found; no more were expected");
      }
      if (!stop) matches.set(spec->id, OptionMatch{Source::kCommandLine, {"true"}, {}});
      continue;
    }

    // The one rule for which argument is an option's value.
    ArgPosition position{};
    // An inline value starts after "=". Otherwise the next argument is taken and skipped by ++i so
    // it is not read as an option. A lone "-" is accepted as a value; "-x" is refused unless
    // hyphen values are allowed, and it is then not consumed.
    if (eq != std::string::npos) {
      position = {i, eq + 1};
    } else {
      bool has_next = i + 1 < args.size();
      const std::string* next = has_next ? &args[i + 1] : nullptr;
      bool looks_like_option = next && next->size() > 1 && (*next)[0] == '-';
      if (!next || (looks_like_option && !spec->allow_hyphen_values)) {
        note("a value is required for '" + display_form(*spec) + "' but none was supplied");
        continue;
      }
      position = {i + 1, 0};
      ++i;
    }
    // Positions are recorded before the stop check, so values past a fault are still reported.
    if (spec->secret) secret_values.push_back(position);
    if (stop) continue;

    std::string value = args[position.index].substr(position.offset);
    // Path values may hold any bytes; every other kind must be valid UTF-8.
    if (spec->kind != ValueKind::kPath && !base::is_valid_utf8(value)) {
      wipe(value);
      note("invalid UTF-8 was detected in one or more arguments");
      continue;
    }
    // The joined text is wiped once split. The first piece that fails conversion ends the check,
    // and all pieces are then wiped.
    auto pieces = split(value, spec->delimiter);
    wipe(value);
    for (const auto& piece : pieces) {
      if (auto err = convert_error(*spec, piece, false)) {
        note(*err);
        break;
      }
    }
    if (stop) {
      for (auto& piece : pieces) wipe(piece);
      continue;
    }
    // Appended occurrences accumulate in one match, with one position per occurrence.
    if (!existing) {
      matches.set(spec->id, OptionMatch{Source::kCommandLine, {}, {}});
      existing = matches.get_mut(spec->id);
    }
    for (auto& piece : pieces) existing->values.push_back(std::move(piece));
    existing->positions.push_back(position);
  }
  if (stop) {
    // This replaces the list copied when the stop was noted with the complete one.
    stop->secret_values = std::move(secret_values);
    return unexpected(std::move(*stop));
  }
  matches.set_secret_values(secret_values);

  // Environment, then defaults, for every option the command line left out.
  for (const auto& spec : command.options) {
    if (matches.get(spec.id)) continue;
    if (spec.env_value) {
      const std::string& raw = *spec.env_value;
      if (spec.kind != ValueKind::kPath && !base::is_valid_utf8(raw)) {
        return fail("invalid UTF-8 was detected in one or more arguments");
      }
      // A flag's environment value is never split and must be a boolean. Even "false" counts as
      // given for conflicts and requires.
      bool is_flag = spec.action == Action::kFlag;
      auto pieces = is_flag ? std::vector<std::string>{raw} : split(raw, spec.delimiter);
      for (const auto& piece : pieces) {
        if (auto err = convert_error(spec, piece, is_flag)) return fail(*err);
      }
      matches.set(spec.id, OptionMatch{Source::kEnvironment, std::move(pieces), {}});
    } else if (!spec.defaults.empty()) {
      // Defaults are stored as written, without conversion, and never count as given.
      matches.set(spec.id, OptionMatch{Source::kDefault, spec.defaults, {}});
    }
  }

  // Only given options can conflict. The first conflicting option in table order is reported, and
  // an unknown id is shown as written.
  for (const auto& spec : command.options) {
    if (!matches.given(spec.id)) continue;
    for (const auto& other_id : spec.conflicts) {
      if (matches.given(other_id)) {
        const OptionSpec* other = command.find(other_id);
        return fail("the argument '" + display_form(spec) + "' cannot be used with '" +
                    (other ? display_form(*other) : other_id) + "'");
      }
    }
  }
  for (const auto& spec : command.options) {
    // A default of the required option does not satisfy the requirement.
    if (spec.requires_id && matches.given(spec.id) && !matches.given(*spec.requires_id)) {
      const OptionSpec* other = command.find(*spec.requires_id);
      return fail("the following required arguments were not provided:\n  " +
                  (other ? display_form(*other) : *spec.requires_id));
    }
  }
  std::string missing;
  for (const auto& spec : command.options) {
    // A required option is satisfied by a default too, since get is used rather than given.
    if (spec.required && !matches.get(spec.id)) missing += "\n  " + display_form(spec);
  }
  if (!missing.empty())
    return fail("the following required arguments were not provided:" + missing);
  return matches;
}

void finish(const ParseStop& stop) {
  // Help goes to standard output with status 0, and errors to standard error with status 2.
  std::FILE* stream = stop.kind == ParseStop::Kind::kError ? stderr : stdout;
  std::fwrite(stop.text.data(), 1, stop.text.size(), stream);
  std::fflush(stream);
  std::exit(stop.exit_code());
}

}  // namespace tavrel::config::cli
