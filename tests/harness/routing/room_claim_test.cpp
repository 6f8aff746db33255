// The room-post claim task against a scripted broker: the request it sends, how each answer ends
// the task, and how long undecided answers keep it asking (windows shortened).
#include "harness/routing/room_claim.hpp"

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "keelbrook_protocol/fake_broker.hpp"
#include "nostr/keys.hpp"
#include "runtime/time.hpp"

namespace tavrel {
namespace {

using namespace std::chrono_literals;
using log::Level;
using nlohmann::json;
namespace asio = boost::asio;

// A fixed grant id, so every run builds the same grant.
const base::Uuid kGrantId = *base::Uuid::parse("0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0");
// The post's channel. The fixture also uses its string form as the post's subscription.
const base::Uuid kClaimChannel = *base::Uuid::parse("22222222-2222-4222-8222-222222222222");
// The leading fields of an answer the broker accepted. Each case appends its own `,"data":{...}`
// part to it.
const std::string kOk = R"("ok":true,"code":"","message":"")";

class RoomClaimTest : public ::testing::Test {
 protected:
  // Each test gets a grant on the scripted broker's socket with a 32-byte secret, and a kind-9
  // post with no tags. With no p tag, the post names nobody, which is the only kind of post the
  // claim task is started for.
  RoomClaimTest() {
    grant = std::make_shared<const pool::KeelbrookProcessGrant>(
        pool::KeelbrookProcessGrant::make(dir.socket(), kGrantId,
                                          base::SecretBytes(std::size_t{32}))
            .value());
    post = {nostr::sign_event({9, "anyone around?", {}, 1000}, nostr::Keys::generate()).value(),
            kClaimChannel, kClaimChannel.to_string()};
    // The windows are shortened so both windows in the second test finish in about a second. The
    // unseen window (150ms) must stay below the seen window (1s), or the test could not tell which
    // one ended the task. The 10ms pause lets several asks fit inside even the short window.
    limits.exchange = 500ms;
    limits.retry_pause = 10ms;
    limits.unseen_window = 150ms;
    limits.seen_window = 1s;
  }

  // Runs one claim task against the broker's scripts; how long the task took.
  runtime::Clock::duration claim(std::vector<test::BrokerScript> scripts) {
    auto server = test::serve_sequence(ctx, dir.socket(), std::move(scripts), &received);
    const auto started = runtime::Clock::now();
    test::run_serving(ctx, server, run_claim());
    return runtime::Clock::now() - started;
  }

  // The claim is keyed by the post's hex event id. A claimed post comes back through `tx`. The
  // returned 0 carries no meaning.
  asio::awaitable<int> run_claim() {
    co_await claim_room_post(post, post.event.id.to_hex(), grant, tx, limits);
    co_return 0;
  }

  test::BrokerDir dir;
  asio::io_context ctx;
  std::shared_ptr<const pool::KeelbrookProcessGrant> grant;
  relay::TavrelEvent post;
  RoomClaimLimits limits;
  std::vector<std::string> received;
  // The channel is unbounded, so the task's send never waits. Tests read it with `try_recv` only
  // after `claim` has returned.
  std::pair<RoomPostSender, RoomPostReceiver> room_posts =
      runtime::unbounded_channel<relay::TavrelEvent>();
  RoomPostSender& tx = room_posts.first;
  RoomPostReceiver& rx = room_posts.second;
  // Captures at trace level, so the debug failure lines and the info claim line are both kept.
  log::CaptureSink logs{"trace"};
};

// Returns n copies of one answer. With a pause of at least 10ms between asks, the 1s seen window
// allows roughly 100 asks, so the default of 400 scripts never runs out.
std::vector<test::BrokerScript> repeated(const std::string& members, std::size_t n = 400) {
  return std::vector<test::BrokerScript>(n, test::echo_answer(members));
}

TEST_F(RoomClaimTest, EachAnswerEndsTheTaskAsItShould) {
  struct Case {
    const char* what;
    std::vector<test::BrokerScript> scripts;
    bool claimed;
    std::string failure;  // the debug line's error; empty: none
  };
  // `claimed` carries a boolean hostTask of true. `declined` has hostTask false with a pending
  // value that is not a boolean, so the task stops without claiming and without a failure line.
  const std::string claimed = kOk + R"(,"data":{"hostTask":true,"pending":true})";
  const std::string declined = kOk + R"(,"data":{"hostTask":false,"pending":"yes"})";
  const Case cases[] = {
      {"claimed at once", repeated(claimed, 1), true, ""},
      {"declined (pending not a boolean)", repeated(declined, 1), false, ""},
      {"pending, then claimed",
       {test::echo_answer(kOk + R"(,"data":{"hostTask":false,"pending":true})"),
        test::echo_answer(claimed)},
       true,
       ""},
      {"hostTask as text", repeated(kOk + R"(,"data":{"hostTask":"true"})", 1), false,
       "room post check failed: the broker returned an invalid room post answer"},
      {"refused", repeated(R"("ok":false,"code":"grant_revoked","message":"gone")", 1), false,
       "room post check failed: grant_revoked: gone"},
  };
  // The cases share one fixture. Logs and requests are cleared per case, and `try_recv` empties
  // the channel, so each check sees only its own case.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    logs.clear();
    received.clear();
    claim(c.scripts);
    auto handed_back = rx.try_recv();
    EXPECT_EQ(handed_back.has_value(), c.claimed);
    if (handed_back) {
      EXPECT_EQ(handed_back->event.id, post.event.id);
    }
    EXPECT_EQ(logs.contains(Level::kInfo, kRoomPostsLogTarget,
                            "a post that names nobody is this agent's to answer"),
              c.claimed);
    if (!c.failure.empty()) {
      auto lines = logs.find(Level::kDebug, kRoomPostsLogTarget, c.failure);
      ASSERT_EQ(lines.size(), 1u);
    }
    // One request per script: the task stops asking at the first decisive answer. For example,
    // "pending, then claimed" sends exactly two requests.
    EXPECT_EQ(received.size(), c.scripts.size());
  }
  // `received` still holds the last case's request. The request's shape does not depend on the
  // answer, so checking it once is enough.
  const json request = json::parse(received.front());
  EXPECT_EQ(request["action"], "host_task");
  EXPECT_EQ(request["params"], (json{{"eventId", post.event.id.to_hex()}, {"room", true}}));
  EXPECT_EQ(request["auth"]["channel_id"], nullptr);
}

TEST_F(RoomClaimTest, UndecidedPostsAreAskedAboutForTheirWindowOnly) {
  // Not seen: asked again and again until the short window has passed, then dropped quietly.
  const auto unseen = claim(repeated(kOk + R"(,"data":{"hostTask":false,"pending":true})"));
  // The task ran at least the unseen window but ended before the seen window, so the missing
  // "seen" field chose the short window.
  EXPECT_GE(unseen, limits.unseen_window);
  EXPECT_LT(unseen, limits.seen_window);
  EXPECT_GE(received.size(), 3u);
  EXPECT_FALSE(rx.try_recv().has_value());
  // Dropping an undecided post writes nothing on the room-posts target.
  for (const auto& record : logs.records()) EXPECT_NE(record.target, kRoomPostsLogTarget);

  // Seen by someone: the longer window.
  received.clear();
  // The same pending answer, now with "seen":true, keeps the task asking for the full second.
  const auto seen =
      claim(repeated(kOk + R"(,"data":{"hostTask":false,"pending":true,"seen":true})"));
  EXPECT_GE(seen, limits.seen_window);
  EXPECT_FALSE(rx.try_recv().has_value());
}

}  // namespace
}  // namespace tavrel
