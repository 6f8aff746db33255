// The "[Workroom Repositories]" prompt section: the GitHub repositories a channel (a workroom)
// works on, as its managers listed them in the channel's policy record.
//
// One search fetches the channel's policy records (kind 30633, "d" and "h" both the channel) and
// its member list (kind 39002). A policy record is trusted only when its author is a manager of
// the channel in the newest member list (a member whose role is "owner" or "admin"); of the
// trusted records only the newest counts, even when it lists no repository. The repository names
// are the policy reader's (core/orvgo/policy.hpp); an unreadable record is passed over.
//
// `fetch_section_with` runs on the calling task and does no more than the one search; the caller
// bounds it in time. The other functions are pure. Nothing here logs.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/expected.hpp"
#include "base/uuid.hpp"
#include "relay/query_fn.hpp"
#include "relay/relay_error.hpp"
#include "runtime/poll.hpp"

namespace tavrel::workroom_repos {

inline constexpr std::uint16_t kChannelPolicyKind = 30633;
// Policy records and member lists asked for in the one search.
inline constexpr std::uint64_t kPolicyRecordLimit = 8;
inline constexpr std::uint64_t kMemberListLimit = 1;
// The web host of the repositories' addresses in the section text.
inline constexpr std::string_view kGithubHost = "github.com";
inline constexpr std::string_view kSectionHeading = "[Workroom Repositories]";

// The section for `channel`, or none when no trusted policy names a repository; a failed search
// is passed up.
runtime::awaitable<expected<std::optional<std::string>, relay::RelayError>> fetch_section_with(
    base::Uuid channel, relay::QueryFn query);

// The repositories of the newest policy record by a manager, in the policy's order; empty when
// there is none. `answer` is the search's answer; anything but an array gives an empty list.
std::vector<std::string> newest_repositories(const nlohmann::json& answer,
                                             const base::Uuid& channel);

// Exactly one tag of the event is a non-empty array whose first element is the text `name`, and
// its second element is the text `text`.
bool tag_is(const nlohmann::json& event, std::string_view name, std::string_view text);

// The section text naming `names`; none for an empty list. No line feed at the end.
std::optional<std::string> render(const std::vector<std::string>& names);

}  // namespace tavrel::workroom_repos
