/*
 * Finds the agent's channels with two relay searches and merges the answers into one map.
 * discover_channels first asks for member-list events tagged with the agent's key and collects
 * every parseable "d" value. Only when that yields at least one channel does it ask for the
 * metadata events of those channels, naming each id once. merge_discovered_channels then keys the
 * result by member channel, takes name and type from the metadata and drops channels marked
 * archived. The small tag helpers read the raw JSON without throwing on malformed tags.
 */
#include "relay/channel_discovery.hpp"

#include <fmt/format.h>

#include <optional>
#include <set>

#include "base/log.hpp"
#include "nostr/filter.hpp"

namespace tavrel::relay {
namespace {

// The name of a usable tag, or nullptr for anything that is not an array with a string first.
const std::string* tag_name(const nlohmann::json& tag) {
  if (!tag.is_array() || tag.empty() || !tag[0].is_string()) return nullptr;
  return tag[0].get_ptr<const std::string*>();
}

// The tag's value: its second element when that is a string.
std::optional<std::string> tag_value(const nlohmann::json& tag) {
  // Only reached after tag_name accepted the tag, so the tag is a non-empty array here and size()
  // counts its elements.
  if (tag.size() < 2 || !tag[1].is_string()) return std::nullopt;
  return tag[1].get<std::string>();
}

// The "tags" array of an event object, or nullptr.
const nlohmann::json* tags_of(const nlohmann::json& event) {
  if (!event.is_object()) return nullptr;
  auto it = event.find("tags");
  if (it == event.end() || !it->is_array()) return nullptr;
  return &*it;
}

}  // namespace

std::string channel_type_from_tags(const nlohmann::json& tags) {
  bool hidden = false;
  bool is_private = false;
  std::optional<std::string> type_value;
  if (tags.is_array()) {
    for (const nlohmann::json& tag : tags) {
      const std::string* name = tag_name(tag);
      if (name == nullptr) continue;
      if (*name == "hidden") {
        hidden = true;
      } else if (*name == "private") {
        is_private = true;
      } else if (*name == "t") {
        type_value = tag_value(tag);
      }
    }
  }
  // The "dm" test comes first, so it outranks "private": tags [["private"], ["t","dm"]] give "dm",
  // while [["private"], ["t","stream"]] give "private".
  if (hidden || type_value == "dm") return "dm";
  if (is_private || type_value == "private") return "private";
  return "stream";
}

DiscoveredChannels merge_discovered_channels(const std::vector<base::Uuid>& members,
                                             const nlohmann::json& metadata_answer) {
  std::set<base::Uuid> archived;
  std::map<base::Uuid, ChannelInfo> records;
  if (metadata_answer.is_array()) {
    for (const nlohmann::json& event : metadata_answer) {
      const nlohmann::json* tags = tags_of(event);
      if (tags == nullptr) continue;
      std::optional<std::string> d;
      std::optional<std::string> name;
      bool is_archived = false;
      for (const nlohmann::json& tag : *tags) {
        const std::string* tag_name_text = tag_name(tag);
        if (tag_name_text == nullptr) continue;
        if (*tag_name_text == "d") {
          d = tag_value(tag);
        } else if (*tag_name_text == "name") {
          name = tag_value(tag);
        } else if (*tag_name_text == "archived") {
          // Each "archived" tag overwrites the flag, so only the last one in an event counts, and
          // any value but "true" clears it.
          is_archived = tag_value(tag) == "true";
        }
      }
      // An event without a usable "d" value, or whose value is not a UUID, adds nothing.
      if (!d) continue;
      auto channel = base::Uuid::parse(*d);
      if (!channel) continue;
      if (is_archived) {
        archived.insert(*channel);
      } else {
        // When several metadata events describe one channel, the last non-archived one wins.
        records[*channel] = ChannelInfo{name.value_or("unknown"), channel_type_from_tags(*tags)};
      }
    }
  }

  DiscoveredChannels result;
  for (const base::Uuid& channel : members) {
    // An archived mark from any event drops the channel even when another event gave it a record.
    // Metadata for channels outside members is never copied.
    if (archived.contains(channel)) continue;
    auto it = records.find(channel);
    // Repeated members collapse into one map entry.
    result[channel] = it != records.end() ? it->second : ChannelInfo{"unknown", "unknown"};
  }
  return result;
}

runtime::awaitable<expected<DiscoveredChannels, RelayError>> discover_channels(RestClient rest) {
  nostr::Filter members_filter;
  members_filter.kinds = std::vector<std::uint16_t>{kChannelMembersKind};
  members_filter.tag('p', {rest.public_key().to_hex()});
  std::vector<nostr::Filter> member_query{members_filter};
  auto members_search = rest.query(std::move(member_query));
  auto members_answer = co_await std::move(members_search);
  if (!members_answer) co_return unexpected(std::move(members_answer.error()));
  if (!members_answer->is_array()) {
    co_return unexpected(RelayError::http("expected JSON array from /query (members)"));
  }

  std::vector<base::Uuid> members;
  // Every "d" tag of every member event counts, so one event can name several channels and a
  // channel may appear more than once.
  for (const nlohmann::json& event : *members_answer) {
    const nlohmann::json* tags = tags_of(event);
    if (tags == nullptr) continue;
    for (const nlohmann::json& tag : *tags) {
      const std::string* name = tag_name(tag);
      if (name == nullptr || *name != "d") continue;
      auto value = tag_value(tag);
      if (!value) continue;
      if (auto channel = base::Uuid::parse(*value)) members.push_back(*channel);
    }
  }
  // With no member channels, the metadata search is not made at all.
  if (members.empty()) {
    LOG_DEBUG(kRelayLogTarget, "discovered 0 channel(s)");
    co_return DiscoveredChannels{};
  }

  std::vector<std::string> channel_ids;
  // The set removes repeats from the query ids while keeping the order in which the channels were
  // found.
  std::set<base::Uuid> seen;
  for (const base::Uuid& channel : members) {
    if (seen.insert(channel).second) channel_ids.push_back(channel.to_string());
  }
  nostr::Filter metadata_filter;
  metadata_filter.kinds = std::vector<std::uint16_t>{kChannelMetadataKind};
  metadata_filter.tag('d', std::move(channel_ids));
  std::vector<nostr::Filter> metadata_query{metadata_filter};
  auto metadata_search = rest.query(std::move(metadata_query));
  auto metadata_answer = co_await std::move(metadata_search);
  // The metadata answer is not checked for being an array. merge_discovered_channels treats any
  // other JSON as no metadata, so every channel then gets name and type "unknown".
  if (!metadata_answer) co_return unexpected(std::move(metadata_answer.error()));

  DiscoveredChannels result = merge_discovered_channels(members, *metadata_answer);
  LOG_DEBUG(kRelayLogTarget, fmt::format("discovered {} channel(s)", result.size()));
  co_return result;
}

}  // namespace tavrel::relay
