// The agent memory section of a prompt: fetches the agent's core memory record (kept for its
// owner on the relay, sealed so that only the two can open it), opens it and renders it as
// "[Agent Memory — core]". When the relay confirms that no core record exists (an empty answer),
// the section tells the agent how to create one instead. Any other failure (the relay, a
// malformed answer, candidates that cannot be read, verified or opened) yields no section, so a
// relay outage is never mistaken for an absent core.
//
// Every call queries the relay through the HTTP client; nothing is kept between calls and no
// time limit is applied here (the caller bounds the call). Candidates' ids and signatures are
// verified before they are opened. `build_core_section` logs its failures (WARN, target
// "engram::core"); the other two only return them.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/expected.hpp"
#include "nostr/keys.hpp"
#include "relay/rest_client.hpp"
#include "runtime/poll.hpp"

namespace tavrel::engram_fetch {

inline constexpr std::string_view kEngramLogTarget = "engram::core";
inline constexpr std::string_view kCoreSectionHeading = "[Agent Memory \u2014 core]";
inline constexpr std::string_view kOnboardingText =
    "No core memory found. Use `tavrel mem set core \"\u2026\"` to create one (it will hold your "
    "identity, rules, and goals across sessions). Ask your user about yourself.";
inline constexpr std::uint64_t kCoreQueryLimit = 16;

// The core text, none when the relay holds no core record, or an error text.
using CoreBody = expected<std::optional<std::string>, std::string>;

// The section text, or none (emit no section). Never fails.
runtime::awaitable<std::optional<std::string>> build_core_section(
    relay::RestClient client, std::shared_ptr<const nostr::Keys> agent, nostr::PublicKey owner);

// One relay query for the core record of the agent for `owner`, decoded.
runtime::awaitable<CoreBody> fetch_core_body(relay::RestClient client,
                                             std::shared_ptr<const nostr::Keys> agent,
                                             nostr::PublicKey owner);

// Picks the newest valid core record among the relay's candidates (greatest `created_at`, then
// lowest id). An empty list means no core record.
CoreBody decode_core_body(const std::vector<nlohmann::json>& candidates, const nostr::Keys& agent,
                          const nostr::PublicKey& owner);

}  // namespace tavrel::engram_fetch
