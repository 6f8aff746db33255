/*
 * Decides whether the agent may answer an event's author. The DM flag comes first, and an
 * unresolved channel counts as a DM. The linked-computer channel then demands its approved owner
 * in a verified one-to-one DM. Host tasks pass; otherwise the respond-to mode decides outside DMs.
 * In a DM, and in owner-only mode, `is_owner_or_sibling` checks the owner, siblings proven by a
 * NIP-OA tag on their profile (cached in the OwnerCache) and the owner's devices through the
 * broker. Every relay query has a time limit, and a failed or late query never admits an author by
 * itself.
 */
#include "harness/routing/author_gate.hpp"

#include <fmt/format.h>

#include <utility>
#include <vector>

#include "base/ascii.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "harness/slots/agent_start.hpp"
#include "nostr/filter.hpp"
#include "nostr/keys.hpp"
#include "pulse/summary.hpp"
#include "relay/channel_discovery.hpp"
#include "runtime/time.hpp"
#include "sdk/nip_oa.hpp"

namespace tavrel {
namespace {

constexpr std::uint16_t kProfileKind = 0;

// The member-list events of this channel: its kind with a `d` tag equal to the channel UUID
// string.
std::vector<nostr::Filter> member_list_filter(base::Uuid channel) {
  nostr::Filter members;
  members.with_kinds({relay::kChannelMembersKind}).tag('d', {channel.to_string()});
  return {std::move(members)};
}

// At most one profile event of the author is asked for; only the reply's first element is read.
std::vector<nostr::Filter> profile_filter(const nostr::PublicKey& author) {
  nostr::Filter profile;
  profile.with_kinds({kProfileKind}).with_authors({author}).with_limit(1);
  return {std::move(profile)};
}

bool one_to_one(const nlohmann::json& answer, std::string_view owner, std::string_view agent,
                base::Uuid channel) {
  pulse::PulseRequest request;
  request.asker = owner;
  request.agent = agent;
  request.channel = channel;
  request.in_dm = true;  // the caller checked the channel type
  return pulse::is_one_to_one_dm(answer, request);
}

// The member-list query and the one-to-one check of the linked-computer rule.
runtime::awaitable<bool> verified_direct_chat(base::Uuid channel, std::string owner,
                                              const AuthorGate& gate) {
  // Unlike `is_dm_channel`, an unresolved channel fails here: the rule needs a proven DM.
  auto info = co_await gate.channels.resolve(channel);
  if (!info || info->channel_type != "dm") co_return false;
  auto query = gate.rest.query(member_list_filter(channel));
  auto answer = co_await runtime::with_timeout(gate.limits.member_list_query, std::move(query));
  // A relay error or the time limit means no verified chat.
  if (!answer || !*answer) co_return false;
  co_return one_to_one(**answer, owner, gate.agent_hex, channel);
}

std::string mode_text(config::RespondTo mode) { return std::string(config::display(mode)); }

}  // namespace

// Emptying the whole set caps it at 256 pairs; warned pairs may then warn again. Example: with 256
// held, a new pair empties the set and is stored, leaving 1.
bool DmWarningSet::insert(base::Uuid channel, const std::string& author) {
  auto pair = std::make_pair(channel, author);
  if (pairs_.contains(pair)) return false;
  if (pairs_.size() >= kDmWarningCapacity) pairs_.clear();
  pairs_.insert(std::move(pair));
  return true;
}

runtime::awaitable<bool> is_dm_channel(pool::ChannelInfoResolver channels, base::Uuid channel,
                                       log::RepeatedLines* repeats) {
  auto info = co_await channels.resolve(channel);
  // Treating an unknown channel as a DM applies the stricter DM rules rather than the looser mode.
  if (info) co_return info->channel_type == "dm";
  constexpr std::string_view kUnresolved =
      "channel type unresolved — treating as DM for author gate (fail closed)";
  LOG_WARN_COLLAPSED(repeats, kHarnessLogTarget, kUnresolved, kUnresolved,
                     {"channel_id", channel.to_string()});
  co_return true;
}

runtime::awaitable<std::optional<bool>> check_sibling_via_profile(
    std::string author, std::string owner, relay::RestClient rest,
    std::chrono::steady_clock::duration limit) {
  auto author_key = nostr::PublicKey::parse(author);
  // An unparsable author key is a definite no, which the caller caches.
  if (!author_key) co_return false;
  auto query = rest.query(profile_filter(*author_key));
  auto answer = co_await runtime::with_timeout(limit, std::move(query));
  // Neither a relay failure nor the time limit says anything about the author.
  if (!answer || !*answer) co_return std::nullopt;
  const nlohmann::json& reply = **answer;
  // No profile or a malformed one is a definite no and is cached, unlike a failed query.
  if (!reply.is_array() || reply.empty()) co_return false;
  const nlohmann::json& first = reply.front();
  if (!first.is_object()) co_return false;
  auto tags = first.find("tags");
  if (tags == first.end() || !tags->is_array()) co_return false;
  for (const nlohmann::json& tag : *tags) {
    if (!tag.is_array() || tag.size() < 4) continue;
    if (!tag[0].is_string() || tag[0].get_ref<const std::string&>() != "auth") continue;
    if (!tag[1].is_string() ||
        !base::equal_ignoring_ascii_case(tag[1].get_ref<const std::string&>(), owner)) {
      continue;
    }
    // The whole tag, in compact JSON, is checked against the author's key. The first tag that
    // verifies wins; failures are logged and the next tag is tried.
    auto verified = sdk::nip_oa::verify_auth_tag(base::dump_compact(tag), *author_key);
    if (verified) {
      LOG_DEBUG(kHarnessLogTarget, "sibling verified via NIP-OA", {"author", author},
                {"expected_owner", owner});
      co_return true;
    }
    LOG_DEBUG(kHarnessLogTarget,
              fmt::format("NIP-OA auth tag verification failed: {}", verified.error().to_string()),
              {"author", author});
  }
  co_return false;
}

runtime::awaitable<bool> is_owner_or_sibling(std::string author, const AuthorGate& gate) {
  const OwnerCache& owners = *gate.owners;
  // With no resolved owner nobody passes, not even a sibling.
  if (!owners.owner()) co_return false;
  const std::string owner = *owners.owner();
  if (author == owner) {
    if (!owners.manager_from_broker()) co_return true;
    co_return co_await owners.is_owner_device(author, owner);
  }
  // Only a definite answer is cached, so a timed-out check is tried again on the next event.
  std::optional<bool> sibling = owners.is_known_sibling(author);
  if (!sibling) {
    sibling =
        co_await check_sibling_via_profile(author, owner, gate.rest, gate.limits.profile_query);
    if (sibling) owners.cache_sibling(author, *sibling);
  }
  if (sibling.value_or(false)) {
    if (!owners.manager_from_broker()) co_return true;
    co_return co_await owners.is_owner_device(owner, owner);
  }
  // A non-sibling may still be one of the owner's devices.
  co_return co_await owners.is_owner_device(author, owner);
}

runtime::awaitable<bool> author_allowed(std::string author, bool is_dm, const AuthorGate& gate) {
  // Nobody refuses even the owner. Anyone and Allowlist admit outside DMs; every other case falls
  // to the owner check.
  switch (gate.mode) {
    case config::RespondTo::Nobody:
      co_return false;
    case config::RespondTo::Anyone:
      if (!is_dm) co_return true;
      break;
    case config::RespondTo::Allowlist:
      if (!is_dm && gate.allowlist.contains(author)) co_return true;
      break;
    case config::RespondTo::OwnerOnly:
      break;
  }
  co_return co_await is_owner_or_sibling(std::move(author), gate);
}

runtime::awaitable<bool> linked_computer_allows(std::string author, base::Uuid channel,
                                                const AuthorGate& gate) {
  // The author must match the approved owner exactly, byte for byte.
  if (!gate.link_owner || *gate.link_owner != author) co_return false;
  co_return co_await verified_direct_chat(channel, *gate.link_owner, gate);
}

runtime::awaitable<GateVerdict> run_author_gate(base::Uuid channel, std::string author,
                                                bool host_task, const AuthorGate& gate,
                                                DmWarningSet& warned, log::RepeatedLines* repeats) {
  GateVerdict verdict;
  verdict.is_dm = co_await is_dm_channel(gate.channels, channel, repeats);
  // A failure here ends the gate with no warning, even for host tasks.
  if (gate.link_channel && *gate.link_channel == channel &&
      !co_await linked_computer_allows(author, channel, gate)) {
    co_return verdict;
  }
  // A host task skips the author check but not the linked-computer rule above.
  if (host_task || co_await author_allowed(author, verdict.is_dm, gate)) {
    verdict.pass = true;
    co_return verdict;
  }
  // Only DM drops warn, and only for a pair not yet in the set.
  if (verdict.is_dm && warned.insert(channel, author)) {
    // Once per channel and author; and since anyone can post under a fresh key each time, the
    // warnings for new pairs are collapsed too.
    constexpr std::string_view kDmDrop =
        "inbound author gate — dropping DM: author is neither the resolved owner, one of the "
        "owner's devices, nor a verified same-owner sibling";
    const auto& owner = gate.owners->owner();
    LOG_WARN_COLLAPSED(repeats, kHarnessLogTarget, kDmDrop, kDmDrop,
                       {"channel_id", channel.to_string()}, {"author", author},
                       {"owner", owner ? *owner : std::string("<unresolved>")},
                       {"mode", mode_text(gate.mode)});
  }
  // Every drop, DM or not, gets this debug line.
  LOG_DEBUG(kHarnessLogTarget, "inbound author gate — dropping event",
            {"channel_id", channel.to_string()}, {"author", author}, {"mode", mode_text(gate.mode)},
            {"is_dm", verdict.is_dm});
  co_return verdict;
}

}  // namespace tavrel
