#include "relay/frame_check.hpp"

#include <algorithm>
#include <boost/asio/this_coro.hpp>
#include <memory>

#include "runtime/blocking.hpp"
#include "runtime/task.hpp"

namespace tavrel::relay {
namespace {

// The curve form of recently seen authors' keys. Reading a key into curve form costs a square
// root, about a tenth of a signature check, and a channel's events come from a few authors.
// Bounded; one per thread, so it needs no lock.
class AuthorKeys {
 public:
  std::optional<nostr::XOnlyPublicKey> curve_form(const nostr::PublicKey& key) {
    for (const Entry& e : entries_) {
      if (e.key == key) return e.xonly;
    }
    auto xonly = key.xonly();
    if (!xonly) return std::nullopt;
    if (entries_.size() < kMaxEntries) {
      entries_.push_back(Entry{key, *xonly});
    } else {
      entries_[next_victim_] = Entry{key, *xonly};
      next_victim_ = (next_victim_ + 1) % kMaxEntries;
    }
    return *xonly;
  }

 private:
  static constexpr std::size_t kMaxEntries = 32;
  struct Entry {
    nostr::PublicKey key;
    nostr::XOnlyPublicKey xonly;
  };
  std::vector<Entry> entries_;
  std::size_t next_victim_ = 0;
};

std::vector<std::optional<Verdict>> check_events(const std::vector<nostr::Event>& events) {
  std::vector<std::optional<Verdict>> verdicts;
  verdicts.reserve(events.size());
  for (const nostr::Event& event : events) verdicts.emplace_back(verification_failure(event));
  return verdicts;
}

// One part on the blocking pool, with its own copies of the events: a part that outlives an
// aborted caller shares nothing with it.
runtime::awaitable<std::vector<std::optional<Verdict>>> check_part(
    std::vector<nostr::Event> events) {
  auto work = [events = std::move(events)] { return check_events(events); };
  co_return co_await runtime::spawn_blocking(std::move(work));
}

}  // namespace

Verdict verification_failure(const nostr::Event& event) {
  if (!nostr::has_valid_id(event)) return "id does not match its content";
  thread_local AuthorKeys author_keys;
  const auto xonly = author_keys.curve_form(event.pubkey);
  if (!xonly || !nostr::verify_schnorr(*xonly, event.id.bytes, event.sig)) {
    return "signature does not verify";
  }
  return nullptr;
}

CheckedFrame check_frame(std::string text) {
  CheckedFrame frame;
  frame.parsed = parse_relay_message(text);
  if (frame.parsed) {
    if (const auto* event = frame.parsed->get<RelayMessage::Event>()) {
      frame.verdict = verification_failure(event->event);
    }
  }
  frame.text = std::move(text);
  return frame;
}

runtime::awaitable<std::vector<CheckedFrame>> check_frames(std::vector<std::string> texts,
                                                           const TwoGenDedup& known) {
  std::vector<CheckedFrame> frames(texts.size());
  std::vector<std::size_t> to_check;  // frames whose event is new
  for (std::size_t i = 0; i < texts.size(); ++i) {
    frames[i].parsed = parse_relay_message(texts[i]);
    frames[i].text = std::move(texts[i]);
    if (!frames[i].parsed) continue;
    const auto* event = frames[i].parsed->get<RelayMessage::Event>();
    if (event != nullptr && !known.contains(event->event.id.to_hex())) to_check.push_back(i);
  }
  const std::size_t m = to_check.size();
  const std::size_t parts = std::clamp<std::size_t>(m / kFramesPerCheck, 1, kMaxParallelChecks);
  const std::size_t per_part = (m + parts - 1) / std::max<std::size_t>(parts, 1);
  auto event_of = [&](std::size_t k) -> const nostr::Event& {
    return frames[to_check[k]].parsed->get<RelayMessage::Event>()->event;
  };

  std::vector<runtime::JoinHandle<std::vector<std::optional<Verdict>>>> helpers;
  if (parts > 1) {
    const auto executor = co_await boost::asio::this_coro::executor;
    for (std::size_t begin = per_part; begin < m; begin += per_part) {
      std::vector<nostr::Event> events;
      for (std::size_t k = begin; k < std::min(m, begin + per_part); ++k) {
        events.push_back(event_of(k));
      }
      helpers.push_back(runtime::spawn(executor, check_part(std::move(events))));
    }
  }
  for (std::size_t k = 0; k < std::min(m, per_part); ++k) {
    frames[to_check[k]].verdict = verification_failure(event_of(k));
  }
  // A part whose helper did not finish leaves its frames without a verdict: each is checked when
  // it is handled.
  std::size_t begin = per_part;
  for (auto& helper : helpers) {
    auto outcome = co_await helper.join();
    if (outcome.finished() && outcome.value) {
      const auto& verdicts = *outcome.value;
      for (std::size_t j = 0; j < verdicts.size() && begin + j < m; ++j) {
        frames[to_check[begin + j]].verdict = verdicts[j];
      }
    }
    begin += per_part;
  }
  co_return frames;
}

}  // namespace tavrel::relay
