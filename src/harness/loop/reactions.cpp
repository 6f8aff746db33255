/*
 * Takes back the agent's eyes reaction from a list of events, one event after another. For each
 * event it queries the relay for the agent's reactions that tag the event and picks the first
 * whose content is the eyes emoji. It then builds a removal for that reaction, signs it with the
 * agent's keys and submits it. The query and the submission each run under their own time limit.
 * Any failure is logged and ends the work for that event only, so the next event is still handled.
 */
#include "harness/loop/reactions.hpp"

#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "pool/context/context_fetch.hpp"
#include "runtime/time.hpp"
#include "sdk/builders.hpp"

namespace tavrel {
namespace {

// Kind 7 is the Nostr reaction kind.
constexpr std::uint16_t kReactionKind = 7;

// Every line carries the target event's id and the emoji, so the lines for one event can be
// grouped.
void log_removal(log::Level level, const std::string& message, const std::string& event_id) {
  log::emit(level, pool::kPoolLogTarget, message,
            {{"event_id", event_id}, {"emoji", kSeenReaction}});
}

// The id text of the first eyes reaction in the answer, if any.
std::optional<std::string> first_seen_reaction(const nlohmann::json& answer) {
  // Malformed answers are tolerated: a non-array yields nothing, and entries without a string
  // `content` and a string `id` are skipped rather than failing the search.
  if (!answer.is_array()) return std::nullopt;
  for (const auto& event : answer) {
    if (!event.is_object()) continue;
    auto content = event.find("content");
    auto id = event.find("id");
    if (content == event.end() || id == event.end() || !content->is_string() || !id->is_string())
      continue;
    if (content->get_ref<const std::string&>() == kSeenReaction) return id->get<std::string>();
  }
  return std::nullopt;
}

runtime::awaitable<void> remove_one(const relay::RestClient& client, const nostr::Keys& keys,
                                    const std::string& event_id,
                                    runtime::Clock::duration limit) {
  // The filter matches only reactions authored by the agent's own public key that tag this event
  // through an 'e' tag.
  std::vector<nostr::Filter> filters(1);
  filters[0].with_kinds({kReactionKind}).with_authors({keys.public_key()}).tag('e', {event_id});
  // `with_timeout` gives an empty result when the limit runs out and otherwise the query's own
  // success-or-error value, which is why two checks follow.
  auto answer = co_await runtime::with_timeout(limit, client.query(std::move(filters)));
  if (!answer) {
    log_removal(log::Level::kDebug, "reaction remove: query timed out", event_id);
    co_return;
  }
  if (!*answer) {
    log_removal(log::Level::kDebug, "reaction remove: query failed: " + answer->error().to_string(),
                event_id);
    co_return;
  }
  const auto reaction_id = first_seen_reaction(**answer);
  if (!reaction_id) {
    log_removal(log::Level::kDebug, "reaction remove: no reaction event found", event_id);
    co_return;
  }
  // The id comes from the relay as text, so it is parsed before use; an id that does not parse
  // ends the work for this event.
  auto parsed = nostr::EventId::from_hex(*reaction_id);
  if (!parsed) {
    log_removal(log::Level::kDebug, "reaction remove: invalid reaction event ID: " + parsed.error().message,
                event_id);
    co_return;
  }
  auto removal = sdk::builders::build_remove_reaction(*parsed);
  if (!removal) {
    // Build and sign failures are local and logged at warn, while relay-side failures stay at
    // debug.
    log_removal(log::Level::kWarn, "reaction remove: build failed: " + removal.error().to_string(),
                event_id);
    co_return;
  }
  auto signed_removal = nostr::sign_event(std::move(*removal), keys);
  if (!signed_removal) {
    log_removal(log::Level::kWarn, "reaction remove: sign failed: " + signed_removal.error().message,
                event_id);
    co_return;
  }
  auto submitted =
      co_await runtime::with_timeout(limit, client.submit_event(std::move(*signed_removal)));
  if (!submitted) {
    log_removal(log::Level::kDebug, "reaction remove timed out", event_id);
  } else if (!*submitted) {
    log_removal(log::Level::kDebug, "reaction remove failed: " + submitted->error().to_string(),
                event_id);
  }
}

}  // namespace

runtime::awaitable<void> remove_seen_reactions(relay::RestClient client,
                                               std::shared_ptr<const nostr::Keys> keys,
                                               std::vector<std::string> event_ids,
                                               runtime::Clock::duration step_limit) {
  // Ids are handled strictly in turn, each awaited before the next. Each id costs at most two
  // timed steps, so with the 1 s default the worst case is about 2 s per event. The keys stay
  // alive through the shared pointer held in the coroutine frame.
  for (const auto& event_id : event_ids) co_await remove_one(client, *keys, event_id, step_limit);
}

}  // namespace tavrel
