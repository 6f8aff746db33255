// Shared pieces of the turn-post tests: short post limits, a run that records what the posts
// tell it, thread-tag helpers and the published events of the fake relay.
#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "harness/pool/pool_fixture.hpp"
#include "acp/client.hpp"
#include "pool/posts/post_common.hpp"
#include "pool/posts/trusted_reply.hpp"
#include "run_emitter/run_progress_handle.hpp"

namespace tavrel::pool::test {

// Limits short enough for tests, long enough for a local answer.
inline PostLimits test_post_limits() {
  PostLimits limits;
  limits.reply_submit = 300ms;
  limits.reply_confirm = 300ms;
  limits.failure_notice = 300ms;
  limits.turn_metric = 300ms;
  limits.reaction_add = 300ms;
  limits.reaction_lookup = 300ms;
  limits.reaction_delete = 300ms;
  limits.channel_info = test_limits();
  return limits;
}

// A run with a fixed record that remembers the outcomes and final posts it was given; its
// final tags are ["run", "r1"] and the outcome tags.
class ScriptedRun : public run_emitter::RunFeed {
 public:
  explicit ScriptedRun(run_emitter::RunRecordView record = {}, bool unstarted_items = false)
      : record_(std::move(record)), unstarted_items_(unstarted_items) {}

  void session_update(const nlohmann::json&) override {}
  void record_usage(std::optional<std::uint64_t>, std::optional<std::uint64_t>,
                    std::optional<double>) override {}
  void finish_in(const run_emitter::FinishRequest&, std::optional<std::string>) override {}
  run_emitter::RunRecordView record() const override { return record_; }
  void set_outcome(const run_emitter::FinishRequest& outcome) override {
    std::lock_guard lock(mutex_);
    outcomes.push_back(outcome);
  }
  std::optional<run_emitter::FinishRequest> recorded_outcome() const override {
    std::lock_guard lock(mutex_);
    if (outcomes.empty()) return std::nullopt;
    return outcomes.back();
  }
  bool has_unstarted_plan_items() const override { return unstarted_items_; }
  bool park(std::chrono::steady_clock::time_point) override { return false; }
  std::vector<nostr::Tag> final_tags(const run_emitter::FinishRequest& outcome) const override {
    std::vector<nostr::Tag> tags{{"run", "r1"}};
    tags.push_back(nostr::Tag{"run_outcome", std::to_string(static_cast<int>(outcome.status))});
    if (outcome.resumable) tags.push_back(nostr::Tag{"run_resumable", "1"});
    return tags;
  }
  void note_final_post(const std::string& event_id) override {
    std::lock_guard lock(mutex_);
    final_posts.push_back(event_id);
  }

  std::vector<run_emitter::FinishRequest> outcomes;
  std::vector<std::string> final_posts;

 private:
  run_emitter::RunRecordView record_;
  bool unstarted_items_ = false;
  mutable std::mutex mutex_;
};

inline std::string hex_of(char c) { return std::string(64, c); }

// The events the fake relay stored with this kind.
inline std::vector<json> stored_of_kind(const tavrel::test::FakeRelay& relay, int kind) {
  std::vector<json> out;
  for (const json& e : relay.events()) {
    if (e.value("kind", -1) == kind) out.push_back(e);
  }
  return out;
}

class PostsFixture : public PoolFixture {
 protected:
  // A started agent client whose process ("cat") is never spoken to: the tests fill in what a
  // turn gathered (reply text, tool titles, accepted steers, run progress) themselves.
  acp::AcpClient spawn_idle_agent() {
    auto spawned = run([]() -> runtime::awaitable<std::optional<acp::AcpClient>> {
      std::string program = "cat";
      std::vector<std::string> args;
      std::vector<config::EnvEntry> env;
      auto client = co_await acp::AcpClient::spawn(program, args, env, false);
      if (!client) co_return std::nullopt;
      co_return std::move(*client);
    }());
    if (!spawned) throw std::runtime_error("cannot start cat");
    return std::move(*spawned);
  }

  ReplyPublisher publisher(bool agent_audience = false) {
    return ReplyPublisher{make_client(), ChannelInfoResolver(make_client(), ChannelInfoSeed{},
                                                             test_limits()),
                          agent_audience, test_post_limits()};
  }

  // A kind-9 message in the channel by alice, with more tags after the "h" tag.
  json message(std::uint64_t at, std::vector<nostr::Tag> more = {}) {
    std::vector<nostr::Tag> tags{{"h", kChannelText}};
    for (auto& t : more) tags.push_back(std::move(t));
    return signed_event(alice, 9, at, std::move(tags), "hello " + std::to_string(at));
  }
};

}  // namespace tavrel::pool::test
