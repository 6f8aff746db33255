/*
 * Builds NIP-01 subscription filters and writes them as JSON. The chaining setters fill the
 * optional members and return the same filter, and tag filters are kept in a map keyed by their
 * letter. `to_json_value` writes only the members that are set, with ids and authors as hex.
 * `as_json` and `filters_as_json` then pass that value through `dump_strict`, which turns the JSON
 * writer's failure on invalid UTF-8 into an `EventError` rather than an exception.
 */
#include "nostr/filter.hpp"

#include <stdexcept>

#include "base/json.hpp"

namespace tavrel::nostr {

Filter& Filter::tag(char letter, std::vector<std::string> values) {
  // A plain ASCII range test that does not depend on the locale, so '1', '#' or 'é' bytes throw,
  // while 'p' or 'E' pass.
  const bool ascii_letter = (letter >= 'a' && letter <= 'z') || (letter >= 'A' && letter <= 'Z');
  if (!ascii_letter) throw std::invalid_argument("a tag filter needs a one-letter tag name");
  // Assigning through the map replaces any earlier values for the same letter instead of adding to
  // them.
  tags_[letter] = std::move(values);
  return *this;
}

const std::vector<std::string>* Filter::tag_values(char letter) const {
  auto it = tags_.find(letter);
  return it == tags_.end() ? nullptr : &it->second;
}

Filter& Filter::with_kinds(std::vector<std::uint16_t> values) {
  kinds = std::move(values);
  return *this;
}

Filter& Filter::with_authors(std::vector<PublicKey> values) {
  authors = std::move(values);
  return *this;
}

Filter& Filter::with_ids(std::vector<EventId> values) {
  ids = std::move(values);
  return *this;
}

Filter& Filter::with_since(std::uint64_t seconds) {
  since = seconds;
  return *this;
}

Filter& Filter::with_until(std::uint64_t seconds) {
  until = seconds;
  return *this;
}

Filter& Filter::with_limit(std::uint64_t count) {
  limit = count;
  return *this;
}

nlohmann::json Filter::to_json_value() const {
  nlohmann::json out = nlohmann::json::object();
  if (ids) {
    auto& list = out["ids"] = nlohmann::json::array();
    for (const EventId& id : *ids) list.push_back(id.to_hex());
  }
  if (authors) {
    auto& list = out["authors"] = nlohmann::json::array();
    for (const PublicKey& key : *authors) list.push_back(key.to_hex());
  }
  if (kinds) out["kinds"] = *kinds;
  // Each map entry becomes the key "#" plus its letter, so 'p' is written as "#p"; a letter set to
  // an empty list is still written, as an empty array.
  for (const auto& [letter, values] : tags_) out[std::string("#") + letter] = values;
  if (since) out["since"] = *since;
  if (until) out["until"] = *until;
  if (limit) out["limit"] = *limit;
  return out;
}

namespace {

// Compact text that refuses invalid UTF-8 instead of replacing it.
expected<std::string, EventError> dump_strict(const nlohmann::json& value) {
  try {
    // The default dump writes compact text and throws a type error on invalid UTF-8 in any string,
    // which is how a bad tag value surfaces here.
    return value.dump();
  } catch (const nlohmann::json::exception& e) {
    // The library's message is passed through `base::without_input_excerpt` before it becomes the
    // error text.
    return unexpected(EventError{base::without_input_excerpt(e.what())});
  }
}

}  // namespace

expected<std::string, EventError> Filter::as_json() const { return dump_strict(to_json_value()); }

expected<std::string, EventError> filters_as_json(const std::vector<Filter>& filters) {
  nlohmann::json list = nlohmann::json::array();
  for (const Filter& filter : filters) list.push_back(filter.to_json_value());
  return dump_strict(list);
}

}  // namespace tavrel::nostr
