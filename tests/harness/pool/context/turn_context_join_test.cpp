// The context join of a turn over a fake relay: all four answers come back together, an early
// reading spares the conversation and profile searches, and a read that runs out of time leaves
// only its own part out without holding the others. Over the real HTTP client and a local HTTP
// server: the searches that need no other answer are on the way to the relay together.
#include "pool/context/turn_context_join.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <set>
#include <string>

#include "harness/pool/pool_fixture.hpp"
#include "http/client.hpp"
#include "runtime/oneshot.hpp"
#include "support/http_test_server.hpp"

namespace tavrel::pool {
namespace {

using namespace test;

std::uint64_t now_seconds() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

json tag(std::string a, std::string b) { return json::array({std::move(a), std::move(b)}); }

// Holds back the searches whose first filter asks for a given kind, then hands them to the fake
// relay: one read of the join made slow while the others run as usual. With a gate, searches of
// the `gated` kind wait until a search of the `opener` kind has arrived.
class SlowKinds : public http::Transport {
 public:
  explicit SlowKinds(std::shared_ptr<tavrel::test::FakeRelay> relay) : relay_(std::move(relay)) {}
  std::map<std::uint64_t, std::chrono::milliseconds> delays;

  void gate(std::uint64_t gated, std::uint64_t opener) {
    auto [tx, rx] = runtime::oneshot<int>();
    gated_ = gated;
    opener_ = opener;
    open_ = std::make_shared<runtime::OneshotSender<int>>(std::move(tx));
    wait_ = std::make_shared<runtime::OneshotReceiver<int>>(std::move(rx));
  }

  runtime::awaitable<expected<http::Response, http::Error>> send(http::Request request) override {
    const json body = json::parse(request.body, nullptr, false);
    if (body.is_array() && !body.empty() && body[0].contains("kinds")) {
      const auto kind = body[0]["kinds"][0].get<std::uint64_t>();
      if (open_ && kind == opener_) (void)open_->send(1);
      if (wait_ && kind == gated_) (void)co_await wait_->recv();
      auto it = delays.find(kind);
      if (it != delays.end()) co_await runtime::sleep(it->second);
    }
    co_return co_await relay_->send(std::move(request));
  }

 private:
  std::shared_ptr<tavrel::test::FakeRelay> relay_;
  std::uint64_t gated_ = 0;
  std::uint64_t opener_ = 0;
  std::shared_ptr<runtime::OneshotSender<int>> open_;
  std::shared_ptr<runtime::OneshotReceiver<int>> wait_;
};

class TurnContextJoin : public PoolFixture {
 protected:
  TurnContextJoin() {
    const std::string alice_hex = alice.public_key().to_hex();
    const std::uint64_t now = now_seconds();
    json policy_document = {{"v", 1},
                            {"dispatch", "anyone"},
                            {"approvals", "owners"},
                            {"read", json::object()},
                            {"repositories", {"acme/app"}}};
    relay->set_events({
        // Alice manages the channel; the same list makes her a member for the pulse.
        json{{"kind", 39002},
             {"pubkey", std::string(64, 'f')},
             {"created_at", 1},
             {"tags",
              json::array({tag("d", kChannelText), json::array({"p", alice_hex, "", "owner"})})}},
        json{{"kind", 30633},
             {"pubkey", alice_hex},
             {"created_at", 2},
             {"content", policy_document.dump()},
             {"tags", json::array({tag("d", kChannelText), tag("h", kChannelText)})}},
        signed_event(alice, 9, now - 600, {{"h", kChannelText}}, "earlier in the channel"),
        signed_event(alice, 0, 1, {}, json{{"display_name", "Alice"}}.dump()),
    });
    batch = batch_of({signed_event(alice, 9, now - 5, {{"h", kChannelText}}, "status?")});
    managers.agent_key = agent_keys->public_key();
    managers.owner = alice.public_key();
  }

  std::shared_ptr<PromptContext> context(std::shared_ptr<http::Transport> transport) {
    relay::RestClientOptions options;
    options.jitter = [](std::chrono::nanoseconds) { return std::chrono::nanoseconds(1ms); };
    relay::RestClient rest(std::move(transport), kRelayUrl, agent_keys, std::nullopt, options);
    return make_context(rest, ChannelInfoSeed{{kChannel, {"general", "stream"}}});
  }

  TurnContext join(EarlyReading early, SharedPromptContext c) {
    return run(turn_context_join(std::move(early), batch, info, std::move(c), managers));
  }

  // Searches of the conversation read (history kinds without a time window) and of profiles.
  std::size_t history_searches() const {
    std::size_t n = 0;
    for (const auto& seen : relay->requests("/query")) {
      const json& f = seen.body[0];
      if (f["kinds"] == json::array({9, 40002}) && !f.contains("since")) ++n;
    }
    return n;
  }
  std::size_t profile_searches() const {
    std::size_t n = 0;
    for (const auto& seen : relay->requests("/query"))
      n += seen.body[0]["kinds"] == json::array({0});
    return n;
  }

  queue::FlushBatch batch;
  std::optional<queue::PromptChannelInfo> info = queue::PromptChannelInfo{"general", "stream"};
  ManagerKeySettings managers;
};

TEST_F(TurnContextJoin, AnEarlyReadingIsTakenAsItIsWhileTheOtherThreeReadsRun) {
  EarlyReading early;
  early.read = true;
  early.conversation.emplace();
  early.conversation->messages.push_back({"someone", "2025-03-01T09:30:00+00:00", "from early"});
  early.profiles.emplace();
  (*early.profiles)["someone"].display_name = "Early";

  // The pulse's first search goes on only once the workroom search has arrived: had the join run
  // its reads one after the other, the pulse would have run out of time.
  auto slow = std::make_shared<SlowKinds>(relay);
  slow->gate(39002, 30633);
  TurnContext got = join(early, context(slow));

  ASSERT_TRUE(got.reading.conversation);
  ASSERT_EQ(got.reading.conversation->messages.size(), 1u);
  EXPECT_EQ(got.reading.conversation->messages[0].content, "from early");
  ASSERT_TRUE(got.reading.profiles);
  EXPECT_EQ(got.reading.profiles->at("someone").display_name, "Early");
  ASSERT_TRUE(got.workspace_pulse);  // the reads ran side by side, and the join waited for all
  EXPECT_NE(got.workspace_pulse->find("Alice, 10m ago: \u201cearlier in the channel\u201d"),
            std::string::npos);
  ASSERT_TRUE(got.workroom_repositories);
  EXPECT_NE(got.workroom_repositories->find("`acme/app`"), std::string::npos);
  EXPECT_EQ(got.manager_keys, queue::KeySet{alice.public_key().to_hex()});

  EXPECT_EQ(history_searches(), 0u);
  EXPECT_EQ(profile_searches(), 1u);  // the pulse's own, for the names it shows
}

TEST_F(TurnContextJoin, WithoutAnEarlyReadingTheJoinReadsTheConversation) {
  TurnContext got = join(EarlyReading{}, context(relay));
  ASSERT_TRUE(got.reading.conversation);
  EXPECT_EQ(got.reading.conversation->kind, queue::ConversationKind::Channel);
  ASSERT_TRUE(got.reading.profiles);
  EXPECT_EQ(got.reading.profiles->at(alice.public_key().to_hex()).display_name, "Alice");
  EXPECT_EQ(history_searches(), 1u);
  EXPECT_TRUE(got.workspace_pulse);
  EXPECT_TRUE(got.workroom_repositories);
  EXPECT_EQ(got.manager_keys.size(), 1u);
}

// The workroom search never answers in time: the join ends with its limit, and only that
// section is missing.
TEST_F(TurnContextJoin, AReadOutOfTimeLeavesOnlyItsOwnPartOut) {
  auto slow = std::make_shared<SlowKinds>(relay);
  slow->delays[30633] = 10s;
  auto c = context(slow);
  c->limits.workroom_repositories = 80ms;
  TurnContext got = join(EarlyReading{}, c);

  EXPECT_EQ(got.workroom_repositories, std::nullopt);
  EXPECT_TRUE(
      logs.contains(Level::kDebug, "tavrel_acp::pool", "workroom repositories timed out; omitted"));
  EXPECT_TRUE(got.reading.conversation);
  EXPECT_TRUE(got.reading.profiles);
  EXPECT_TRUE(got.workspace_pulse);
  EXPECT_EQ(got.manager_keys.size(), 1u);

  // The same with the pulse held back.
  logs.clear();
  slow->delays = {{39002, 10s}};
  c->limits.workroom_repositories = test_limits().workroom_repositories;
  c->limits.workspace_pulse = 80ms;
  got = join(EarlyReading{}, c);
  EXPECT_EQ(got.workspace_pulse, std::nullopt);
  EXPECT_TRUE(
      logs.contains(Level::kDebug, "tavrel_acp::pool", "workspace pulse timed out; omitted"));
  EXPECT_TRUE(got.workroom_repositories);
  EXPECT_TRUE(got.reading.conversation);
}

// The server answers nothing until three searches are open at once: the conversation search, the
// pulse's member-list search and the workroom search need no answer of another read, so the join
// has all three on the way together (each on a connection of its own), and only the profile
// search waits for the conversation's answer. Had the join, the HTTP client or the relay client
// sent them one after the other, at most one would have been open at a time (each held answer
// goes out after the bound).
TEST_F(TurnContextJoin, TheSearchesThatNeedNoOtherAnswerAreOnTheWayTogether) {
  tavrel::test::HttpTestServer server;
  server.set_default_response({.status = 200, .body = "[]"});
  constexpr auto kHoldBound = 3s;  // only reached when the searches come one at a time
  server.hold_until_open(3, kHoldBound);
  auto client = http::Client::create();
  ASSERT_TRUE(client) << client.error();
  relay::RestClientOptions options;
  options.jitter = [](std::chrono::nanoseconds) { return std::chrono::nanoseconds(1ms); };
  relay::RestClient rest(*client, server.url(), agent_keys, std::nullopt, options);
  auto c = make_context(rest, ChannelInfoSeed{{kChannel, {"general", "stream"}}});
  // Limits well past the hold, so that a slow machine cannot tell the two cases apart.
  c->limits.attempt = 20s;
  c->limits.workspace_pulse = 20s;
  c->limits.workroom_repositories = 20s;

  (void)join(EarlyReading{}, c);

  EXPECT_GE(server.max_open(), 3u);
  const auto seen = server.requests();
  ASSERT_GE(seen.size(), 4u);
  std::multiset<std::string> first_three;
  for (std::size_t i = 0; i < 3; ++i) {
    const json filters = json::parse(seen[i].body);
    first_three.insert(filters[0]["kinds"].dump());
  }
  EXPECT_EQ(first_three, (std::multiset<std::string>{"[30633]", "[39002]", "[9,40002]"}));
  EXPECT_EQ(json::parse(seen[3].body)[0]["kinds"], json::array({0}));  // after the history
}

}  // namespace
}  // namespace tavrel::pool
