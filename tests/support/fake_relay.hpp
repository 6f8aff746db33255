// A fake of the relay's HTTP search interface for tests of code that reads through
// `relay::RestClient` (the prompt-context reads above all): an `http::Transport` that answers
// POST "/query" and "/count" from a fixture store of events (JSON objects, as a relay returns
// them), evaluating the NIP-01 filters of the request body.
//
// - Filters: "ids", "authors", "kinds", "#<letter>" tag filters, "since", "until" and "limit";
//   a list member matches when the event's value is one of the list (an empty list matches
//   nothing); a tag filter matches an event with a tag of that name whose second value is one of
//   the list. Any other member, or a member of the wrong type, makes the request a 400.
// - "/query" answers a JSON array: for each filter in turn, its matches newest first (equal
//   times: the lower id first), cut to its "limit". An event matched by two filters appears
//   twice, as with a relay that runs the filters one by one: readers must cope with that.
// - "/count" answers {"count": N} with the number of distinct stored events that match any
//   filter ("limit" is not applied).
// - A test may script the next replies of a path (`script`): a delay before the answer (the
//   caller's time limit may pass first; the wait is cancelled with the request), and a fixed
//   status and body instead of the store's answer. Scripted replies are used in order.
// - POST "/events" stores the event of the body (answering {"accepted": true}); a scripted reply
//   stores it only when it says so (`store_event`), as a relay that kept the event but answered
//   late or with an error would.
// - Every request is recorded with its path, parsed body and arrival time, before it is
//   answered.
//
// Header-only, for the harness test programs (it needs src/ and the runtime kit). Thread-safe:
// requests may come from many tasks at once.
#pragma once

#include <algorithm>
#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/http.hpp"
#include "runtime/time.hpp"

namespace tavrel::test {

// A JSON integer that is not negative (parsed text gives unsigned numbers, literals in C++ code
// signed ones).
inline bool is_count(const nlohmann::json& value) {
  return value.is_number_unsigned() ||
         (value.is_number_integer() && value.get<std::int64_t>() >= 0);
}

// Whether a JSON filter is one this fake can evaluate (see above).
inline bool nip01_filter_is_valid(const nlohmann::json& filter) {
  if (!filter.is_object()) return false;
  auto is_text_list = [](const nlohmann::json& v) {
    return v.is_array() &&
           std::all_of(v.begin(), v.end(), [](const nlohmann::json& e) { return e.is_string(); });
  };
  for (const auto& [key, value] : filter.items()) {
    if (key == "ids" || key == "authors") {
      if (!is_text_list(value)) return false;
    } else if (key == "kinds") {
      if (!value.is_array() || !std::all_of(value.begin(), value.end(), is_count)) return false;
    } else if (key == "since" || key == "until" || key == "limit") {
      if (!is_count(value)) return false;
    } else if (key.size() == 2 && key[0] == '#' &&
               ((key[1] >= 'a' && key[1] <= 'z') || (key[1] >= 'A' && key[1] <= 'Z'))) {
      if (!is_text_list(value)) return false;
    } else {
      return false;
    }
  }
  return true;
}

// Whether a (valid) JSON filter selects the event; "limit" is not looked at.
inline bool nip01_matches(const nlohmann::json& filter, const nlohmann::json& event) {
  auto listed = [](const nlohmann::json& list, const nlohmann::json& value) {
    return std::find(list.begin(), list.end(), value) != list.end();
  };
  auto member = [&](const char* name) -> const nlohmann::json* {
    auto it = event.find(name);
    return it == event.end() ? nullptr : &*it;
  };
  for (const auto& [key, value] : filter.items()) {
    if (key == "limit") continue;
    if (key == "ids" || key == "authors" || key == "kinds") {
      const char* name = key == "ids" ? "id" : key == "authors" ? "pubkey" : "kind";
      const nlohmann::json* v = member(name);
      if (!v || !listed(value, *v)) return false;
    } else if (key == "since" || key == "until") {
      const nlohmann::json* at = member("created_at");
      if (!at || !is_count(*at)) return false;
      const auto t = at->get<std::uint64_t>();
      const auto bound = value.get<std::uint64_t>();
      if (key == "since" ? t < bound : t > bound) return false;
    } else {
      const std::string name = key.substr(1);
      const nlohmann::json* tags = member("tags");
      bool found = false;
      if (tags && tags->is_array()) {
        for (const nlohmann::json& tag : *tags) {
          if (tag.is_array() && tag.size() >= 2 && tag[0] == name && listed(value, tag[1])) {
            found = true;
            break;
          }
        }
      }
      if (!found) return false;
    }
  }
  return true;
}

// The store's events that a filter selects: newest first (equal times: lower id first), at
// most "limit" of them.
inline std::vector<nlohmann::json> nip01_select(const nlohmann::json& filter,
                                                const std::vector<nlohmann::json>& store) {
  std::vector<nlohmann::json> out;
  for (const nlohmann::json& event : store) {
    if (nip01_matches(filter, event)) out.push_back(event);
  }
  auto time_of = [](const nlohmann::json& e) {
    auto it = e.find("created_at");
    return it != e.end() && is_count(*it) ? it->get<std::uint64_t>() : 0;
  };
  auto id_of = [](const nlohmann::json& e) {
    auto it = e.find("id");
    return it != e.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  std::stable_sort(out.begin(), out.end(), [&](const nlohmann::json& a, const nlohmann::json& b) {
    if (time_of(a) != time_of(b)) return time_of(a) > time_of(b);
    return id_of(a) < id_of(b);
  });
  if (auto limit = filter.find("limit"); limit != filter.end()) {
    out.resize(std::min<std::size_t>(out.size(), limit->get<std::uint64_t>()));
  }
  return out;
}

class FakeRelay : public http::Transport {
 public:
  struct Reply {
    // Waited before answering; cancelled with the request.
    std::chrono::milliseconds delay{0};
    // Answer with this status and body instead of the store's answer.
    std::optional<unsigned> status;
    std::string body;
    // For "/events": keep the submitted event even though the reply is scripted.
    bool store_event = false;
  };
  struct Seen {
    std::string path;               // "/query", "/count", ...
    nlohmann::json body;            // the parsed request body; null when it did not parse
    runtime::Clock::time_point at;  // when it arrived
  };

  explicit FakeRelay(std::vector<nlohmann::json> events = {}) : store_(std::move(events)) {}

  void add(nlohmann::json event) {
    std::lock_guard lock(mutex_);
    store_.push_back(std::move(event));
  }
  void set_events(std::vector<nlohmann::json> events) {
    std::lock_guard lock(mutex_);
    store_ = std::move(events);
  }
  // The next unscripted request to `path` gets `reply`.
  void script(const std::string& path, Reply reply) {
    std::lock_guard lock(mutex_);
    scripts_[path].push_back(std::move(reply));
  }

  std::vector<nlohmann::json> events() const {
    std::lock_guard lock(mutex_);
    return store_;
  }

  std::vector<Seen> requests() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  std::vector<Seen> requests(std::string_view path) const {
    std::vector<Seen> out;
    for (Seen& s : requests()) {
      if (s.path == path) out.push_back(std::move(s));
    }
    return out;
  }

  runtime::awaitable<expected<http::Response, http::Error>> send(http::Request request) override {
    auto url = http::parse_url(request.url);
    std::string path = url ? url->target : request.url;
    if (auto q = path.find('?'); q != std::string::npos) path.resize(q);
    nlohmann::json body = nlohmann::json::parse(request.body, nullptr, false);
    if (body.is_discarded()) body = nullptr;

    std::optional<Reply> scripted;
    std::vector<nlohmann::json> store;
    {
      std::lock_guard lock(mutex_);
      seen_.push_back(Seen{path, body, runtime::Clock::now()});
      auto it = scripts_.find(path);
      if (it != scripts_.end() && !it->second.empty()) {
        scripted = std::move(it->second.front());
        it->second.pop_front();
      }
      if (path == "/events" && body.is_object() && (!scripted || scripted->store_event)) {
        store_.push_back(body);
      }
      store = store_;
    }
    if (scripted && scripted->delay.count() > 0) co_await runtime::sleep(scripted->delay);
    if (scripted && scripted->status) co_return response(*scripted->status, scripted->body);
    co_return answer(request.method, path, body, store);
  }

 private:
  static http::Response response(unsigned status, std::string body) {
    http::Response r;
    r.status = status;
    r.headers.push_back({"Content-Type", "application/json"});
    r.body = std::move(body);
    return r;
  }

  static http::Response answer(const std::string& method, const std::string& path,
                               const nlohmann::json& filters,
                               const std::vector<nlohmann::json>& store) {
    if (method == "POST" && path == "/events") return response(200, R"({"accepted":true})");
    if (method != "POST" || (path != "/query" && path != "/count")) {
      return response(404, R"({"error":"not found"})");
    }
    if (!filters.is_array() ||
        !std::all_of(filters.begin(), filters.end(), nip01_filter_is_valid)) {
      return response(400, R"({"error":"invalid filter"})");
    }
    if (path == "/count") {
      std::set<std::string> ids;
      std::size_t anonymous = 0;
      for (const nlohmann::json& event : store) {
        const bool any = std::any_of(filters.begin(), filters.end(),
                                     [&](const auto& f) { return nip01_matches(f, event); });
        if (!any) continue;
        auto id = event.find("id");
        if (id != event.end() && id->is_string()) {
          ids.insert(id->get<std::string>());
        } else {
          ++anonymous;
        }
      }
      return response(200, nlohmann::json{{"count", ids.size() + anonymous}}.dump());
    }
    nlohmann::json out = nlohmann::json::array();
    for (const nlohmann::json& filter : filters) {
      for (nlohmann::json& event : nip01_select(filter, store)) out.push_back(std::move(event));
    }
    return response(200, out.dump());
  }

  mutable std::mutex mutex_;
  std::vector<nlohmann::json> store_;
  std::map<std::string, std::deque<Reply>> scripts_;
  std::vector<Seen> seen_;
};

}  // namespace tavrel::test
