/*
 * Collects the public keys that a prompt names and looks up their kind-0 profiles with one
 * filtered relay search. Each attempt builds a filter of every key, runs it under the attempt
 * limit, and turns a timeout or a relay error into nothing so that `fetch_with_retry` tries again.
 * The reader turns the answer array into a lookup keyed by lower-cased pubkey text.
 * `sender_is_agent` reads that lookup for the batch's last author.
 */
#include "pool/context/profiles.hpp"

#include <set>
#include <utility>

#include "base/ascii.hpp"
#include "base/hex.hpp"
#include "base/json.hpp"
#include "base/json_member.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"
#include "nostr/filter.hpp"
#include "nostr/keys.hpp"

namespace tavrel::pool {
namespace {

// The key as a 64-digit lower-case hex text, or nothing.
std::optional<std::string> key_text(std::string_view text) {
  // Surrounding Unicode whitespace is trimmed and letters are lower-cased before the test, so "
  // ABC…" with 64 hex digits becomes "abc…"; any other length or character gives nothing.
  std::string key = base::ascii_lowercase(base::trim_unicode_whitespace(text));
  if (key.size() != 64 || !base::is_lower_hex(key)) return std::nullopt;
  return key;
}

std::optional<std::string> string_member(const nlohmann::json& object, std::string_view name) {
  const std::string* text = base::json_text_member(object, name);
  if (!text) return std::nullopt;
  return *text;
}

bool has_auth_tag(const nlohmann::json& event) {
  const nlohmann::json* tags = base::json_member(event, "tags");
  if (!tags || !tags->is_array()) return false;
  for (const nlohmann::json& tag : *tags) {
    // Only a tag of exactly four elements whose first value is the string "auth" counts; shorter
    // or longer "auth" tags are ignored.
    if (tag.is_array() && tag.size() == 4 && tag[0].is_string() && tag[0] == "auth") return true;
  }
  return false;
}

runtime::awaitable<std::optional<queue::ProfileLookup>> profile_attempt(
    relay::RestClient rest, std::vector<nostr::PublicKey> keys, runtime::Clock::duration limit) {
  nostr::Filter filter;
  filter.with_kinds({kProfileKind}).with_authors(std::move(keys));
  std::vector<nostr::Filter> filters{std::move(filter)};
  auto search = query_within(std::move(rest), std::move(filters), limit);
  // The outer optional is empty on timeout, and the inner expected carries a relay error; both
  // return nothing to trigger the retry.
  auto answer = co_await std::move(search);
  if (!answer) {
    LOG_DEBUG(kPoolLogTarget, "prompt profile lookup timed out — will retry");
    co_return std::nullopt;
  }
  if (!*answer) {
    LOG_DEBUG(kPoolLogTarget,
              "prompt profile lookup failed: " + answer->error().to_string() + " — will retry");
    co_return std::nullopt;
  }
  co_return parse_kind0_profile_lookup(std::move(**answer));
}

}  // namespace

std::vector<std::string> collect_prompt_pubkeys(const std::vector<queue::BatchEvent>& events,
                                                const queue::ConversationContext* conversation) {
  // The set removes duplicates and yields ascending byte order; authors go in without the hex
  // test, unlike mentions and history authors.
  std::set<std::string> keys;
  for (const queue::BatchEvent& e : events) {
    keys.insert(e.event.pubkey.to_hex());
    for (const std::string& mention : queue::parse_thread_tags(e.event).mentions) {
      if (auto key = key_text(mention)) keys.insert(std::move(*key));
    }
  }
  if (conversation) {
    for (const queue::ContextMessage& message : conversation->messages) {
      if (auto key = key_text(message.author)) keys.insert(std::move(*key));
    }
  }
  return {keys.begin(), keys.end()};
}

std::optional<queue::ProfileLookup> parse_kind0_profile_lookup(nlohmann::json answer) {
  if (!answer.is_array()) return std::nullopt;
  queue::ProfileLookup lookup;
  for (const nlohmann::json& element : answer) {
    if (!element.is_object()) continue;
    auto pubkey = string_member(element, "pubkey");
    auto content_text = string_member(element, "content");
    if (!pubkey || !content_text) continue;
    // The content must be strict JSON; otherwise the whole event is skipped rather than kept with
    // an empty profile.
    auto content = base::parse_json_strict(*content_text);
    if (!content) continue;

    queue::PromptProfile profile;
    if (content->is_object()) {
      // The presence of "display_name" alone decides: when it exists but is not a string, the name
      // stays empty and "name" is never consulted.
      if (base::json_member(*content, "display_name")) {
        profile.display_name = string_member(*content, "display_name");
      } else {
        profile.display_name = string_member(*content, "name");
      }
      profile.nip05 = string_member(*content, "nip05");
    }
    // The agent flag comes from the event's tags, so it is set even when the content is valid JSON
    // but not an object.
    profile.is_agent = has_auth_tag(element);
    lookup.insert_or_assign(base::ascii_lowercase(*pubkey), std::move(profile));
  }
  // An empty lookup becomes nothing, which also makes `fetch_with_retry` spend its second attempt.
  if (lookup.empty()) return std::nullopt;
  return lookup;
}

runtime::awaitable<std::optional<queue::ProfileLookup>> fetch_prompt_profile_lookup(
    relay::RestClient rest, std::vector<std::string> keys, ContextLimits limits) {
  std::vector<nostr::PublicKey> parsed;
  for (const std::string& text : keys) {
    if (auto key = nostr::PublicKey::from_hex(text)) parsed.push_back(*key);
  }
  if (parsed.empty()) co_return std::nullopt;
  // The lambda holds its own copies of the client and keys, so each retry builds a fresh attempt
  // from the same inputs.
  auto attempt = [rest, parsed, limit = limits.attempt] {
    return profile_attempt(rest, parsed, limit);
  };
  auto lookup = fetch_with_retry(std::move(attempt), limits.retry_pause);
  co_return co_await std::move(lookup);
}

bool sender_is_agent(const std::vector<queue::BatchEvent>& events,
                     const queue::ProfileLookup* profiles) {
  if (!profiles || events.empty()) return false;
  // Only the last event's author is checked, by its hex text; without profiles or events the
  // sender is not an agent.
  auto it = profiles->find(events.back().event.pubkey.to_hex());
  return it != profiles->end() && it->second.is_agent;
}

}  // namespace tavrel::pool
