/*
 * Turns rules-file text into checked SubscriptionRule records in two passes. read_document parses
 * the TOML with toml++ and converts each `rules` element through read_rule and its field readers,
 * stopping at the first ReadError. rules_from_toml renders that error as a ConfigError naming the
 * line, column and key path. The second pass caps the rule count, warns on an empty list and runs
 * check_rule over the rules in file order with one shared name set, compiling filters and giving
 * each rule a fresh timeout counter. load_rules only adds the bounded UTF-8 file read in front.
 */
#include "config/rules_file.hpp"

#include <toml++/toml.h>

#include <cstdio>
#include <limits>
#include <sstream>
#include <unordered_set>

#include "base/debug_text.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"
#include "base/uuid.hpp"
#include "config/text_file.hpp"
#include "filter/check.hpp"
#include "filter/filter_context.hpp"

namespace tavrel::config {
namespace {

constexpr std::string_view kLogTarget = "tavrel_acp::config";

// A failure while reading the TOML tree into rule records: the message and where it points.
struct ReadError {
  // The bare reason; render adds the position and key around it.
  std::string message;
  // render prints the position only when it tests true, so a default position leaves the "at line"
  // part out.
  toml::source_position at{};
  std::string key;  // e.g. "rules[2].kinds"
};

std::string render(const ReadError& e) {
  std::string out = "TOML parse error";
  if (e.at) {
    out += " at line " + std::to_string(e.at.line) + ", column " + std::to_string(e.at.column);
  }
  if (!e.key.empty()) out += " (" + e.key + ")";
  return out + ": " + e.message;
}

// The found value, as type errors describe it.
std::string describe(const toml::node& node) {
  // Strings are shown quoted, numbers and booleans in backticks, arrays and tables only by kind;
  // any other node (the date and time kinds) falls through to "datetime".
  if (auto s = node.as_string()) return "string \"" + s->get() + "\"";
  if (auto i = node.as_integer()) return "integer `" + std::to_string(i->get()) + "`";
  if (auto f = node.as_floating_point()) {
    std::ostringstream out;
    // Default stream formatting, so 2.5 shows as `2.5` and 1.0 as `1`.
    out << f->get();
    return "floating point `" + out.str() + "`";
  }
  if (auto b = node.as_boolean())
    return std::string("boolean `") + (b->get() ? "true" : "false") + "`";
  if (node.is_array()) return "sequence";
  if (node.is_table()) return "map";
  return "datetime";
}

// Each type error points at the start of the offending node itself, not its table, and names that
// node's key path.
ReadError invalid_type(const toml::node& node, std::string_view expected, std::string key) {
  return ReadError{"invalid type: " + describe(node) + ", expected " + std::string(expected),
                   node.source().begin, std::move(key)};
}

// A string becomes a keyword scope whose text is only checked later, in check_rule. An array
// becomes a list only when every element is a string, so [] gives an empty list, while ["a", 1]
// fails with the same untagged-enum message as a number or a table would.
expected<filter::ChannelScope, ReadError> read_channels(const toml::node& node, std::string key) {
  if (auto s = node.as_string()) return filter::ChannelScope::keyword(s->get());
  if (auto arr = node.as_array()) {
    std::vector<std::string> entries;
    bool all_strings = true;
    for (const auto& item : *arr) {
      auto s = item.as_string();
      if (!s) {
        all_strings = false;
        break;
      }
      // Channel ids travel hyphenated and lower-case; matching compares bytes.
      auto normal = base::normalize_uuid_text(s->get());
      // Text that does not read as a UUID is kept exactly as written.
      entries.push_back(normal ? *normal : s->get());
    }
    if (all_strings) return filter::ChannelScope::list(std::move(entries));
  }
  return unexpected(ReadError{"data did not match any variant of untagged enum ChannelScope",
                              node.source().begin, std::move(key)});
}

// kinds must be an array of integers, each in 0..4294967295; the first bad element is reported
// under its own key, e.g. "rules[0].kinds[2]".
expected<std::vector<std::uint32_t>, ReadError> read_kinds(const toml::node& node,
                                                           const std::string& key) {
  auto arr = node.as_array();
  if (!arr) return unexpected(invalid_type(node, "a sequence", key));
  std::vector<std::uint32_t> kinds;
  for (std::size_t i = 0; i < arr->size(); ++i) {
    const toml::node& item = *arr->get(i);
    std::string item_key = key + "[" + std::to_string(i) + "]";
    auto v = item.as_integer();
    if (!v) return unexpected(invalid_type(item, "u32", item_key));
    std::int64_t n = v->get();
    // TOML integers are signed 64-bit, so both ends are reachable: -1 and 4294967296 are refused
    // here instead of wrapping in the cast below.
    if (n < 0 || n > std::numeric_limits<std::uint32_t>::max()) {
      return unexpected(
          ReadError{"invalid value: integer `" + std::to_string(n) + "`, expected u32",
                    item.source().begin, item_key});
    }
    kinds.push_back(static_cast<std::uint32_t>(n));
  }
  return kinds;
}

// An absent field gives an empty optional, while a present empty string stays a present ""; a
// value of another type fails under the key "rules[i].field".
expected<std::optional<std::string>, ReadError> read_optional_string(const toml::table& table,
                                                                     std::string_view field,
                                                                     const std::string& key) {
  const toml::node* node = table.get(field);
  if (node == nullptr) return std::optional<std::string>();
  auto s = node->as_string();
  if (!s) return unexpected(invalid_type(*node, "a string", key + "." + std::string(field)));
  return std::optional<std::string>(s->get());
}

// One element of `rules` into a record; keys outside the record are ignored.
expected<filter::SubscriptionRule, ReadError> read_rule(const toml::node& node, std::size_t index) {
  // Fields are read in a fixed order (name, channels, kinds, require_mention, filter, prompt_tag)
  // and the first failure ends the read, so a rule with several faults reports only the earliest.
  std::string key = "rules[" + std::to_string(index) + "]";
  auto table = node.as_table();
  if (!table) return unexpected(invalid_type(node, "struct SubscriptionRule", key));
  // Missing-field errors point at the start of the rule's table, since an absent key has no
  // position of its own.
  auto missing = [&](std::string_view field) {
    return unexpected(
        ReadError{"missing field `" + std::string(field) + "`", table->source().begin, key});
  };

  filter::SubscriptionRule rule;
  auto name = read_optional_string(*table, "name", key);
  if (!name) return unexpected(name.error());
  // Only absence fails here; a blank name passes and is refused by check_rule.
  if (!*name) return missing("name");
  rule.name = std::move(**name);

  const toml::node* channels = table->get("channels");
  if (channels == nullptr) return missing("channels");
  auto scope = read_channels(*channels, key + ".channels");
  if (!scope) return unexpected(scope.error());
  rule.channels = std::move(*scope);

  // kinds and require_mention are optional; when absent, the record keeps the values
  // SubscriptionRule starts with.
  if (const toml::node* kinds = table->get("kinds")) {
    auto k = read_kinds(*kinds, key + ".kinds");
    if (!k) return unexpected(k.error());
    rule.kinds = std::move(*k);
  }
  if (const toml::node* mention = table->get("require_mention")) {
    auto b = mention->as_boolean();
    if (!b) return unexpected(invalid_type(*mention, "a boolean", key + ".require_mention"));
    rule.require_mention = b->get();
  }
  auto filter = read_optional_string(*table, "filter", key);
  if (!filter) return unexpected(filter.error());
  rule.filter = std::move(*filter);
  auto tag = read_optional_string(*table, "prompt_tag", key);
  if (!tag) return unexpected(tag.error());
  rule.prompt_tag = std::move(*tag);
  return rule;
}

// A document without a `rules` key yields an empty list, not an error; a `rules` value that is not
// an array fails under the key "rules". `path` only names the source in toml++ positions.
expected<std::vector<filter::SubscriptionRule>, ReadError> read_document(std::string_view text,
                                                                         const std::string& path) {
  toml::table doc;
  try {
    doc = toml::parse(text, path);
  } catch (const toml::parse_error& e) {
    // toml++ reports syntax errors by throwing parse_error; it is caught here and carries no key
    // path.
    return unexpected(ReadError{std::string(e.description()), e.source().begin, {}});
  }
  std::vector<filter::SubscriptionRule> rules;
  const toml::node* node = doc.get("rules");
  if (node == nullptr) return rules;
  auto arr = node->as_array();
  if (!arr) return unexpected(invalid_type(*node, "a sequence", "rules"));
  for (std::size_t i = 0; i < arr->size(); ++i) {
    auto rule = read_rule(*arr->get(i), i);
    if (!rule) return unexpected(rule.error());
    rules.push_back(std::move(*rule));
  }
  return rules;
}

// The checks made on each rule once the whole file has been read, in file order.
expected<void, ConfigError> check_rule(filter::SubscriptionRule& rule,
                                       std::unordered_set<std::string>& names) {
  // Whitespace is trimmed only for this test: " a " is accepted and kept untrimmed, and names are
  // compared byte for byte below, so "a" and " a" are two distinct rules.
  if (base::trim_unicode_whitespace(rule.name).empty()) {
    return unexpected(ConfigError::config_file("rule name must not be empty"));
  }
  // The first rule with a name claims it, and any later one with the same bytes fails, e.g. a
  // second "alerts" gives "duplicate rule name: alerts".
  if (!names.insert(rule.name).second) {
    return unexpected(ConfigError::config_file("duplicate rule name: " + rule.name));
  }
  if (rule.filter) {
    // The byte limit is checked before compiling, so an over-long expression never reaches the
    // compiler.
    if (rule.filter->size() > kMaxFilterBytes) {
      return unexpected(ConfigError::config_file(
          "rule '" + rule.name + "': filter too long (" + std::to_string(rule.filter->size()) +
          " bytes, max " + std::to_string(kMaxFilterBytes) + ")"));
    }
    auto invalid = [&](const filter::ParseError& e) {
      return unexpected(ConfigError::config_file("rule '" + rule.name +
                                                 "': invalid filter expression: " + e.to_string()));
    };
    auto compiled = filter::compile(*rule.filter);
    if (!compiled) return invalid(compiled.error());
    // A misspelt name or a wrong argument count would fail every evaluation and so drop every
    // event the rule sees: refuse it here instead.
    if (auto names = filter::check_names(**compiled, filter::rule_vocabulary()); !names) {
      return invalid(names.error());
    }
    // The compiled form stays on the rule, so events are evaluated without parsing the text again.
    rule.compiled_filter = std::move(*compiled);
  }
  // "all" is the only keyword accepted; e.g. channels = "every" fails, with the text quoted by
  // debug_quoted.
  if (const auto* k = std::get_if<filter::ChannelScope::Keyword>(&rule.channels.value)) {
    if (k->text != "all") {
      return unexpected(ConfigError::config_file("rule '" + rule.name +
                                                 "': channels must be \"all\" or a list, got " +
                                                 base::debug_quoted(k->text)));
    }
  }
  // Each rule that passes gets its own counter starting at zero; being a shared_ptr, copies of
  // that rule share it.
  rule.consecutive_timeouts = std::make_shared<std::atomic<std::uint32_t>>(0);
  return {};
}

}  // namespace

// The count cap comes before any per-rule check, so 101 otherwise valid rules still fail.
expected<std::vector<filter::SubscriptionRule>, ConfigError> rules_from_toml(
    std::string_view text, const std::filesystem::path& path) {
  auto read = read_document(text, path.string());
  if (!read) return unexpected(ConfigError::config_file(render(read.error())));
  auto rules = std::move(*read);
  if (rules.size() > kMaxRules) {
    return unexpected(ConfigError::config_file("too many rules (" + std::to_string(rules.size()) +
                                               ", max " + std::to_string(kMaxRules) + ")"));
  }
  if (rules.empty()) {
    LOG_WARN(kLogTarget,
             "config file contains zero rules — agent will receive no events in Config mode",
             {"path", path.string()});
  }
  // One set for the whole file, so a duplicate is found however far apart the two rules stand.
  std::unordered_set<std::string> names;
  for (auto& rule : rules) {
    // The first failing rule ends the load and the partly checked vector is dropped, so callers
    // get either every rule checked or none.
    if (auto ok = check_rule(rule, names); !ok) return unexpected(std::move(ok).error());
  }
  return rules;
}

// Errors from read_text_file pass through unchanged; only a successful read reaches the TOML
// stage.
expected<std::vector<filter::SubscriptionRule>, ConfigError> load_rules(
    const std::filesystem::path& path) {
  auto text = read_text_file(path, "rules file");
  if (!text) return unexpected(std::move(text).error());
  return rules_from_toml(*text, path);
}

}  // namespace tavrel::config
