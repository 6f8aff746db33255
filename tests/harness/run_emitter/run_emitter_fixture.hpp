// Shared pieces of the run tests: a service whose frames land in a command channel the test
// reads, a poster that records what it is asked to post, batches of signed messages, and a
// bounded wait for what a run's emitter or journal thread does on its own.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "harness/pool/posts/posts_fixture.hpp"
#include "relay/commands.hpp"
#include "relay/harness_relay.hpp"
#include "run_emitter/ended_runs.hpp"
#include "run_emitter/parked_runs.hpp"
#include "run_emitter/run_service.hpp"
#include "run_emitter/run_shared.hpp"

namespace tavrel::run_emitter::test {

using namespace tavrel::pool::test;
using namespace std::chrono_literals;

class RecordingPoster : public RunPoster {
 public:
  runtime::awaitable<void> post(std::string text, std::vector<nostr::Tag> tags) override {
    std::lock_guard lock(mutex);
    posts.emplace_back(std::move(text), std::move(tags));
    co_return;
  }
  std::vector<std::pair<std::string, std::vector<nostr::Tag>>> taken() {
    std::lock_guard lock(mutex);
    return posts;
  }
  std::mutex mutex;
  std::vector<std::pair<std::string, std::vector<nostr::Tag>>> posts;
};

// Polls `done` every few milliseconds for at most `limit`: for work of a detached task or thread.
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 5s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

class RunFixture : public PostsFixture {
 protected:
  void SetUp() override {
    EndedRuns::process_wide().clear();
    ParkedRuns::process_wide().take_all();
  }
  void TearDown() override {
    ParkedRuns::process_wide().take_all();
    EndedRuns::process_wide().clear();
  }

  // A service publishing into a command channel of `capacity` that the test reads.
  std::shared_ptr<RunProgressService> make_service(std::size_t capacity = 64) {
    auto [tx, rx] = runtime::channel<relay::RelayCommand>(capacity);
    commands.emplace(std::move(rx));
    auto s = std::make_shared<RunProgressService>(relay::RelayEventPublisher(std::move(tx)),
                                                  agent_keys->clone());
    s->agent_id = agent_keys->public_key().to_hex();
    s->display_name = "Scout";
    s->relay_host = "relay.test";
    s->timings.finished_repeat = 50ms;
    return s;
  }

  // The frames published so far, oldest first.
  std::vector<nostr::Event> published() {
    while (auto command = commands->try_recv()) {
      if (auto* p = std::get_if<relay::RelayCommand::PublishEvent>(&command->value)) {
        frames.push_back(p->event);
      }
    }
    return frames;
  }

  // A group-channel message by `author`, optionally in a thread.
  json message_by(const nostr::Keys& author, std::string content, std::vector<nostr::Tag> tags = {}) {
    tags.insert(tags.begin(), nostr::Tag{"h", kChannelText});
    return signed_event(author, 9, kTime + (++clock_), std::move(tags), std::move(content));
  }

  std::shared_ptr<RunShared> start(RunProgressService& s, RunSpec spec,
                                   std::optional<RunProgressHandle>* keep = nullptr) {
    auto handle = s.start_run(std::move(spec), poster, rt.executor());
    auto run = shared_run(handle);
    if (keep) keep->emplace(std::move(handle));
    else handles.push_back(std::move(handle));
    return run;
  }

  std::shared_ptr<RecordingPoster> poster = std::make_shared<RecordingPoster>();
  std::optional<relay::CommandReceiver> commands;
  std::vector<nostr::Event> frames;
  std::vector<RunProgressHandle> handles;
  std::uint64_t clock_ = 0;
};

inline std::string uuid_text(int n) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "00000000-0000-4000-8000-%012d", n);
  return buf;
}

inline std::vector<std::vector<std::string>> texts(const std::vector<nostr::Tag>& tags) {
  std::vector<std::vector<std::string>> out;
  for (const auto& t : tags) out.push_back(t.values());
  return out;
}

}  // namespace tavrel::run_emitter::test
