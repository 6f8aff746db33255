/*
 * Adds and removes emoji reactions on events through the relay's HTTP interface; each step is best
 * effort and logged. `reaction_add` builds, signs and submits one reaction. `reaction_remove`
 * first queries for this key's reaction with that emoji on the event, then submits its removal.
 * `add_reactions` and `clear_reactions` run these over many events in groups. `ReactionGuard`
 * clears the eyes and working reactions of its events when destroyed, spawning that work only when
 * the calling thread runs its executor's io_context.
 */
#include "pool/posts/reactions.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <utility>

#include "base/log.hpp"
#include "nostr/filter.hpp"
#include "runtime/join.hpp"
#include "runtime/join_handle.hpp"
#include "sdk/builders.hpp"

namespace tavrel::pool {

namespace {

namespace asio = boost::asio;

// Whether the calling thread is one of the threads running the io_context behind `ex`, and that
// io_context is not stopping.
bool runtime_runs_here(const runtime::Executor& ex) {
  using Io = asio::io_context::executor_type;
  // Strands are unwrapped recursively down to an io_context executor, whose thread and stopped
  // state decide the answer.
  if (const auto* io = ex.target<Io>()) {
    return io->running_in_this_thread() && !io->context().stopped();
  }
  if (const auto* strand = ex.target<asio::strand<Io>>()) {
    return runtime_runs_here(strand->get_inner_executor());
  }
  if (const auto* strand = ex.target<asio::strand<runtime::Executor>>()) {
    return runtime_runs_here(strand->get_inner_executor());
  }
  // Any other executor type counts as not here, so a guard holding one never spawns its cleanup.
  return false;
}

// Runs `each` for every id, `kReactionGroupSize` ids at a time, a group's operations together.
template <class MakeOps>
runtime::awaitable<void> in_groups(std::vector<std::string> event_ids, MakeOps make_ops) {
  // Each group is awaited in full before the next starts, so at most `kReactionGroupSize` ids are
  // in flight at once. N ids make ceil(N / group size) groups, and the last group may be shorter.
  for (std::size_t start = 0; start < event_ids.size(); start += kReactionGroupSize) {
    const std::size_t end = std::min(event_ids.size(), start + kReactionGroupSize);
    std::vector<runtime::awaitable<void>> ops;
    for (std::size_t i = start; i < end; ++i) make_ops(ops, event_ids[i]);
    auto group = runtime::join_all(std::move(ops));
    co_await std::move(group);
  }
}

}  // namespace

runtime::awaitable<void> reaction_add(relay::RestClient rest, std::string event_id,
                                      std::string emoji, PostLimits limits) {
  const log::Field id_field("event_id", event_id);
  const log::Field emoji_field("emoji", emoji);
  auto target = nostr::EventId::from_hex(event_id);
  // An invalid ID, a timeout or a relay failure is logged only at debug level; build and sign
  // failures are logged as warnings.
  if (!target) {
    LOG_DEBUG(kPoolLogTarget, "reaction add: invalid event ID: " + target.error().message,
              id_field, emoji_field);
    co_return;
  }
  auto reaction = sdk::builders::build_reaction(*target, emoji);
  if (!reaction) {
    LOG_WARN(kPoolLogTarget, "reaction add: build failed: " + reaction.error().to_string(),
             id_field, emoji_field);
    co_return;
  }
  auto event = nostr::sign_event(std::move(*reaction), rest.keys());
  if (!event) {
    LOG_WARN(kPoolLogTarget, "reaction add: sign failed: " + event.error().message, id_field,
             emoji_field);
    co_return;
  }
  auto submit = submit_within(std::move(rest), std::move(*event), limits.reaction_add);
  const TimedAnswer answer = co_await std::move(submit);
  if (!answer) {
    LOG_DEBUG(kPoolLogTarget, "reaction add timed out", id_field, emoji_field);
  } else if (!*answer) {
    LOG_DEBUG(kPoolLogTarget, "reaction add failed: " + answer->error().to_string(), id_field,
              emoji_field);
  }
}

runtime::awaitable<void> reaction_remove(relay::RestClient rest, std::string event_id,
                                         std::string emoji, PostLimits limits) {
  const log::Field id_field("event_id", event_id);
  const log::Field emoji_field("emoji", emoji);
  nostr::Filter filter;
  // Asks only for kind-7 reaction events written by this client's own key and tagged with the
  // event, so reactions by others are never touched.
  filter.with_kinds({7}).with_authors({rest.public_key()});
  filter.tag('e', {event_id});
  std::vector<nostr::Filter> filters{std::move(filter)};
  auto lookup = query_within(rest, std::move(filters), limits.reaction_lookup);
  const TimedAnswer answer = co_await std::move(lookup);
  if (!answer) {
    LOG_DEBUG(kPoolLogTarget, "reaction remove: query timed out", id_field, emoji_field);
    co_return;
  }
  if (!*answer) {
    LOG_DEBUG(kPoolLogTarget, "reaction remove: query failed: " + answer->error().to_string(),
              id_field, emoji_field);
    co_return;
  }
  const nlohmann::json& events = **answer;
  const std::string* reaction_id = nullptr;
  // The first entry in the answer's order with a string id and content equal to the emoji wins, so
  // one call removes at most one reaction. Entries that are not objects are skipped, and an answer
  // that is not an array finds nothing.
  if (events.is_array()) {
    for (const nlohmann::json& event : events) {
      if (!event.is_object()) continue;
      auto content = event.find("content");
      auto id = event.find("id");
      if (content != event.end() && content->is_string() &&
          content->get_ref<const std::string&>() == emoji && id != event.end() &&
          id->is_string()) {
        reaction_id = &id->get_ref<const std::string&>();
        break;
      }
    }
  }
  if (reaction_id == nullptr) {
    LOG_DEBUG(kPoolLogTarget, "reaction remove: no reaction event found", id_field, emoji_field);
    co_return;
  }
  // The matched id is parsed as hex before a removal is built for it.
  auto reaction = nostr::EventId::from_hex(*reaction_id);
  if (!reaction) {
    LOG_DEBUG(kPoolLogTarget,
              "reaction remove: invalid reaction event ID: " + reaction.error().message, id_field,
              emoji_field);
    co_return;
  }
  auto deletion = sdk::builders::build_remove_reaction(*reaction);
  if (!deletion) {
    LOG_WARN(kPoolLogTarget, "reaction remove: build failed: " + deletion.error().to_string(),
             id_field, emoji_field);
    co_return;
  }
  auto event = nostr::sign_event(std::move(*deletion), rest.keys());
  if (!event) {
    LOG_WARN(kPoolLogTarget, "reaction remove: sign failed: " + event.error().message, id_field,
             emoji_field);
    co_return;
  }
  auto submit = submit_within(std::move(rest), std::move(*event), limits.reaction_delete);
  const TimedAnswer submitted = co_await std::move(submit);
  if (!submitted) {
    LOG_DEBUG(kPoolLogTarget, "reaction remove timed out", id_field, emoji_field);
  } else if (!*submitted) {
    LOG_DEBUG(kPoolLogTarget, "reaction remove failed: " + submitted->error().to_string(),
              id_field, emoji_field);
  }
}

runtime::awaitable<void> add_reactions(relay::RestClient rest, std::vector<std::string> event_ids,
                                       std::string emoji, PostLimits limits) {
  // The lambda holds references to this coroutine's parameters, which stay alive because this
  // frame waits for every group. `reaction_add` takes its parameters by value.
  auto make = [&](std::vector<runtime::awaitable<void>>& ops, const std::string& id) {
    ops.push_back(reaction_add(rest, id, emoji, limits));
  };
  auto groups = in_groups(std::move(event_ids), make);
  co_await std::move(groups);
}

runtime::awaitable<void> clear_reactions(relay::RestClient rest,
                                         std::vector<std::string> event_ids, PostLimits limits) {
  auto make = [&](std::vector<runtime::awaitable<void>>& ops, const std::string& id) {
    // Each id gets two removals in the same group, one per emoji, so a group runs twice as many
    // operations as it has ids.
    ops.push_back(reaction_remove(rest, id, std::string(kEyesEmoji), limits));
    ops.push_back(reaction_remove(rest, id, std::string(kWorkingEmoji), limits));
  };
  auto groups = in_groups(std::move(event_ids), make);
  co_await std::move(groups);
}

ReactionGuard::ReactionGuard(std::vector<std::string> event_ids,
                             std::optional<relay::RestClient> client, runtime::Executor ex,
                             PostLimits limits)
    : event_ids_(std::move(event_ids)),
      client_(std::move(client)),
      ex_(std::move(ex)),
      limits_(limits) {}

// The moved-from guard is left without a client, so its destructor returns at once and the
// reactions are cleared by one guard only.
ReactionGuard::ReactionGuard(ReactionGuard&& other) noexcept
    : event_ids_(std::move(other.event_ids_)),
      client_(std::exchange(other.client_, std::nullopt)),
      ex_(std::move(other.ex_)),
      limits_(other.limits_) {}

ReactionGuard::~ReactionGuard() {
  if (!client_) return;
  // The client and ids are taken out first, so the guard holds neither afterwards, whether or not
  // removal is spawned.
  relay::RestClient client = std::move(*client_);
  client_.reset();
  std::vector<std::string> ids = std::move(event_ids_);
  // Off the runtime's threads, or with its io_context stopped, nothing is spawned and the
  // reactions stay in place.
  if (!runtime_runs_here(ex_)) return;
  // The removal runs on `ex_` as a spawned task that the destructor does not wait for.
  auto removal = clear_reactions(std::move(client), std::move(ids), limits_);
  (void)runtime::spawn(ex_, std::move(removal));
}

}  // namespace tavrel::pool
