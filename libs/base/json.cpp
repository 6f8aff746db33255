#include "base/json.hpp"

#include <algorithm>
#include <string>
#include <type_traits>
#include <unordered_set>
#include <utility>
#include <vector>

namespace tavrel::base {
namespace {

constexpr std::string_view kUtf8ByteOrderMark = "\xEF\xBB\xBF";

// "[json.exception.parse_error.101] parse error at ..." without the bracketed exception name.
std::string_view without_exception_name(std::string_view message) {
  if (message.starts_with("[json.exception.")) {
    if (const auto end = message.find("] "); end != std::string_view::npos) {
      message.remove_prefix(end + 2);
    }
  }
  return message;
}

// The parser's "line L, column C" of the byte at `offset` (both counted from 1).
std::string place_of(std::string_view text, std::size_t offset) {
  const std::string_view before = text.substr(0, offset);
  const auto lines = static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
  const std::size_t line_start = lines == 0 ? 0 : before.rfind('\n') + 1;
  return "line " + std::to_string(lines + 1) + ", column " +
         std::to_string(offset - line_start + 1);
}

// Builds the value from the parser's events, with an explicit stack of open arrays and objects
// instead of recursion. It stops the parse (by returning false) at a repeated member name or at
// one level too many, and tells a fault after the complete value (trailing data) from one inside
// it.
template <class Json>
class StrictBuilder {
 public:
  using number_integer_t = typename Json::number_integer_t;
  using number_unsigned_t = typename Json::number_unsigned_t;
  using number_float_t = typename Json::number_float_t;
  using string_t = typename Json::string_t;
  using binary_t = typename Json::binary_t;

  bool null() { return put(Json(nullptr)); }
  bool boolean(bool value) { return put(Json(value)); }
  bool number_integer(number_integer_t value) { return put(Json(value)); }
  bool number_unsigned(number_unsigned_t value) { return put(Json(value)); }
  bool number_float(number_float_t value, const string_t& /*text*/) { return put(Json(value)); }
  bool string(string_t& value) { return put(Json(std::move(value))); }
  bool binary(binary_t& value) { return put(Json::binary(std::move(value))); }

  bool start_object(std::size_t /*elements*/) { return open(Json::object()); }
  bool start_array(std::size_t /*elements*/) { return open(Json::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(string_t& name) {
    if (is_member(name)) {
      error_ =
          JsonError{JsonError::Kind::kDuplicateMember, "duplicate member `" + name + "`", name};
      return false;
    }
    if constexpr (kNeedsNameSets) names_.back().insert(name);
    key_ = std::move(name);
    return true;
  }

  bool parse_error(std::size_t /*position*/, const std::string& /*last_token*/,
                   const nlohmann::json::exception& e) {
    const auto kind = complete_ ? JsonError::Kind::kTrailingData : JsonError::Kind::kSyntax;
    error_ = JsonError{kind, without_input_excerpt(without_exception_name(e.what())), {}};
    return false;
  }

  // After a parse that returned false: why it stopped.
  JsonError take_error() { return std::move(error_); }
  Json take_value() { return std::move(root_); }

 private:
  // ordered_json keeps members in a vector, where a lookup by name walks every member; a set of
  // names per open object keeps the repeated-name check linear in the object's size.
  static constexpr bool kNeedsNameSets = std::is_same_v<Json, nlohmann::ordered_json>;

  bool is_member(const string_t& name) const {
    if constexpr (kNeedsNameSets) {
      return names_.back().contains(name);
    } else {
      const auto& object = open_.back()->template get_ref<const typename Json::object_t&>();
      return object.find(name) != object.end();
    }
  }

  // Places a value in the innermost open container (or at the top) and returns where it lives.
  // Only the newest member of a container can be open, so adding one never moves an open one.
  Json* place(Json&& value) {
    if (open_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    Json& parent = *open_.back();
    if (parent.is_array()) {
      auto& elements = parent.template get_ref<typename Json::array_t&>();
      elements.push_back(std::move(value));
      return &elements.back();
    }
    auto& members = parent.template get_ref<typename Json::object_t&>();
    return &members.emplace(std::move(key_), std::move(value)).first->second;
  }

  bool put(Json&& value) {
    const bool top = open_.empty();
    place(std::move(value));
    if (top) complete_ = true;
    return true;
  }

  bool open(Json&& container) {
    if (open_.size() >= kMaxJsonNesting) {
      error_ = JsonError{JsonError::Kind::kTooDeep,
                         "JSON nested deeper than " + std::to_string(kMaxJsonNesting) + " levels",
                         {}};
      return false;
    }
    const bool is_object = container.is_object();
    open_.push_back(place(std::move(container)));
    if constexpr (kNeedsNameSets) {
      if (is_object) names_.emplace_back();
    }
    return true;
  }

  bool close() {
    if constexpr (kNeedsNameSets) {
      if (open_.back()->is_object()) names_.pop_back();
    }
    open_.pop_back();
    if (open_.empty()) complete_ = true;
    return true;
  }

  Json root_;
  std::vector<Json*> open_;
  std::vector<std::unordered_set<string_t>> names_;  // per open object, when kNeedsNameSets
  string_t key_;
  bool complete_ = false;  // the top-level value has been read whole
  JsonError error_;
};

template <class Json>
expected<Json, JsonError> parse_strict(std::string_view text) {
  if (text.starts_with(kUtf8ByteOrderMark)) {
    return unexpected(JsonError{JsonError::Kind::kSyntax,
                                "parse error at line 1, column 1: byte order mark before the "
                                "JSON value",
                                {}});
  }
  StrictBuilder<Json> builder;
  if (!Json::sax_parse(text.begin(), text.end(), &builder)) {
    return unexpected(builder.take_error());
  }
  // The parser takes a NUL byte for the end of the input wherever a token may start, and refuses
  // one inside a string or a literal: in a text that parsed, a NUL can only follow the value.
  if (const auto nul = text.find('\0'); nul != std::string_view::npos) {
    return unexpected(JsonError{JsonError::Kind::kTrailingData,
                                "parse error at " + place_of(text, nul) +
                                    ": syntax error while parsing value - unexpected NUL byte; "
                                    "expected end of input",
                                {}});
  }
  return builder.take_value();
}

}  // namespace

std::string without_input_excerpt(std::string_view parser_message) {
  static constexpr std::string_view kExcerptStart = "; last read: '";
  // Every token name the parser may put after "; expected ".
  static constexpr std::string_view kTokenNames[] = {
      "'[', '{', or a literal", "true literal", "false literal", "null literal",
      "string literal",         "number literal", "'['",         "'{'",
      "']'",                    "'}'",          "':'",           "','",
      "end of input",           "<parse error>", "unknown token", "<uninitialized>"};
  const std::size_t start = parser_message.find(kExcerptStart);
  if (start == std::string_view::npos) return std::string(parser_message);
  std::string out(parser_message.substr(0, start));
  const std::string_view rest = parser_message.substr(start + kExcerptStart.size());
  for (std::string_view name : kTokenNames) {
    std::string ending = "; expected ";
    ending += name;
    if (rest.size() > ending.size() && rest.ends_with(ending)) {
      out += ending;
      break;
    }
  }
  return out;
}


expected<nlohmann::json, JsonError> parse_json_strict(std::string_view text) {
  return parse_strict<nlohmann::json>(text);
}

expected<nlohmann::ordered_json, JsonError> parse_ordered_json_strict(std::string_view text) {
  return parse_strict<nlohmann::ordered_json>(text);
}

std::string dump_compact(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string dump_compact(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace tavrel::base
