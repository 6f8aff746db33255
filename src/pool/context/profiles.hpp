// The people of a prompt: the public keys a prompt names (the batch's authors and mentions, the
// authors of the history shown with it), their kind-0 profiles read in one relay search, and
// whether the sender of a batch is an agent.
//
// The profile lookup is one search for every key, two attempts through `fetch_with_retry`
// under the attempt limit; timeouts and relay errors are logged at debug level (target
// "tavrel_acp::pool") and an answer without a usable profile also earns the second attempt.
// The reader skips profile events it cannot read one by one and never fails. Profiles are not
// verified: the agent flag only says that a profile carries an owner-attestation tag.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "pool/context/context_fetch.hpp"
#include "queue/batch.hpp"
#include "queue/prompt_records.hpp"
#include "relay/rest_client.hpp"
#include "runtime/poll.hpp"

namespace tavrel::pool {

inline constexpr std::uint16_t kProfileKind = 0;

// The distinct keys of the batch's events (each author, then each mentioned key that reads as
// 64 hex digits once trimmed and lower-cased) and of the conversation's message authors (the
// same test), sorted in ascending byte order.
std::vector<std::string> collect_prompt_pubkeys(const std::vector<queue::BatchEvent>& events,
                                                const queue::ConversationContext* conversation);

// The profiles of a search answer, keyed by the event's "pubkey" text with ASCII letters
// lower-cased; a later event of the same key replaces an earlier one. Nothing when the answer is
// not an array or holds no readable profile.
std::optional<queue::ProfileLookup> parse_kind0_profile_lookup(nlohmann::json answer);

// The profiles of the keys; texts that are no public key are dropped, and without any key left
// nothing is searched.
runtime::awaitable<std::optional<queue::ProfileLookup>> fetch_prompt_profile_lookup(
    relay::RestClient rest, std::vector<std::string> keys, ContextLimits limits = {});

// Whether the author of the batch's last event has a profile marked as an agent.
bool sender_is_agent(const std::vector<queue::BatchEvent>& events,
                     const queue::ProfileLookup* profiles);

}  // namespace tavrel::pool
