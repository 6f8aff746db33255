// Taking the eyes reaction back from dropped events: only the agent's first eyes reaction of an
// event is deleted, other emoji are left alone, and a miss on one event does not stop the next.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "harness/loop/reactions.hpp"
#include "harness/relay/rest_support.hpp"

namespace tavrel::relay::test {
namespace {

class ReactionRemovalTest : public RestFixture {};

nlohmann::json reaction(const std::string& id, const std::string& content) {
  return {{"id", id}, {"content", content}, {"kind", 7}};
}

TEST_F(ReactionRemovalTest, FirstEyesReactionOnlyAndEveryEventTried) {
  const std::string first(64, 'b'), second(64, 'c'), party(64, 'd');
  const std::string e1(64, '1'), e2(64, '2'), e3(64, '3');
  server.script({.status = 200, .body = "{}"});  // not a list: nothing found for e1
  server.script({.status = 200,
                 .body = nlohmann::json::array({reaction(party, "🎉"), reaction(first, "👀"),
                                                reaction(second, "👀")})
                             .dump()});
  server.script({.status = 200, .body = R"({"ok":true})"});
  server.script({.status = 200, .body = nlohmann::json::array({reaction(party, "🎉")}).dump()});

  log::CaptureSink logs;
  run(remove_seen_reactions(make_client(), keys, {e1, e2, e3}));

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 4u);
  const auto filter = nlohmann::json::parse(requests[1].body);
  EXPECT_EQ(filter[0]["kinds"], nlohmann::json::array({7}));
  EXPECT_EQ(filter[0]["#e"], nlohmann::json::array({e2}));
  EXPECT_EQ(filter[0]["authors"], nlohmann::json::array({keys->public_key().to_hex()}));
  const auto removal = nostr::Event::from_json(requests[2].body);
  ASSERT_TRUE(removal);
  EXPECT_EQ(removal->kind, 5);
  EXPECT_EQ(removal->content, "");
  ASSERT_EQ(removal->tags.size(), 1u);
  EXPECT_EQ(removal->tags[0][1], first);
  const auto missed =
      logs.find(log::Level::kDebug, "tavrel_acp::pool", "reaction remove: no reaction event found");
  ASSERT_EQ(missed.size(), 2u);
  EXPECT_EQ(missed[0].field("event_id")->value, e1);
  EXPECT_EQ(missed[1].field("event_id")->value, e3);
  EXPECT_EQ(missed[1].field("emoji")->value, "👀");
}

}  // namespace
}  // namespace tavrel::relay::test
