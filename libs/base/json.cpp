#include "base/json.hpp"

#include <set>
#include <vector>

namespace tavrel::base {
namespace {

struct DuplicateMember {
  std::string name;
};

// Parses with a callback that keeps one set of member names per open object and throws on a
// name seen twice in the same object. nlohmann's own parse refuses trailing text.
template <class Json>
expected<Json, JsonError> parse_strict(std::string_view text) {
  std::vector<std::set<std::string>> open_objects;
  auto callback = [&open_objects](int /*depth*/, typename Json::parse_event_t event,
                                  Json& parsed) -> bool {
    using E = typename Json::parse_event_t;
    switch (event) {
      case E::object_start:
        open_objects.emplace_back();
        break;
      case E::object_end:
        if (!open_objects.empty()) open_objects.pop_back();
        break;
      case E::key: {
        const auto& name = parsed.template get_ref<const std::string&>();
        if (open_objects.empty() || !open_objects.back().insert(name).second) {
          throw DuplicateMember{name};
        }
        break;
      }
      default:
        break;
    }
    return true;
  };
  try {
    return Json::parse(text.begin(), text.end(), callback);
  } catch (const DuplicateMember& d) {
    return unexpected(JsonError{"duplicate member `" + d.name + "`", d.name});
  } catch (const nlohmann::json::exception& e) {
    return unexpected(JsonError{without_input_excerpt(e.what()), std::nullopt});
  }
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
