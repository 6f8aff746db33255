// The subscription rule records: what one rule of the rules file selects (channels, event kinds,
// mentions, a filter expression) and the tag it gives the events it admits.
//
// Plain values that own their texts and lists. The two run-time fields are shared handles: the
// compiled filter tree, immutable once set, and the counter of consecutive filter time-outs,
// which every copy of a rule shares and which is only ever updated atomically.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "filter/expression.hpp"

namespace tavrel::filter {

// Longest filter expression a rule may carry, in bytes.
inline constexpr std::size_t kMaxFilterBytes = 4096;

// The channels a rule covers: the keyword "all" or a list of channel ids. The rules-file reader
// stores list entries that read as UUIDs in hyphenated lower-case form, the form channel ids
// travel in, and keeps other entries as written (they cover nothing).
struct ChannelScope {
  struct Keyword {
    std::string text;
    friend bool operator==(const Keyword&, const Keyword&) = default;
  };
  struct List {
    std::vector<std::string> entries;
    friend bool operator==(const List&, const List&) = default;
  };

  std::variant<Keyword, List> value;

  static ChannelScope keyword(std::string text) { return {Keyword{std::move(text)}}; }
  static ChannelScope list(std::vector<std::string> entries) { return {List{std::move(entries)}}; }

  // Whether the scope covers the channel whose id is given in hyphenated lower-case form: the
  // keyword exactly "all", or a list entry equal to the id byte for byte.
  bool matches(std::string_view channel_id) const {
    if (const auto* k = std::get_if<Keyword>(&value)) return k->text == "all";
    for (const auto& entry : std::get<List>(value).entries) {
      if (entry == channel_id) return true;
    }
    return false;
  }

  friend bool operator==(const ChannelScope&, const ChannelScope&) = default;
};

struct SubscriptionRule {
  std::string name;
  ChannelScope channels;
  std::vector<std::uint32_t> kinds;  // empty: every kind
  bool require_mention = false;
  std::optional<std::string> filter;
  std::optional<std::string> prompt_tag;
  // Set from `filter` when the rules load; null when the rule has no filter.
  std::shared_ptr<const Expression> compiled_filter;
  std::shared_ptr<std::atomic<std::uint32_t>> consecutive_timeouts =
      std::make_shared<std::atomic<std::uint32_t>>(0);
};

}  // namespace tavrel::filter
