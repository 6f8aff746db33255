/*
 * Turns raw relay answers into the pulse's pieces. read_messages and summarize_channels group
 * message events by the UUID in their first "h" tag and keep each shared channel's newest samples.
 * parse_repo_states and parse_repo_infos reduce state events and announcements to one entry per
 * "d" identifier, and repo_activity joins the two, keeping only repositories whose announcement
 * names a shared channel. member_channels and is_one_to_one_dm read the asker's member lists.
 * Every reader goes through the same file-local tag helpers, and no function keeps anything
 * between calls.
 */
#include "pulse/summary.hpp"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "base/ascii.hpp"
#include "base/json_member.hpp"
#include "nostr/keys.hpp"
#include "relay/channel_discovery.hpp"

namespace tavrel::pulse {

using nlohmann::json;

namespace {

// Both kinds count as conversation messages.
constexpr std::uint16_t kSummaryMessageKinds[] = {9, 40002};
constexpr std::string_view kHeadsRefPrefix = "ref: refs/heads/";

// A missing or unreadable "kind" gives an empty optional, which equals no kind, so such events are
// skipped.
bool kind_is(const json& event, std::uint64_t kind) {
  return base::json_unsigned_member(event, "kind") == kind;
}

// The first tag that is a non-empty array whose first element is the text `name`.
const json* first_tag(const json& event, std::string_view name) {
  const json* tags = base::json_member(event, "tags");
  if (tags == nullptr || !tags->is_array()) return nullptr;
  for (const json& tag : *tags) {
    // Non-array entries, empty arrays and tags whose name is not a text are stepped over. The loop
    // stops at the first match, so later tags of the same name are never consulted.
    if (tag.is_array() && !tag.empty() && tag[0].is_string() &&
        tag[0].get_ref<const std::string&>() == name) {
      return &tag;
    }
  }
  return nullptr;
}

// The second element of the first tag named `name`, when it is a text.
const std::string* first_tag_value(const json& event, std::string_view name) {
  const json* tag = first_tag(event, name);
  // Only the first tag named `name` counts. If it has no second element, or that element is not a
  // text, the result is null even when a later tag of the same name holds a text.
  if (tag == nullptr || tag->size() < 2 || !(*tag)[1].is_string()) return nullptr;
  return &(*tag)[1].get_ref<const std::string&>();
}

std::optional<base::Uuid> first_tag_uuid(const json& event, std::string_view name) {
  // An absent or non-text value gives nothing before any parsing; otherwise the outcome is
  // whatever base::Uuid::parse gives for the text.
  const std::string* value = first_tag_value(event, name);
  if (value == nullptr) return std::nullopt;
  return base::Uuid::parse(*value);
}

bool all_texts(const json& tag) {
  // This is true for an empty tag too, so callers check emptiness themselves.
  return std::all_of(tag.begin(), tag.end(), [](const json& e) { return e.is_string(); });
}

}  // namespace

std::vector<std::string> PulseSummary::authors() const {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  // The set only filters repeats, and `out` keeps first-occurrence order. For example, samples by
  // a, b, a and a pusher b give [a, b].
  auto add = [&](const std::string& key) {
    if (seen.insert(key).second) out.push_back(key);
  };
  for (const ChannelActivity& channel : channels) {
    for (const PulseMessage& sample : channel.samples) add(sample.author);
  }
  for (const RepoActivity& repo : repos) {
    // States without a "p" tag add no author.
    if (repo.state.pusher) add(*repo.state.pusher);
  }
  return out;
}

std::optional<PulseMessage> read_message(const json& event) {
  auto kind = base::json_unsigned_member(event, "kind");
  // The kind must be one of the two message kinds; a missing or non-integer kind is rejected
  // before the search.
  if (!kind || std::find(std::begin(kSummaryMessageKinds), std::end(kSummaryMessageKinds), *kind) ==
                   std::end(kSummaryMessageKinds)) {
    return std::nullopt;
  }
  // Each required field is checked in turn, and any missing one drops the whole event.
  auto channel = first_tag_uuid(event, "h");
  if (!channel) return std::nullopt;
  auto author = base::json_text_member(event, "pubkey");
  if (!author) return std::nullopt;
  auto created_at = base::json_unsigned_member(event, "created_at");
  if (!created_at) return std::nullopt;
  auto content = base::json_text_member(event, "content");
  if (!content) return std::nullopt;
  // Lower-casing the author means authors() collapses one key written in two cases into a single
  // entry.
  return PulseMessage{base::ascii_lowercase(*author), std::move(*content), *channel, *created_at};
}

std::vector<PulseMessage> read_messages(const json& answer) {
  std::vector<PulseMessage> out;
  // A non-array answer gives an empty list rather than failing.
  if (!answer.is_array()) return out;
  for (const json& event : answer) {
    if (auto message = read_message(event)) out.push_back(std::move(*message));
  }
  return out;
}

std::set<base::Uuid> member_channels(const json& answer) {
  std::set<base::Uuid> out;
  if (!answer.is_array()) return out;
  for (const json& event : answer) {
    // Events whose first "d" tag is missing or is not a UUID are skipped; the set merges repeated
    // lists for one channel.
    if (auto id = first_tag_uuid(event, "d")) out.insert(*id);
  }
  return out;
}

bool is_one_to_one_dm(const json& answer, const PulseRequest& request) {
  // Cheap refusals come first: a turn outside a DM, an asker equal to the agent, or an answer that
  // is not an array.
  if (!request.in_dm || request.asker == request.agent || !answer.is_array()) return false;
  const std::string channel_text = request.channel.to_string();
  const json* list = nullptr;
  for (const json& event : answer) {
    if (!kind_is(event, relay::kChannelMembersKind)) continue;
    const std::string* d = first_tag_value(event, "d");
    // The list must have the member-list kind and a first "d" value equal to the channel's text
    // exactly as to_string writes it.
    if (d == nullptr || *d != channel_text) continue;
    if (list != nullptr) return false;  // two lists for one channel: no telling which holds
    list = &event;
  }
  if (list == nullptr) return false;

  const json* tags = base::json_member(*list, "tags");
  if (tags == nullptr || !tags->is_array()) return false;
  std::set<std::string> members;
  std::size_t d_tags = 0;
  // Every tag of the chosen list must be a non-empty array of texts, or the whole answer is
  // doubted. Tags with other names are allowed but ignored.
  for (const json& tag : *tags) {
    if (!tag.is_array() || tag.empty() || !all_texts(tag)) return false;
    const auto& name = tag[0].get_ref<const std::string&>();
    if (name == "p") {
      if (tag.size() < 2) return false;
      // Each key goes through PublicKey, so one key written in two cases counts once. An
      // unparsable key rejects the list.
      auto key = nostr::PublicKey::from_hex(tag[1].get_ref<const std::string&>());
      if (!key) return false;
      members.insert(key->to_hex());
    } else if (name == "d") {
      // Each "d" tag must hold exactly the channel text. It is counted so that a second "d" tag
      // fails the final check.
      if (tag.size() != 2 || tag[1].get_ref<const std::string&>() != channel_text) return false;
      ++d_tags;
    }
  }
  // The list needs exactly two distinct members, and they must be the asker and the agent. For
  // example, members {asker, agent, third} give size 3 and false.
  return d_tags == 1 && members.size() == 2 && members.contains(std::string(request.asker)) &&
         members.contains(std::string(request.agent));
}

std::vector<RepoState> parse_repo_states(const json& answer) {
  std::vector<RepoState> states;
  if (!answer.is_array()) return states;
  // Maps a repository identifier to its slot in `states`, so each repository keeps one entry
  // whatever the answer's order.
  std::unordered_map<std::string, std::size_t> index;
  for (const json& event : answer) {
    if (!kind_is(event, kRepoStateKind)) continue;
    const std::string* repo = first_tag_value(event, "d");
    if (repo == nullptr) continue;
    auto created_at = base::json_unsigned_member(event, "created_at");
    if (!created_at) continue;

    RepoState state;
    state.repo = *repo;
    state.pushed_at = *created_at;
    const std::string* head = first_tag_value(event, "HEAD");
    // Only a HEAD of the form "ref: refs/heads/<branch>" gives a branch. The commit is then read
    // from the tag named after the full ref; HEAD "ref: refs/heads/main" looks up the tag
    // "refs/heads/main".
    if (head != nullptr && head->starts_with(kHeadsRefPrefix)) {
      state.branch = head->substr(kHeadsRefPrefix.size());
      if (const std::string* commit = first_tag_value(event, "refs/heads/" + *state.branch)) {
        state.commit = *commit;
      }
    }
    if (const std::string* pusher = first_tag_value(event, "p")) {
      state.pusher = base::ascii_lowercase(*pusher);
    }

    // A repository's first event claims a slot, and a later one replaces it only when strictly
    // newer. Of two states at the same second, the one earlier in the answer stays.
    auto [it, inserted] = index.emplace(state.repo, states.size());
    if (inserted) {
      states.push_back(std::move(state));
    } else if (state.pushed_at > states[it->second].pushed_at) {
      states[it->second] = std::move(state);
    }
  }
  // The newest push comes first, and ties are broken by identifier so the order of the list does
  // not depend on the answer's order.
  std::sort(states.begin(), states.end(), [](const RepoState& a, const RepoState& b) {
    if (a.pushed_at != b.pushed_at) return a.pushed_at > b.pushed_at;
    return a.repo < b.repo;
  });
  return states;
}

std::map<std::string, RepoInfo> parse_repo_infos(const json& answer) {
  std::map<std::string, RepoInfo> infos;
  if (!answer.is_array()) return infos;
  for (const json& event : answer) {
    if (!kind_is(event, kRepoAnnouncementKind)) continue;
    const std::string* repo = first_tag_value(event, "d");
    if (repo == nullptr) continue;
    RepoInfo info;
    const std::string* name = first_tag_value(event, "name");
    // A missing name falls back to the repository identifier.
    info.name = name != nullptr ? *name : *repo;
    info.channel = first_tag_uuid(event, "tavrel-channel");
    // The last announcement in the answer wins, whatever its creation time.
    infos.insert_or_assign(*repo, std::move(info));
  }
  return infos;
}

std::vector<RepoActivity> repo_activity(const std::vector<RepoState>& states,
                                        const std::map<std::string, RepoInfo>& infos,
                                        const std::vector<PulseChannel>& shared) {
  std::vector<RepoActivity> out;
  for (const RepoState& state : states) {
    // States arrive newest first, so stopping here keeps the most recently pushed qualifying
    // repositories. Skipped states don't count towards the limit.
    if (out.size() == kMaxRepoLines) break;
    auto info = infos.find(state.repo);
    // Repositories without an announcement, or whose announcement has no readable channel, are
    // left out.
    if (info == infos.end() || !info->second.channel) continue;
    auto channel = std::find_if(shared.begin(), shared.end(), [&](const PulseChannel& c) {
      return c.id == *info->second.channel;
    });
    if (channel == shared.end()) continue;
    // The line carries the shared channel's name, not its UUID.
    out.push_back(RepoActivity{info->second.name, state, channel->name});
  }
  return out;
}

std::vector<ChannelActivity> summarize_channels(std::vector<PulseMessage> messages,
                                                const std::vector<PulseChannel>& shared) {
  std::unordered_map<base::Uuid, std::vector<PulseMessage>> groups;
  for (PulseMessage& message : messages) {
    auto channel = message.channel;
    // Messages are moved into groups per channel. Groups of channels outside `shared` are built
    // but never read.
    groups[channel].push_back(std::move(message));
  }

  std::vector<ChannelActivity> out;
  for (const PulseChannel& channel : shared) {
    auto group = groups.find(channel.id);
    if (group == groups.end() || group->second.empty()) continue;
    std::vector<PulseMessage>& list = group->second;
    // A stable sort by time keeps answer order within one second. `back()` is then the newest
    // message, and the tail holds the newest samples, oldest first.
    std::stable_sort(list.begin(), list.end(), [](const PulseMessage& a, const PulseMessage& b) {
      return a.created_at < b.created_at;
    });
    ChannelActivity activity;
    activity.name = channel.name;
    activity.id = channel.id;
    activity.count = list.size();
    activity.last_at = list.back().created_at;
    // With 7 messages, first is 4 and the samples are indices 4 to 6, while count still reports 7.
    // With 2 messages, first is 0 and both are kept.
    const std::size_t first =
        list.size() > kSamplesPerChannel ? list.size() - kSamplesPerChannel : 0;
    activity.samples.assign(list.begin() + static_cast<std::ptrdiff_t>(first), list.end());
    out.push_back(std::move(activity));
  }
  // Channels arrive in `shared` order. The stable sort puts the newest activity first and breaks
  // ties by name; equal names keep the order of `shared`.
  std::stable_sort(out.begin(), out.end(), [](const ChannelActivity& a, const ChannelActivity& b) {
    if (a.last_at != b.last_at) return a.last_at > b.last_at;
    return a.name < b.name;
  });
  // Trimming comes after the sort, so the most recently active channels survive.
  if (out.size() > kMaxActiveChannels) out.resize(kMaxActiveChannels);
  return out;
}

}  // namespace tavrel::pulse
