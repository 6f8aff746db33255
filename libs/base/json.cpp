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
    return unexpected(JsonError{"duplicate member `" + d.name + "`"});
  } catch (const nlohmann::json::exception& e) {
    return unexpected(JsonError{e.what()});
  }
}

}  // namespace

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
