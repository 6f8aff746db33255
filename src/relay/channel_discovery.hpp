// Channel discovery: which channels the agent belongs to, with their names and channel types,
// asked of the relay's HTTP interface at start-up.
//
// Two searches, one after the other on the calling task: the channel member lists (kind 39002)
// that name the agent, then the metadata (kind 39000) of the channels they name. Archived
// channels are left out; a channel without metadata is kept as name "unknown", type "unknown".
// The result is complete or an error, never partial.
//
// Tags are read from the events' JSON exactly as the relay returned them: a tag is an array
// whose first element is its name (other elements are skipped); its value is its second element
// when that is a string. All comparisons are exact and case-sensitive.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/expected.hpp"
#include "base/uuid.hpp"
#include "relay/relay_error.hpp"
#include "relay/rest_client.hpp"
#include "runtime/poll.hpp"

namespace tavrel::relay {

inline constexpr std::uint16_t kChannelMetadataKind = 39000;
inline constexpr std::uint16_t kChannelMembersKind = 39002;

struct ChannelInfo {
  std::string name;
  std::string channel_type;  // "dm", "private", "stream", or "unknown" without metadata

  friend bool operator==(const ChannelInfo&, const ChannelInfo&) = default;
};

using DiscoveredChannels = std::map<base::Uuid, ChannelInfo>;

// The channel type of one metadata event's tags: "dm" when a "hidden" tag occurs or the last
// "t" value is "dm"; else "private" when a "private" tag occurs or the last "t" value is
// "private"; else "stream". A "t" tag without a value clears the noted value. A `tags` value
// that is not an array counts as no tags.
std::string channel_type_from_tags(const nlohmann::json& tags);

// Builds the result from the member channels (in the order found, repeats allowed) and the
// relay's answer to the metadata search (anything but an array counts as no metadata).
DiscoveredChannels merge_discovered_channels(const std::vector<base::Uuid>& members,
                                             const nlohmann::json& metadata_answer);

// Runs both searches with `rest` for its agent. Fails with the search's error, or with
// "expected JSON array from /query (members)" when the member answer is not an array.
runtime::awaitable<expected<DiscoveredChannels, RelayError>> discover_channels(RestClient rest);

}  // namespace tavrel::relay
