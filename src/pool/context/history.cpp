/*
 * Reads and shapes the three kinds of conversation history from relay search answers. Each public
 * fetch wraps an attempt coroutine in `fetch_with_retry`. The attempt builds filters, runs
 * `search_once` under the attempt limit and hands the JSON answer to the matching parser. The
 * parser turns events into context messages with `json_to_context_message`, orders them oldest
 * first and sets the truncated flag and total. Thread reads also have a separate reply count,
 * `fetch_thread_total`, which `raise_thread_total` folds into the total. Nothing is kept between
 * calls.
 */
#include "pool/context/history.hpp"

#include <algorithm>
#include <limits>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/ascii.hpp"
#include "base/json_member.hpp"
#include "base/log.hpp"
#include "base/time_text.hpp"

namespace tavrel::pool {
namespace {

// The seconds the calendar holds: -262143-01-01T00:00:00 to +262142-12-31T23:59:59, the same
// range the canvas section accepts. Years outside 0..9999 are written in the expanded form
// ("+10000-01-01T00:00:00+00:00"); only seconds beyond the calendar become plain numbers.
constexpr std::int64_t kFirstCalendarSecond = -8334601228800;
// Both bounds are inclusive in `seconds_text`.
constexpr std::int64_t kLastCalendarSecond = 8210266876799;

// Unsigned addition wraps, and a sum below an operand shows it did; the result is then held at the
// maximum. Example: max + 1 wraps to 0, which is below max, so max is returned.
std::uint32_t saturating_add(std::uint32_t a, std::uint32_t b) {
  const std::uint32_t sum = a + b;
  return sum < a ? std::numeric_limits<std::uint32_t>::max() : sum;
}

// The product is taken in 64 bits, which two 32-bit factors cannot overflow, and then clamped.
// Example: 2,000,000,000 × 3 gives 4,294,967,295.
std::uint32_t saturating_mul(std::uint32_t a, std::uint32_t b) {
  const std::uint64_t product = static_cast<std::uint64_t>(a) * b;
  return product > std::numeric_limits<std::uint32_t>::max()
             ? std::numeric_limits<std::uint32_t>::max()
             : static_cast<std::uint32_t>(product);
}

// "created_at" when it is a non-negative integer (every such JSON integer fits 64 bits).
std::optional<std::uint64_t> created_at_of(const nlohmann::json& event) {
  return base::json_unsigned_member(event, "created_at");
}

// An event without a usable created_at sorts as time 0, before every dated event.
std::uint64_t sort_key(const nlohmann::json& event) { return created_at_of(event).value_or(0); }

// Only an integer kind equal to the reset kind counts; a kind written as a string or a float does
// not.
bool is_reset_marker(const nlohmann::json& event) {
  const nlohmann::json* kind = base::json_member(event, "kind");
  return kind && kind->is_number_integer() && *kind == kDmResetKind;
}

// Example: 0 gives "1970-01-01T00:00:00+00:00", while a value below the first calendar second,
// such as -9000000000000, comes back as that number in text.
std::string seconds_text(std::int64_t seconds) {
  if (seconds < kFirstCalendarSecond || seconds > kLastCalendarSecond) {
    return std::to_string(seconds);
  }
  return base::rfc3339_utc_seconds(seconds, base::Rfc3339Offset::kPlusZero);
}

template <class Item, class Key>
void sort_oldest_first(std::vector<Item>& items, Key key) {
  // A stable sort, so items with equal keys keep the relay's order.
  std::stable_sort(items.begin(), items.end(),
                   [&](const Item& a, const Item& b) { return key(a) < key(b); });
}

// Matches the given kinds of events whose h tag is the channel's UUID text.
nostr::Filter conversation_filter(const base::Uuid& channel, std::vector<std::uint16_t> kinds) {
  nostr::Filter filter;
  filter.with_kinds(std::move(kinds));
  filter.tag('h', {channel.to_string()});
  return filter;
}

// The added e tag narrows the search to messages that reference the root.
nostr::Filter thread_messages_filter(const base::Uuid& channel, const std::string& root) {
  nostr::Filter filter = conversation_filter(channel, {kChatMessageKind, kThreadMessageKind});
  filter.tag('e', {root});
  return filter;
}

// What the thread and DM attempts log on failure, and which fields they carry.
struct AttemptLog {
  std::string_view read;  // "thread", "channel", "DM"
  std::string channel_id;
  std::optional<std::string> root;

  // The root field is present only for thread reads.
  std::vector<log::Field> fields() const {
    std::vector<log::Field> out{{"channel_id", channel_id}};
    if (root) out.emplace_back("root", *root);
    return out;
  }
};

// One search under the attempt limit; nothing (after a warning) when it timed out or failed.
runtime::awaitable<std::optional<nlohmann::json>> search_once(relay::RestClient rest,
                                                              std::vector<nostr::Filter> filters,
                                                              runtime::Clock::duration limit,
                                                              AttemptLog what) {
  // One search only; callers wrap it in `fetch_with_retry`, and the same "will retry" message is
  // logged on either attempt.
  auto search = query_within(std::move(rest), std::move(filters), limit);
  auto answer = co_await std::move(search);
  // Outer error: the attempt limit passed first.
  if (!answer) {
    log::emit(log::Level::kWarn, kPoolLogTarget,
              std::string(what.read) + " context fetch timed out — will retry", what.fields());
    co_return std::nullopt;
  }
  // Inner error: the relay answered with an error.
  if (!*answer) {
    log::emit(log::Level::kWarn, kPoolLogTarget,
              std::string(what.read) + " context fetch failed: " + answer->error().to_string() +
                  " — will retry",
              what.fields());
    co_return std::nullopt;
  }
  co_return std::move(**answer);
}

runtime::awaitable<std::optional<ThreadRead>> thread_attempt(relay::RestClient rest,
                                                             base::Uuid channel, std::string root,
                                                             std::uint32_t n,
                                                             nostr::PublicKey agent,
                                                             runtime::Clock::duration limit) {
  // An id that does not parse gives nothing without a log line, which still makes
  // `fetch_with_retry` pause and try again.
  const auto root_id = nostr::EventId::from_hex(root);
  if (!root_id) co_return std::nullopt;
  // Three filters go in one search: the root by id, up to n + 1 replies, and the same replies
  // limited to the agent's own, so the agent's reply is found even when other replies fill the
  // limit.
  nostr::Filter root_filter;
  root_filter.with_ids({*root_id});
  nostr::Filter replies = thread_messages_filter(channel, root);
  // n + 1 so that finding more than n replies shows the thread was cut. The addition saturates, so
  // n at the maximum does not wrap to 0.
  replies.with_limit(saturating_add(n, 1));
  nostr::Filter own_replies = replies;
  own_replies.with_authors({agent});
  std::vector<nostr::Filter> filters{std::move(root_filter), std::move(replies),
                                     std::move(own_replies)};
  auto search = search_once(std::move(rest), std::move(filters), limit,
                            AttemptLog{"thread", channel.to_string(), root});
  auto answer = co_await std::move(search);
  if (!answer) co_return std::nullopt;
  co_return parse_nostr_thread_response_with_meta(*answer, root, n, agent);
}

// The channel attempt: the outer optional is empty when the search failed (worth a second
// attempt); an answer without messages is final.
runtime::awaitable<std::optional<std::optional<queue::ConversationContext>>> channel_attempt(
    relay::RestClient rest, base::Uuid channel, std::uint32_t n, runtime::Clock::duration limit) {
  // Thread replies are dropped after the search, so three times n events are asked for to leave
  // room; n = 20 asks for 60.
  nostr::Filter filter = conversation_filter(channel, {kChatMessageKind, kThreadMessageKind});
  filter.with_limit(saturating_mul(n, 3));
  std::vector<nostr::Filter> filters{std::move(filter)};
  auto search = search_once(std::move(rest), std::move(filters), limit,
                            AttemptLog{"channel", channel.to_string(), std::nullopt});
  auto answer = co_await std::move(search);
  if (!answer) co_return std::nullopt;
  co_return parse_nostr_channel_response(*answer, n);
}

runtime::awaitable<std::optional<queue::ConversationContext>> dm_attempt(
    relay::RestClient rest, base::Uuid channel, std::uint32_t n, runtime::Clock::duration limit) {
  nostr::Filter filter =
      conversation_filter(channel, {kChatMessageKind, kThreadMessageKind, kDmResetKind});
  // Exactly n events are asked for, with reset markers counting toward the limit.
  filter.with_limit(n);
  std::vector<nostr::Filter> filters{std::move(filter)};
  auto search = search_once(std::move(rest), std::move(filters), limit,
                            AttemptLog{"DM", channel.to_string(), std::nullopt});
  auto answer = co_await std::move(search);
  if (!answer) co_return std::nullopt;
  co_return parse_nostr_dm_response(*answer, n);
}

}  // namespace

// An event whose content is missing or not text is dropped entirely; a missing author becomes
// "unknown".
std::optional<queue::ContextMessage> json_to_context_message(const nlohmann::json& event) {
  const nlohmann::json* content = base::json_member(event, "content");
  if (!content || !content->is_string()) return std::nullopt;
  queue::ContextMessage message;
  message.content = content->get<std::string>();
  const nlohmann::json* pubkey = base::json_member(event, "pubkey");
  message.author = pubkey && pubkey->is_string() ? pubkey->get<std::string>() : "unknown";

  const nlohmann::json* created_at = base::json_member(event, "created_at");
  if (!created_at) {
    message.timestamp = "unknown";
  } else if (created_at->is_string()) {
    message.timestamp = created_at->get<std::string>();
  } else if (auto seconds = base::json_signed(*created_at)) {
    message.timestamp = seconds_text(*seconds);
  } else {
    message.timestamp = "unknown";
  }
  return message;
}

// A reply is an e tag of at least four entries whose fourth is "reply" or "root"; a three-entry e
// tag does not count.
bool is_thread_reply_json(const nlohmann::json& event) {
  const nlohmann::json* tags = base::json_member(event, "tags");
  if (!tags || !tags->is_array()) return false;
  for (const nlohmann::json& tag : *tags) {
    if (!tag.is_array() || tag.size() < 4) continue;
    if (!tag[0].is_string() || tag[0] != "e" || !tag[3].is_string()) continue;
    if (tag[3] == "reply" || tag[3] == "root") return true;
  }
  return false;
}

std::optional<queue::ConversationContext> parse_nostr_channel_response(const nlohmann::json& reply,
                                                                       std::uint32_t n) {
  if (!reply.is_array()) return std::nullopt;
  std::vector<std::pair<std::uint64_t, queue::ContextMessage>> candidates;
  for (const nlohmann::json& element : reply) {
    // Thread replies are left out, so channel history holds only top-level messages.
    if (is_thread_reply_json(element)) continue;
    auto message = json_to_context_message(element);
    if (message) candidates.emplace_back(sort_key(element), std::move(*message));
  }
  sort_oldest_first(candidates, [](const auto& c) { return c.first; });
  // Truncated when more than n messages remain, or when the relay filled the search limit.
  // Example: n = 10 and 30 events returned, 8 of them top-level, is truncated though only 8 are
  // kept.
  const bool truncated = candidates.size() > n || reply.size() >= saturating_mul(n, 3);
  if (candidates.size() > n) {
    // The list is sorted oldest first, so erasing from the front keeps the newest n.
    candidates.erase(candidates.begin(), candidates.end() - static_cast<std::ptrdiff_t>(n));
  }
  // Checked after the truncation flag; with no messages left the result is nothing, even when the
  // search was full.
  if (candidates.empty()) return std::nullopt;
  queue::ConversationContext context;
  context.kind = queue::ConversationKind::Channel;
  context.truncated = truncated;
  // When truncated, the total is a lower bound of the kept count plus one: 10 kept and truncated
  // gives 11.
  context.total = candidates.size() + (truncated ? 1 : 0);
  for (auto& c : candidates) context.messages.push_back(std::move(c.second));
  return context;
}

std::optional<queue::ConversationContext> parse_nostr_dm_response(const nlohmann::json& reply,
                                                                  std::uint32_t n) {
  if (!reply.is_array()) return std::nullopt;
  // The newest reset marker with a valid created_at sets the cut-off; markers without one are
  // ignored.
  std::optional<std::uint64_t> reset_point;
  for (const nlohmann::json& element : reply) {
    if (!is_reset_marker(element)) continue;
    const auto at = created_at_of(element);
    if (at && (!reset_point || *at > *reset_point)) reset_point = at;
  }
  std::vector<std::pair<std::uint64_t, queue::ContextMessage>> candidates;
  for (const nlohmann::json& element : reply) {
    if (is_reset_marker(element)) continue;
    const std::uint64_t key = sort_key(element);
    // A message strictly older than the reset is dropped, while one from the same second is kept.
    // An undated message sorts as 0 and is dropped unless the reset itself is at 0.
    if (reset_point && key < *reset_point) continue;
    auto message = json_to_context_message(element);
    if (message) candidates.emplace_back(key, std::move(*message));
  }
  if (candidates.empty()) return std::nullopt;
  sort_oldest_first(candidates, [](const auto& c) { return c.first; });
  queue::ConversationContext context;
  context.kind = queue::ConversationKind::Dm;
  // Truncated once the kept count reaches n. Example: n = 5 with 5 messages after the reset gives
  // truncated and a total of 6.
  context.truncated = candidates.size() >= n;
  context.total = candidates.size() + (context.truncated ? 1 : 0);
  for (auto& c : candidates) context.messages.push_back(std::move(c.second));
  return context;
}

std::optional<ThreadRead> parse_nostr_thread_response_with_meta(const nlohmann::json& reply,
                                                                std::string_view root_id,
                                                                std::uint32_t n,
                                                                const nostr::PublicKey& agent) {
  if (!reply.is_array()) return std::nullopt;
  struct Reply {
    std::string id;
    std::uint64_t key = 0;
    bool by_agent = false;
    queue::ContextMessage message;
  };
  const std::string agent_hex = agent.to_hex();
  std::optional<queue::ContextMessage> root;
  std::vector<Reply> replies;
  std::unordered_set<std::string> seen;
  // The event with the root id becomes the root; every other event is a reply, kept once per id.
  for (const nlohmann::json& element : reply) {
    auto message = json_to_context_message(element);
    if (!message) continue;
    const nlohmann::json* id_member = base::json_member(element, "id");
    std::string id = id_member && id_member->is_string() ? id_member->get<std::string>() : "";
    if (id == root_id) {
      root = std::move(*message);
      continue;
    }
    // Dropping repeated ids matters because the agent's replies can come back from both reply
    // filters; events without a string id share the id "", so only the first of them is kept.
    if (!seen.insert(id).second) continue;
    // The author is compared with the agent's hex key ignoring ASCII case.
    const bool by_agent = base::equal_ignoring_ascii_case(message->author, agent_hex);
    replies.push_back(Reply{std::move(id), sort_key(element), by_agent, std::move(*message)});
  }
  // `found` is taken before cutting to n and feeds both the truncated flag and the total.
  const std::size_t found = replies.size();

  std::optional<Reply> agent_latest;
  for (const Reply& r : replies) {
    // With >=, among the agent's replies at the same second the last one in answer order wins.
    if (r.by_agent && (!agent_latest || r.key >= agent_latest->key)) agent_latest = r;
  }
  // With more than n replies, the n newest are kept: a stable sort newest first, then cut to n.
  if (replies.size() > n) {
    std::stable_sort(replies.begin(), replies.end(),
                     [](const Reply& a, const Reply& b) { return a.key > b.key; });
    replies.resize(n);
  }
  // When the agent's latest reply was cut, it replaces the oldest kept reply, so the count stays
  // n. Example: n = 2 with replies at 1 (agent), 2 and 3 keeps 3 and 2; then the reply at 2 is
  // replaced, giving 1 and 3.
  if (agent_latest && !replies.empty() &&
      std::none_of(replies.begin(), replies.end(),
                   [&](const Reply& r) { return r.id == agent_latest->id; })) {
    sort_oldest_first(replies, [](const Reply& r) { return r.key; });
    replies.front() = std::move(*agent_latest);
  }
  // Sorted again because the replacement may have broken the order.
  sort_oldest_first(replies, [](const Reply& r) { return r.key; });

  ThreadRead read;
  read.root_found = root.has_value();
  if (root) read.context.messages.push_back(std::move(*root));
  for (Reply& r : replies) read.context.messages.push_back(std::move(r.message));
  // An answer with neither root nor replies gives nothing, which makes `fetch_with_retry` try
  // again.
  if (read.context.messages.empty()) return std::nullopt;
  read.context.kind = queue::ConversationKind::Thread;
  read.context.truncated = found > n;
  // Root and 12 replies with n = 10 give 11 messages shown, truncated, total 13.
  read.context.total = found + (read.root_found ? 1 : 0);
  return read;
}

// Built like the replies filter but with a limit of 0, for the count request.
nostr::Filter thread_total_filter(const base::Uuid& channel, const nostr::EventId& root) {
  nostr::Filter filter = thread_messages_filter(channel, root.to_hex());
  filter.with_limit(0);
  return filter;
}

// The count covers replies only, so one is added when the root was found, and max means the total
// never drops. Example: total 11 with the root and a count of 40 gives 41.
void raise_thread_total(queue::ConversationContext& context, std::uint64_t count, bool root_found) {
  const std::uint64_t counted =
      root_found && count < std::numeric_limits<std::uint64_t>::max() ? count + 1 : count;
  context.total = std::max(context.total, counted);
}

runtime::awaitable<std::optional<ThreadRead>> fetch_thread_context(
    relay::RestClient rest, base::Uuid channel, std::string root_id, std::uint32_t n,
    nostr::PublicKey agent, ContextLimits limits) {
  // Lowercased so the e-tag filter and the root id comparison in the parser use lowercase hex.
  const std::string root = base::ascii_lowercase(root_id);
  // Captures by value, so each attempt's coroutine owns its inputs.
  auto attempt = [rest, channel, root, n, agent, limit = limits.attempt] {
    return thread_attempt(rest, channel, root, n, agent, limit);
  };
  auto read = fetch_with_retry(std::move(attempt), limits.retry_pause);
  co_return co_await std::move(read);
}

runtime::awaitable<std::optional<std::uint64_t>> fetch_thread_total(relay::RestClient rest,
                                                                    nostr::Filter filter,
                                                                    ContextLimits limits) {
  // The channel id is read back from the filter for the log fields only; it is empty when the
  // filter has no h tag.
  const std::vector<std::string>* channel = filter.tag_values('h');
  const std::string channel_id = channel && !channel->empty() ? channel->front() : "";
  std::vector<nostr::Filter> filters{std::move(filter)};
  // A single attempt under the shorter thread-total limit, with no retry.
  auto count = count_within(std::move(rest), std::move(filters), limits.thread_total);
  auto answer = co_await std::move(count);
  if (!answer) {
    LOG_DEBUG(kPoolLogTarget, "thread context count timed out; using sentinel minimum",
              {"channel_id", channel_id});
    co_return std::nullopt;
  }
  if (!*answer) {
    LOG_DEBUG(kPoolLogTarget,
              "thread context count failed; using sentinel minimum: " + answer->error().to_string(),
              {"channel_id", channel_id});
    co_return std::nullopt;
  }
  // A missing or non-unsigned "count" gives nothing, the same as a failed request.
  co_return base::json_unsigned_member(**answer, "count");
}

runtime::awaitable<std::optional<queue::ConversationContext>> fetch_channel_context(
    relay::RestClient rest, base::Uuid channel, std::uint32_t n, ContextLimits limits) {
  auto attempt = [rest, channel, n, limit = limits.attempt] {
    return channel_attempt(rest, channel, n, limit);
  };
  auto read = fetch_with_retry(std::move(attempt), limits.retry_pause);
  auto context = co_await std::move(read);
  // Both two failed attempts and an answer without messages end as nothing; only a failed search
  // triggers the second attempt.
  if (!context) co_return std::nullopt;
  co_return std::move(*context);
}

runtime::awaitable<std::optional<queue::ConversationContext>> fetch_dm_context(
    relay::RestClient rest, base::Uuid channel, std::uint32_t n, ContextLimits limits) {
  auto attempt = [rest, channel, n, limit = limits.attempt] {
    return dm_attempt(rest, channel, n, limit);
  };
  // Unlike the channel read, a DM answer without messages gives nothing at the attempt level, so
  // it also gets a second attempt.
  auto read = fetch_with_retry(std::move(attempt), limits.retry_pause);
  co_return co_await std::move(read);
}

}  // namespace tavrel::pool
