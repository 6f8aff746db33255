// NIP-01 subscription filters: which stored or live events a REQ, a search or a count asks for.
//
// A filter is a plain value. Every member is optional and absent unless set; a member set to an
// empty list is written as an empty list (relays read that as "matches nothing"), so callers
// leave a member unset rather than empty when they mean "any". Lists keep the order they were
// given in and are written as given.
//
// The JSON form is a free-form object, so its members come out in sorted key order ("#d", "#h",
// "#p", "authors", "ids", "kinds", "limit", "since", "until"); texts are written compactly. Ids
// and authors are written as lower-case hex. Pure; never throws on input.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/expected.hpp"
#include "nostr/event.hpp"
#include "nostr/keys.hpp"

namespace tavrel::nostr {

class Filter {
 public:
  std::optional<std::vector<EventId>> ids;
  std::optional<std::vector<PublicKey>> authors;
  std::optional<std::vector<std::uint16_t>> kinds;
  std::optional<std::uint64_t> since;  // seconds since the Unix epoch
  std::optional<std::uint64_t> until;
  std::optional<std::uint64_t> limit;

  // A tag filter "#<letter>": events with a tag of that one-letter name whose value is one of
  // `values`. The letter must be ASCII a-z or A-Z; anything else is a programming error and
  // throws std::invalid_argument. Setting a letter again replaces its values.
  Filter& tag(char letter, std::vector<std::string> values);
  // The values of one tag filter, or nullptr when it is not set.
  const std::vector<std::string>* tag_values(char letter) const;
  const std::map<char, std::vector<std::string>>& tags() const { return tags_; }

  // Builder helpers for the common members.
  Filter& with_kinds(std::vector<std::uint16_t> values);
  Filter& with_authors(std::vector<PublicKey> values);
  Filter& with_ids(std::vector<EventId> values);
  Filter& with_since(std::uint64_t seconds);
  Filter& with_until(std::uint64_t seconds);
  Filter& with_limit(std::uint64_t count);

  // The JSON object (keys sorted) and its compact text. Writing the text fails, with the JSON
  // writer's message, when a tag value is not valid UTF-8.
  nlohmann::json to_json_value() const;
  expected<std::string, EventError> as_json() const;

  friend bool operator==(const Filter&, const Filter&) = default;

 private:
  std::map<char, std::vector<std::string>> tags_;
};

// A list of filters as one JSON array, in list order, written compactly (the body of a relay
// search or count); fails like `Filter::as_json`.
expected<std::string, EventError> filters_as_json(const std::vector<Filter>& filters);

}  // namespace tavrel::nostr
