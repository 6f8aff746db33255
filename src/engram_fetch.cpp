/*
 * Fetches the agent's core memory record from the relay and turns it into a prompt section.
 * fetch_core_body derives the conversation key with the owner and the record's d-tag address, then
 * sends one filtered query. decode_core_body parses, verifies and decrypts each candidate and
 * keeps the newest one. build_core_section wraps the result: a core text becomes the section body,
 * a confirmed absence becomes onboarding text, and any error becomes no section.
 */
#include "engram_fetch.hpp"

#include <fmt/format.h>

#include "base/log.hpp"
#include "core/engram.hpp"
#include "core/verification.hpp"
#include "nostr/filter.hpp"

namespace tavrel::engram_fetch {
namespace {

namespace engram = core::engram;

constexpr std::string_view kNoneDecryptableText =
    "{} core candidate(s) returned but none decryptable                  (last error: {})";
constexpr std::string_view kUnverifiableText =
    "relay returned core candidate(s) that could not be parsed or verified";

}  // namespace

CoreBody decode_core_body(const std::vector<nlohmann::json>& candidates, const nostr::Keys& agent,
                          const nostr::PublicKey& owner) {
  // An empty answer is a success meaning no core record, which is distinct from the errors below.
  if (candidates.empty()) return std::optional<std::string>();

  std::size_t verified = 0;
  std::optional<std::string> last_error;
  std::optional<nostr::Event> best;
  std::optional<engram::Body> best_body;
  for (const nlohmann::json& candidate : candidates) {
    auto event = nostr::Event::from_json_value(candidate);
    // Candidates that fail to parse or verify are skipped without being counted, so they only lead
    // to the final generic error.
    if (!event || !core::verification::verify_event(*event)) continue;
    ++verified;
    auto body =
        engram::validate_and_decrypt(*event, agent.public_key(), owner, agent.secret_key(), owner);
    if (!body) {
      // Only the most recent decryption error is kept for the message.
      last_error = body.error().to_string();
      continue;
    }
    // Ids compare as lower-case hex text, which is the order of their bytes.
    const bool newer = !best || event->created_at > best->created_at ||
                       (event->created_at == best->created_at && event->id < best->id);
    // Example: two records at the same created_at with ids "0a…" and "1f…": the one starting "0a"
    // wins.
    if (newer) {
      best = std::move(*event);
      best_body = std::move(*body);
    }
  }
  if (best_body) {
    // A decrypted body of some other form is reported as no core, not as an error.
    if (auto* core_body = std::get_if<engram::CoreBody>(&best_body->form)) {
      return std::optional<std::string>(std::move(core_body->profile));
    }
    return std::optional<std::string>();
  }
  // At least one candidate verified but none decrypted; the message gives that count and the last
  // error.
  if (verified > 0) {
    return unexpected(
        fmt::format(fmt::runtime(kNoneDecryptableText), verified, last_error.value_or("unknown")));
  }
  return unexpected(std::string(kUnverifiableText));
}

runtime::awaitable<CoreBody> fetch_core_body(relay::RestClient client,
                                             std::shared_ptr<const nostr::Keys> agent,
                                             nostr::PublicKey owner) {
  auto key = engram::conversation_key(agent->secret_key(), owner);
  if (!key) co_return unexpected("conversation key failed: " + key.error().message);
  // The d-tag depends on the conversation key, so only this agent-owner pair can compute the
  // address queried.
  const std::string address = engram::d_tag(*key, engram::kCoreSlug);

  nostr::Filter filter;
  filter.with_kinds({engram::kEngramKind})
      .with_authors({agent->public_key()})
      .with_limit(kCoreQueryLimit)
      .tag('d', {address})
      .tag('p', {owner.to_hex()});
  std::vector<nostr::Filter> filters{std::move(filter)};
  auto answer = co_await client.query(std::move(filters));
  if (!answer) co_return unexpected("relay query failed: " + answer.error().to_string());
  // Any JSON other than an array is treated as a failure rather than as an empty answer.
  if (!answer->is_array()) co_return unexpected(std::string("relay query returned non-array"));
  std::vector<nlohmann::json> candidates = answer->get<std::vector<nlohmann::json>>();
  co_return decode_core_body(candidates, *agent, owner);
}

runtime::awaitable<std::optional<std::string>> build_core_section(
    relay::RestClient client, std::shared_ptr<const nostr::Keys> agent, nostr::PublicKey owner) {
  CoreBody body = co_await fetch_core_body(std::move(client), std::move(agent), owner);
  if (!body) {
    LOG_WARN(kEngramLogTarget,
             fmt::format("core fetch failed: {} \u2014 emitting no section to avoid confusing a "
                         "relay outage with an absent core",
                         body.error()));
    co_return std::nullopt;
  }
  std::string section(kCoreSectionHeading);
  section += '\n';
  // An empty optional here means the relay confirmed there is no core, so the onboarding text is
  // shown.
  section += *body ? std::string_view(**body) : kOnboardingText;
  co_return section;
}

}  // namespace tavrel::engram_fetch
