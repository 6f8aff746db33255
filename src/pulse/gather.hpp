// The gathering of the workspace pulse: which channels it may cover and the relay searches that
// fill it, ending in the "[Workspace Pulse]" text (digest.hpp).
//
// The pulse covers channels the agent knows (a snapshot of its channel-information cache) that
// the asker belongs to (the asker's member lists): "stream" channels always, "private" ones only
// when the turn's channel is a one-to-one direct-message channel between the asker and the
// agent; direct-message channels are never listed. It samples at most 25 messages of each of at
// most 30 shared channels over the last seven days, the latest repository states, the
// announcements of those repositories, and the profiles of the people it names: at most seven
// searches, each made once, never retried.
//
// `fetch_pulse_with` runs on the calling task; the sample searches and the repository-state
// search run side by side, the others one after the other around them. It has no time limit of
// its own (the caller bounds it), logs nothing and never fails: every failure that leaves
// nothing to show gives no section.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/uuid.hpp"
#include "nostr/filter.hpp"
#include "pulse/summary.hpp"
#include "queue/prompt_records.hpp"
#include "relay/query_fn.hpp"
#include "runtime/poll.hpp"

namespace tavrel::pulse {

inline constexpr std::uint64_t kWindowSeconds = 604800;  // seven days
inline constexpr std::size_t kMaxSharedChannels = 30;
inline constexpr std::uint64_t kMessagesPerChannel = 25;
inline constexpr std::size_t kFiltersPerSampleSearch = 10;
inline constexpr std::uint64_t kMaxRepoStates = 100;

// The known channels, as the channel-information cache's snapshot lists them.
using ChannelSnapshot = std::vector<std::pair<base::Uuid, queue::PromptChannelInfo>>;

// The shared channels among `snapshot` (sorted, at most 30) for the member lists in
// `membership` (the answer to the asker's member-list search).
std::vector<PulseChannel> shared_channels(const ChannelSnapshot& snapshot,
                                          const nlohmann::json& membership,
                                          const PulseRequest& request);

// The sample searches of the shared channels, ten filters per search, in channel order.
std::vector<std::vector<nostr::Filter>> sample_searches(const std::vector<PulseChannel>& shared,
                                                        std::uint64_t since);

// The section for `request` at `now` (seconds since the epoch), or none. The texts `request`
// borrows must outlive the call.
runtime::awaitable<std::optional<std::string>> fetch_pulse_with(ChannelSnapshot snapshot,
                                                                std::uint64_t now,
                                                                relay::QueryFn fetch,
                                                                PulseRequest request);

}  // namespace tavrel::pulse
