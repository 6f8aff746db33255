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

// A run being checked; shared with the helper tasks, which may outlive an aborted caller.
struct Run {
  std::vector<std::string> texts;
  std::vector<CheckedFrame> checked;
};

void check_range(Run& run, std::size_t begin, std::size_t end) {
  for (std::size_t i = begin; i < end; ++i) run.checked[i] = check_frame(std::move(run.texts[i]));
}

runtime::awaitable<void> check_part(std::shared_ptr<Run> run, std::size_t begin, std::size_t end) {
  check_range(*run, begin, end);
  co_return;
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
  frame.checked = true;
  return frame;
}

runtime::awaitable<std::vector<CheckedFrame>> check_frames(std::vector<std::string> texts) {
  const std::size_t n = texts.size();
  auto run = std::make_shared<Run>();
  run->texts = std::move(texts);
  run->checked.resize(n);
  const std::size_t parts = std::clamp<std::size_t>(n / kFramesPerCheck, 1, kMaxParallelChecks);
  if (parts == 1) {
    check_range(*run, 0, n);
    co_return std::move(run->checked);
  }
  const std::size_t per_part = (n + parts - 1) / parts;
  const auto executor = co_await boost::asio::this_coro::executor;
  std::vector<runtime::JoinHandle<void>> helpers;
  for (std::size_t begin = per_part; begin < n; begin += per_part) {
    helpers.push_back(
        runtime::spawn(executor, check_part(run, begin, std::min(n, begin + per_part))));
  }
  check_range(*run, 0, std::min(n, per_part));
  for (runtime::JoinHandle<void>& helper : helpers) (void)co_await helper.join();
  // A part whose helper did not finish (it failed, or the runtime is going down) is checked here.
  for (std::size_t i = 0; i < n; ++i) {
    if (!run->checked[i].checked) run->checked[i] = check_frame(std::move(run->texts[i]));
  }
  co_return std::move(run->checked);
}

}  // namespace tavrel::relay
