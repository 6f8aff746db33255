/*
 * Keeps, per channel, the post ids the running turn has made, and decides whether an incoming
 * event belongs to a conversation the running batch already covers. The table is one
 * function-local static created on first use, and each access holds its mutex only for a single
 * lookup or update.
 */
#include "steer_scope.hpp"

#include <algorithm>
#include <deque>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "base/ascii.hpp"
#include "base/utf8.hpp"
#include "queue/prompt_records.hpp"

namespace tavrel::steer_scope {
namespace {

struct TurnPosts {
  std::mutex mutex;
  std::unordered_map<base::Uuid, std::deque<std::string>> posts;
};

TurnPosts& turn_posts() {
  static TurnPosts table;
  return table;
}

std::vector<std::string> posts_of(const base::Uuid& channel) {
  TurnPosts& table = turn_posts();
  std::lock_guard lock(table.mutex);
  auto it = table.posts.find(channel);
  if (it == table.posts.end()) return {};
  return {it->second.begin(), it->second.end()};
}

}  // namespace

void turn_started(const base::Uuid& channel) {
  TurnPosts& table = turn_posts();
  std::lock_guard lock(table.mutex);
  table.posts.erase(channel);
}

void note_post(const base::Uuid& channel, std::string_view post_id) {
  TurnPosts& table = turn_posts();
  std::lock_guard lock(table.mutex);
  std::deque<std::string>& list = table.posts[channel];
  while (list.size() >= kMaxTurnPosts) list.pop_front();
  list.push_back(base::ascii_lowercase(post_id));
}

std::string conversation_of(const nostr::Event& event) {
  auto thread = queue::parse_thread_tags(event);
  if (thread.root) return base::ascii_lowercase(base::trim_unicode_whitespace(*thread.root));
  return event.id.to_hex();
}

std::optional<std::string> scope(const nostr::Event& event, const queue::FlushBatch& batch) {
  const std::vector<std::string> posts = posts_of(batch.channel);
  std::string conversation = conversation_of(event);
  // An event counts as inside when its id is the conversation itself or when it shares that
  // conversation. This holds whether the event is still queued in the batch or was interrupted.
  auto inside = [&](const queue::BatchEvent& e) {
    return e.event.id.to_hex() == conversation || conversation_of(e.event) == conversation;
  };
  if (std::any_of(batch.events.begin(), batch.events.end(), inside) ||
      std::any_of(batch.interrupted.begin(), batch.interrupted.end(), inside)) {
    return std::nullopt;
  }
  if (std::find(posts.begin(), posts.end(), conversation) != posts.end()) return std::nullopt;
  return conversation;
}

}  // namespace tavrel::steer_scope
