/*
 * Builds the pulse digest for an asker from relay queries, all made through the supplied `fetch`.
 * It checks for candidate channels and finds the ones the asker belongs to. It samples their
 * recent messages alongside recent repository states, then looks up the pushed repositories'
 * announcements and the authors' profiles before rendering. Any step that leaves nothing to show
 * ends the gather with no section.
 */
#include "pulse/gather.hpp"

#include <algorithm>

#include "nostr/keys.hpp"
#include "pool/context/profiles.hpp"
#include "pulse/digest.hpp"
#include "relay/channel_discovery.hpp"
#include "runtime/join.hpp"

namespace tavrel::pulse {

using nlohmann::json;

namespace {

constexpr std::uint16_t kProfileKind = 0;
const std::vector<std::uint16_t> kMessageKinds = {9, 40002};

// Stream channels always qualify; private ones only when the request comes from a direct message.
bool is_candidate(const queue::PromptChannelInfo& info, bool in_dm) {
  return info.channel_type == "stream" || (in_dm && info.channel_type == "private");
}

}  // namespace

std::vector<PulseChannel> shared_channels(const ChannelSnapshot& snapshot, const json& membership,
                                          const PulseRequest& request) {
  const std::set<base::Uuid> members = member_channels(membership);
  const bool one_to_one = is_one_to_one_dm(membership, request);
  std::vector<PulseChannel> shared;
  for (const auto& [id, info] : snapshot) {
    if (!is_candidate(info, request.in_dm) || !members.contains(id)) continue;
    // A private candidate is kept only when `is_one_to_one_dm` holds for this membership and
    // request.
    if (info.channel_type == "stream" || (info.channel_type == "private" && one_to_one)) {
      shared.push_back(PulseChannel{info.name, id});
    }
  }
  // The cut comes after the sort, so the kept channels are the first `kMaxSharedChannels` in
  // `PulseChannel` order, whatever order the snapshot iterates in.
  std::sort(shared.begin(), shared.end());
  if (shared.size() > kMaxSharedChannels) shared.resize(kMaxSharedChannels);
  return shared;
}

std::vector<std::vector<nostr::Filter>> sample_searches(const std::vector<PulseChannel>& shared,
                                                        std::uint64_t since) {
  std::vector<std::vector<nostr::Filter>> searches;
  for (std::size_t i = 0; i < shared.size(); ++i) {
    // Each search holds at most `kFiltersPerSampleSearch` filters, one per channel, selected by
    // its 'h' tag. With a group size of 4, six channels give searches of 4 and 2.
    if (i % kFiltersPerSampleSearch == 0) searches.emplace_back();
    nostr::Filter filter;
    filter.with_kinds(kMessageKinds).with_since(since).with_limit(kMessagesPerChannel);
    filter.tag('h', {shared[i].id.to_string()});
    searches.back().push_back(std::move(filter));
  }
  return searches;
}

runtime::awaitable<std::optional<std::string>> fetch_pulse_with(ChannelSnapshot snapshot,
                                                                std::uint64_t now,
                                                                relay::QueryFn fetch,
                                                                PulseRequest request) {
  const bool any_candidate = std::any_of(snapshot.begin(), snapshot.end(), [&](const auto& entry) {
    return is_candidate(entry.second, request.in_dm);
  });
  // Returns before any query when no channel could qualify or the asker's key is not valid hex.
  if (!any_candidate) co_return std::nullopt;
  auto asker = nostr::PublicKey::from_hex(request.asker);
  if (!asker) co_return std::nullopt;

  nostr::Filter membership_filter;
  membership_filter.with_kinds({relay::kChannelMembersKind});
  membership_filter.tag('p', {asker->to_hex()});
  std::vector<nostr::Filter> membership_search{std::move(membership_filter)};
  auto membership = co_await fetch(std::move(membership_search));
  // A failed membership query ends the gather: without it no channel can count as shared.
  if (!membership) co_return std::nullopt;

  const std::vector<PulseChannel> shared = shared_channels(snapshot, *membership, request);
  if (shared.empty()) co_return std::nullopt;
  // The window start saturates at 0 when `now` is smaller than the window.
  const std::uint64_t since = now < kWindowSeconds ? 0 : now - kWindowSeconds;

  // The sample searches and the repository-state search, side by side; the state search last.
  std::vector<runtime::awaitable<expected<json, relay::RelayError>>> searches;
  for (auto& filters : sample_searches(shared, since))
    searches.push_back(fetch(std::move(filters)));
  nostr::Filter states_filter;
  states_filter.with_kinds({kRepoStateKind}).with_since(since).with_limit(kMaxRepoStates);
  std::vector<nostr::Filter> states_search{std::move(states_filter)};
  searches.push_back(fetch(std::move(states_search)));
  auto answers = co_await runtime::join_all(std::move(searches));

  // The state search was pushed last, so its answer is the last one.
  auto states_answer = std::move(answers.back());
  answers.pop_back();
  std::optional<std::vector<PulseMessage>> messages;
  // Failed sample searches are skipped, and `messages` stays unset only when all of them failed.
  // The gather gives up only when both the messages and the states are missing.
  for (auto& answer : answers) {
    if (!answer) continue;
    if (!messages) messages.emplace();
    for (PulseMessage& message : read_messages(*answer)) messages->push_back(std::move(message));
  }
  std::optional<std::vector<RepoState>> states;
  if (states_answer) states = parse_repo_states(*states_answer);
  if (!messages && !states) co_return std::nullopt;

  PulseSummary summary;
  if (states && !states->empty()) {
    std::vector<std::string> repos;
    for (const RepoState& state : *states) repos.push_back(state.repo);
    nostr::Filter announcements_filter;
    // One announcement is asked for per state, by its repository's 'd' tag; if this query fails,
    // repositories are summarized without their infos.
    announcements_filter.with_kinds({kRepoAnnouncementKind}).with_limit(states->size());
    announcements_filter.tag('d', std::move(repos));
    std::vector<nostr::Filter> announcements_search{std::move(announcements_filter)};
    auto announcements = co_await fetch(std::move(announcements_search));
    std::map<std::string, RepoInfo> infos;
    if (announcements) infos = parse_repo_infos(*announcements);
    summary.repos = repo_activity(*states, infos, shared);
  }
  summary.channels =
      summarize_channels(messages ? std::move(*messages) : std::vector<PulseMessage>{}, shared);
  if (summary.empty()) co_return std::nullopt;

  std::optional<queue::ProfileLookup> profiles;
  std::vector<nostr::PublicKey> authors;
  for (const std::string& author : summary.authors()) {
    // Authors whose keys are not valid hex are left out of the lookup; if the profile query fails,
    // people are named by their keys.
    if (auto key = nostr::PublicKey::from_hex(author)) authors.push_back(*key);
  }
  if (!authors.empty()) {
    nostr::Filter profiles_filter;
    profiles_filter.with_kinds({kProfileKind}).with_authors(std::move(authors));
    std::vector<nostr::Filter> profiles_search{std::move(profiles_filter)};
    auto answer = co_await fetch(std::move(profiles_search));
    if (answer) profiles = pool::parse_kind0_profile_lookup(std::move(*answer));
  }
  co_return render(now, summary, profiles ? &*profiles : nullptr, request.display);
}

}  // namespace tavrel::pulse
