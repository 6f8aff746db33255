/*
 * Keeps deferred ids in one function-local static deque guarded by its mutex. defer_seen appends
 * and evicts the front when full; take_deferred_seen removes the first match by linear search.
 */
#include "task_routing/seen.hpp"

#include <algorithm>
#include <deque>
#include <mutex>
#include <string>

namespace tavrel::task_routing {
namespace {

struct DeferredSeen {
  std::mutex mutex;
  std::deque<std::string> ids;
};

DeferredSeen& deferred() {
  // A function-local static, so it is built on first use and its initialisation is thread-safe.
  static DeferredSeen list;
  return list;
}

}  // namespace

void defer_seen(std::string_view event_id) {
  DeferredSeen& list = deferred();
  std::lock_guard lock(list.mutex);
  if (list.ids.size() >= kMaxDeferredSeen) list.ids.pop_front();
  list.ids.emplace_back(event_id);
}

bool take_deferred_seen(std::string_view event_id) {
  DeferredSeen& list = deferred();
  std::lock_guard lock(list.mutex);
  auto it = std::find(list.ids.begin(), list.ids.end(), event_id);
  if (it == list.ids.end()) return false;
  list.ids.erase(it);
  return true;
}

}  // namespace tavrel::task_routing
