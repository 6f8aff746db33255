/*
 * Turns the setup payload's JSON text into a SetupPayload. The strict parser produces an ordered
 * document, then small readers check each value's type and store it directly into the payload
 * being built. Each record field is a FieldReader, a name plus a closure that writes through a
 * reference into a local value, so an array of readers is only usable while that value lives. The
 * object form goes through read_fields, the array form calls the same closures by position, and
 * each requirement picks its variant by its "surface" tag before that variant's fields are read.
 * Every reader stops at the first error it meets.
 */
#include "setup_mode/payload_reader.hpp"

#include <fmt/format.h>

#include <array>
#include <functional>
#include <span>
#include <utility>

#include "base/debug_text.hpp"
#include "base/json.hpp"

namespace tavrel::setup_mode {
namespace {

using Json = nlohmann::ordered_json;
using namespace requirements;
template <class T>
using Read = expected<T, std::string>;

// How a value that is not what was expected is named in an error.
std::string unexpected_value(const Json& value) {
  // Names the offending value by its JSON kind, and every kind not listed falls to "map". For
  // example, 1.5 gives "floating point `1.5`", and a string gives "string" followed by its quoted
  // form.
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return fmt::format("boolean `{}`", value.get<bool>());
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return fmt::format("integer `{}`", value.dump());
    case Json::value_t::number_float:
      return fmt::format("floating point `{}`", value.dump());
    case Json::value_t::string:
      return "string " + base::debug_quoted(value.get_ref<const std::string&>());
    case Json::value_t::array:
      return "sequence";
    default:
      return "map";
  }
}

std::string invalid_type(const Json& value, std::string_view expected_thing) {
  return fmt::format("invalid type: {}, expected {}", unexpected_value(value), expected_thing);
}

// Backticks each accepted name and separates them with commas: {"a", "b"} gives "one of `a`, `b`".
std::string one_of(std::span<const std::string_view> names) {
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += fmt::format("`{}`", names[i]);
  }
  return out;
}

std::string unknown_variant(std::string_view name, std::span<const std::string_view> names) {
  return fmt::format("unknown variant `{}`, expected {}", name, one_of(names));
}

Read<std::string> read_string(const Json& value) {
  if (!value.is_string()) return unexpected(invalid_type(value, "a string"));
  return value.get<std::string>();
}

Read<std::vector<std::string>> read_strings(const Json& value) {
  if (!value.is_array()) return unexpected(invalid_type(value, "a sequence"));
  std::vector<std::string> out;
  for (const Json& item : value) {
    auto text = read_string(item);
    if (!text) return unexpected(std::move(text.error()));
    out.push_back(std::move(*text));
  }
  return out;
}

// A status name, or an object whose single key is the name and whose value is null.
Read<AcpAvailabilityStatus> read_status(const Json& value) {
  std::string name;
  if (value.is_string()) {
    name = value.get<std::string>();
  } else if (value.is_object()) {
    if (value.size() != 1) {
      return unexpected(std::string("invalid value: map, expected map with a single key"));
    }
    const auto only = value.begin();
    name = only.key();
    // A known name with a non-null value is a type error: {"cli_missing": 1} gives "invalid type:
    // integer `1`, expected unit". An unknown name falls through to the unknown-variant error
    // below, whatever its value is.
    if (auto status = status_from_name(name); status && !only.value().is_null()) {
      return unexpected(invalid_type(only.value(), "unit"));
    }
  } else {
    return unexpected(invalid_type(value, "string or map"));
  }
  if (auto status = status_from_name(name)) return *status;
  return unexpected(unknown_variant(name, kStatusNames));
}

// One field of a record: its name and how its value is stored.
struct FieldReader {
  std::string_view name;
  std::function<Read<void>(const Json&)> read;
};

// Reads the named fields of an object in document order, ignoring other keys (and `skip`);
// then reports the first missing field in declared order.
Read<void> read_fields(const Json& object, std::span<FieldReader> fields,
                       std::string_view skip = {}) {
  // Holds one flag per declared field, indexed like `fields`. A field's reader runs as soon as its
  // key is met, so the error reported is the first bad value in document order, and missing fields
  // are only reported once every present field has read well. For example, {"requirements": 5}
  // fails with "invalid type: integer `5`, expected a sequence", not "missing field `agent_name`".
  std::vector<bool> seen(fields.size(), false);
  for (const auto& [key, value] : object.items()) {
    // The variant's tag is passed in here, so it is never matched against a field name.
    if (!skip.empty() && key == skip) continue;
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].name != key) continue;
      // The strict reader refuses repeated members before this runs; kept for values built in
      // code.
      if (seen[i]) return unexpected(fmt::format("duplicate field `{}`", key));
      seen[i] = true;
      if (auto read = fields[i].read(value); !read) return read;
    }
  }
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (!seen[i]) return unexpected(fmt::format("missing field `{}`", fields[i].name));
  }
  return {};
}

template <class T>
FieldReader text_field(std::string_view name, T& target) {
  // Captures the target by reference, so the reader must not be called once the target is gone.
  // Each array of readers is therefore built next to the value it fills and used only within that
  // scope.
  return {name, [&target](const Json& v) -> Read<void> {
            auto text = read_string(v);
            if (!text) return unexpected(std::move(text.error()));
            target = std::move(*text);
            return {};
          }};
}

FieldReader list_field(std::string_view name, std::vector<std::string>& target) {
  return {name, [&target](const Json& v) -> Read<void> {
            auto list = read_strings(v);
            if (!list) return unexpected(std::move(list.error()));
            target = std::move(*list);
            return {};
          }};
}

// `surface` is an index into kSurfaceNames, and the cases follow that order. read_requirement only
// passes an index it found in that array, so the default case stands for the last name,
// native_capability.
Read<RequirementPayload> read_variant(const Json& object, std::size_t surface) {
  constexpr std::string_view kTag = "surface";
  switch (surface) {
    case 0: {
      NormalizedField f;
      std::array fields{text_field("field", f.field)};
      if (auto r = read_fields(object, fields, kTag); !r) return unexpected(std::move(r.error()));
      return RequirementPayload{std::move(f)};
    }
    case 1: {
      EnvKey e;
      std::array fields{text_field("key", e.key)};
      if (auto r = read_fields(object, fields, kTag); !r) return unexpected(std::move(r.error()));
      return RequirementPayload{std::move(e)};
    }
    case 2: {
      CliLogin l;
      std::array fields{list_field("probe_args", l.probe_args),
                        text_field("setup_copy", l.setup_copy),
                        FieldReader{"availability", [&l](const Json& v) -> Read<void> {
                                      auto status = read_status(v);
                                      if (!status) return unexpected(std::move(status.error()));
                                      l.availability = *status;
                                      return {};
                                    }}};
      if (auto r = read_fields(object, fields, kTag); !r) return unexpected(std::move(r.error()));
      return RequirementPayload{std::move(l)};
    }
    case 3: {
      CliConfigInvalid c;
      std::array fields{list_field("probe_args", c.probe_args),
                        text_field("setup_copy", c.setup_copy),
                        text_field("diagnostic", c.diagnostic)};
      if (auto r = read_fields(object, fields, kTag); !r) return unexpected(std::move(r.error()));
      return RequirementPayload{std::move(c)};
    }
    // The git_bash variant has no fields, so its other keys are ignored and nothing can be
    // missing.
    case 4:
      return RequirementPayload{GitBash{}};
    default: {
      NativeCapability n;
      std::array fields{text_field("capability", n.capability), text_field("status", n.status),
                        text_field("reason_code", n.reason_code),
                        text_field("audience", n.audience)};
      if (auto r = read_fields(object, fields, kTag); !r) return unexpected(std::move(r.error()));
      return RequirementPayload{std::move(n)};
    }
  }
}

// One object whose "surface" (anywhere among its keys) names the variant.
Read<RequirementPayload> read_requirement(const Json& value) {
  if (!value.is_object()) {
    return unexpected(invalid_type(value, "internally tagged enum RequirementPayload"));
  }
  // Finds the tag wherever it sits among the keys. The variant's own fields are then read from the
  // same object.
  const auto tag = value.find("surface");
  if (tag == value.end()) return unexpected(std::string("missing field `surface`"));
  // A tag that is not a string is a type error: {"surface": 3} gives "invalid type: integer `3`,
  // expected variant identifier".
  if (!tag->is_string()) return unexpected(invalid_type(*tag, "variant identifier"));
  const std::string& name = tag->get_ref<const std::string&>();
  for (std::size_t i = 0; i < std::size(kSurfaceNames); ++i) {
    if (kSurfaceNames[i] == name) return read_variant(value, i);
  }
  return unexpected(unknown_variant(name, kSurfaceNames));
}

Read<std::vector<RequirementPayload>> read_requirements(const Json& value) {
  if (!value.is_array()) return unexpected(invalid_type(value, "a sequence"));
  std::vector<RequirementPayload> out;
  for (const Json& item : value) {
    auto requirement = read_requirement(item);
    if (!requirement) return unexpected(std::move(requirement.error()));
    out.push_back(std::move(*requirement));
  }
  return out;
}

// Lists the readers in declared order, which is also the positional order of the array form.
std::array<FieldReader, 3> payload_fields(SetupPayload& payload) {
  return {text_field("agent_name", payload.agent_name),
          text_field("agent_pubkey", payload.agent_pubkey),
          FieldReader{"requirements", [&payload](const Json& v) -> Read<void> {
                        auto list = read_requirements(v);
                        if (!list) return unexpected(std::move(list.error()));
                        payload.requirements = std::move(*list);
                        return {};
                      }}};
}

}  // namespace

expected<SetupPayload, std::string> read_setup_payload(std::string_view text) {
  // A repeated member gets the same "duplicate field" wording read_fields uses. Any other parse
  // failure passes the parser's message through unchanged.
  auto parsed = base::parse_ordered_json_strict(text);
  if (!parsed) {
    if (parsed.error().duplicate_member) {
      return unexpected(fmt::format("duplicate field `{}`", *parsed.error().duplicate_member));
    }
    return unexpected(std::move(parsed.error().message));
  }
  const Json& document = *parsed;
  SetupPayload payload;
  auto fields = payload_fields(payload);
  if (document.is_object()) {
    if (auto read = read_fields(document, fields); !read)
      return unexpected(std::move(read.error()));
    return payload;
  }
  // The array form must hold exactly three values. ["a", "k", []] reads as agent "a" with no
  // requirements, while a two-element array gives "invalid length 2, expected struct SetupPayload
  // with 3 elements".
  if (document.is_array()) {
    if (document.size() != fields.size()) {
      return unexpected(fmt::format(
          "invalid length {}, expected struct SetupPayload with 3 elements", document.size()));
    }
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (auto read = fields[i].read(document[i]); !read)
        return unexpected(std::move(read.error()));
    }
    return payload;
  }
  return unexpected(invalid_type(document, "struct SetupPayload"));
}

}  // namespace tavrel::setup_mode
