// The workspace pulse's reading of raw relay answers: the asker's member lists, message events of
// the channels the asker shares with the agent, repository state events and repository
// announcements become a `PulseSummary` (which channels were active and what was said there
// last, which repositories were pushed lately). The member lists also tell whether the turn's
// channel is a one-to-one direct-message channel between the asker and the agent, the only place
// where the pulse may cover private channels.
//
// Answers are JSON arrays of events in their NIP-01 form. A number is read only when it is a
// non-negative integer; a kind must match exactly. "The first tag named X" is the first tag that
// is a non-empty array whose first element is the text X; its value is its second element when
// that is a text. Key texts from events are ASCII-lower-cased before use.
//
// Pure functions over values: nothing here logs, blocks or fails; what cannot be read is skipped.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/uuid.hpp"
#include "core/date_time_display.hpp"

namespace tavrel::pulse {

inline constexpr std::uint16_t kRepoAnnouncementKind = 30617;
inline constexpr std::uint16_t kRepoStateKind = 30618;

// Newest messages shown per channel, active channels and repository lines kept.
inline constexpr std::size_t kSamplesPerChannel = 3;
inline constexpr std::size_t kMaxActiveChannels = 8;
inline constexpr std::size_t kMaxRepoLines = 5;

// Who is asking. Borrows its texts and settings for the length of one pulse.
struct PulseRequest {
  std::string_view asker;  // 64 lower-case hex digits
  std::string_view agent;  // 64 lower-case hex digits
  base::Uuid channel;      // the batch's channel
  const core::DateTimeDisplay* display = nullptr;
  // The batch channel's known type is exactly "dm".
  bool in_dm = false;
};

// A channel that the asker and the agent share. Ordered by name, then by UUID bytes.
struct PulseChannel {
  std::string name;
  base::Uuid id;

  friend auto operator<=>(const PulseChannel&, const PulseChannel&) = default;
  friend bool operator==(const PulseChannel&, const PulseChannel&) = default;
};

struct PulseMessage {
  std::string author;  // lower-cased "pubkey"
  std::string content;
  base::Uuid channel;  // from the first "h" tag
  std::uint64_t created_at = 0;

  friend bool operator==(const PulseMessage&, const PulseMessage&) = default;
};

struct ChannelActivity {
  std::string name;
  base::Uuid id;
  std::vector<PulseMessage> samples;  // the channel's newest messages, oldest first
  std::size_t count = 0;              // messages read for the channel
  std::uint64_t last_at = 0;          // `created_at` of the newest one
};

// The latest state of one repository.
struct RepoState {
  std::string repo;                   // the "d" value
  std::optional<std::string> pusher;  // lower-cased first "p" value
  std::optional<std::string> branch;
  std::optional<std::string> commit;
  std::uint64_t pushed_at = 0;

  friend bool operator==(const RepoState&, const RepoState&) = default;
};

// What a repository announcement says.
struct RepoInfo {
  std::string name;
  std::optional<base::Uuid> channel;

  friend bool operator==(const RepoInfo&, const RepoInfo&) = default;
};

struct RepoActivity {
  std::string name;
  RepoState state;
  std::optional<std::string> channel;  // the channel's name
};

struct PulseSummary {
  std::vector<ChannelActivity> channels;  // most recently active first
  std::vector<RepoActivity> repos;        // most recently pushed first

  bool empty() const { return channels.empty() && repos.empty(); }
  // Sample authors (channel by channel), then pushers, each at its first occurrence.
  std::vector<std::string> authors() const;
};

// One message event of a sample (kind 9 or 40002 with a UUID in its first "h" tag, a text
// "pubkey" and "content", a "created_at"), or nothing.
std::optional<PulseMessage> read_message(const nlohmann::json& event);
// Every readable message of an answer, in order; nothing when the answer is not an array.
std::vector<PulseMessage> read_messages(const nlohmann::json& answer);

// The channels whose member lists are in the answer: the UUID of each element's first "d" tag.
std::set<base::Uuid> member_channels(const nlohmann::json& answer);

// Whether the request's channel is a direct-message channel of exactly the asker and the agent,
// judged by the one member list of that channel in the answer. Any doubt gives false.
bool is_one_to_one_dm(const nlohmann::json& answer, const PulseRequest& request);

// The latest state per repository, newest push first (equal times by identifier).
std::vector<RepoState> parse_repo_states(const nlohmann::json& answer);
// Repository identifier -> announcement; a later announcement replaces an earlier one.
std::map<std::string, RepoInfo> parse_repo_infos(const nlohmann::json& answer);

// The repository lines: states (as `parse_repo_states` sorts them) whose announcement names one
// of the shared channels; at most five.
std::vector<RepoActivity> repo_activity(const std::vector<RepoState>& states,
                                        const std::map<std::string, RepoInfo>& infos,
                                        const std::vector<PulseChannel>& shared);

// The active channels among `shared` (in their sorted order): newest activity first, at most
// eight. Messages of other channels are dropped.
std::vector<ChannelActivity> summarize_channels(std::vector<PulseMessage> messages,
                                                const std::vector<PulseChannel>& shared);

}  // namespace tavrel::pulse
