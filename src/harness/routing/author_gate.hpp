// The author gate: whether the agent may answer an inbound event's author. It works out whether
// the event's channel is a direct message (failing closed), applies the linked-computer channel
// rule, then checks the author against the respond-to mode. In a DM only the owner, one of the
// owner's devices or a verified agent of the same owner gets through, whatever the mode.
//
// Runs on the main loop's task; every wait here (channel resolution, the member-list and profile
// queries, broker calls) has its own bound and the loop waits with it. The DM warning set is
// loop state, handed in by reference and touched only between waits.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "base/log_repeats.hpp"
#include "base/uuid.hpp"
#include "config/options.hpp"
#include "harness/startup/owner.hpp"
#include "pool/context/channel_info.hpp"
#include "relay/rest_client.hpp"
#include "runtime/poll.hpp"

namespace tavrel {

// The bound of the channel member-list query of the linked-computer rule.
inline constexpr auto kMemberListQueryLimit = std::chrono::seconds(5);
// The bound of the profile query of the sibling check.
inline constexpr auto kProfileQueryLimit = std::chrono::seconds(2);
// Pairs the DM warning set holds before it is emptied.
inline constexpr std::size_t kDmWarningCapacity = 256;

// (channel, author) pairs that already got the DM drop warning.
class DmWarningSet {
 public:
  // True when the pair is new (and now recorded); a full set is emptied first.
  bool insert(base::Uuid channel, const std::string& author);

 private:
  std::set<std::pair<base::Uuid, std::string>> pairs_;
};

struct AuthorGateLimits {
  std::chrono::steady_clock::duration member_list_query = kMemberListQueryLimit;
  std::chrono::steady_clock::duration profile_query = kProfileQueryLimit;
};

// What the gate needs besides the event: all plain values or shared handles.
struct AuthorGate {
  pool::ChannelInfoResolver channels;
  relay::RestClient rest;
  std::shared_ptr<const OwnerCache> owners;
  config::RespondTo mode = config::RespondTo::OwnerOnly;
  std::set<std::string> allowlist;
  std::string agent_hex;  // the agent's key, lower-case hex
  // The linked computer's channel and its approved owner (both from the environment).
  std::optional<base::Uuid> link_channel;
  std::optional<std::string> link_owner;
  AuthorGateLimits limits;
};

// Whether the channel is a DM: its resolved type is exactly "dm"; an unresolved channel counts
// as one ("channel type unresolved — treating as DM for author gate (fail closed)", collapsed by
// `repeats` when given: it can come once per event).
runtime::awaitable<bool> is_dm_channel(pool::ChannelInfoResolver channels, base::Uuid channel,
                                       log::RepeatedLines* repeats = nullptr);

// Whether the author's profile proves a sibling: an "auth" tag naming the owner (ASCII case
// ignored) that verifies as the owner's attestation of the author. None when the profile could
// not be read (relay error or time limit): a failed check is no answer and is not stored.
runtime::awaitable<std::optional<bool>> check_sibling_via_profile(
    std::string author, std::string owner, relay::RestClient rest,
    std::chrono::steady_clock::duration limit = kProfileQueryLimit);

// Whether the author is the owner, a verified sibling or one of the owner's devices.
runtime::awaitable<bool> is_owner_or_sibling(std::string author, const AuthorGate& gate);

// The respond-to decision for the author.
runtime::awaitable<bool> author_allowed(std::string author, bool is_dm, const AuthorGate& gate);

// The linked-computer channel rule for an event in the approved channel: the author must be the
// approved owner and the channel a verified one-to-one DM of that owner and the agent.
runtime::awaitable<bool> linked_computer_allows(std::string author, base::Uuid channel,
                                                const AuthorGate& gate);

struct GateVerdict {
  bool pass = false;
  bool is_dm = false;
};

// The gate step for one event: DM flag, linked-computer rule (silent drop), host-task bypass,
// author check; a drop logs the DM warning once per pair and a debug line. `gate`, `warned` and
// `repeats` (the loop's collapser of repeated warnings, if any) outlive the operation (the
// loop's own state).
runtime::awaitable<GateVerdict> run_author_gate(base::Uuid channel, std::string author,
                                                bool host_task, const AuthorGate& gate,
                                                DmWarningSet& warned,
                                                log::RepeatedLines* repeats = nullptr);

}  // namespace tavrel
