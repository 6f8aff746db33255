// A space administrator's pause order and its lifting, read by the program from the relay: the
// turn running when the pause is seen is cancelled, a message that arrives while the pause is in
// force is dropped rather than answered, and once the pause is lifted the next message is
// answered exactly once. No message is answered twice, and none is answered during the pause.
#include <gtest/gtest.h>

#include "e2e_fixture.hpp"
#include "mid_turn_support.hpp"

namespace tavrel::test::e2e {
namespace {

// The program reads the pause orders every 15 s; a change is seen within one period.
constexpr auto kPauseSeenBound = 30s;

json pause_order(bool paused, std::time_t created_at) {
  json order =
      tmpl(30651, paused ? R"({"paused":true})" : R"({"paused":false})", {{"d", "agents"}});
  order["created_at"] = static_cast<std::int64_t>(created_at);
  return order;
}

TEST(EndToEnd, MessagesDuringAPauseAreDroppedAndTheNextOneAfterItIsAnsweredOnce) {
  TempDir files("tavrel-e2e-pause");
  const auto record = files / "agent-lines.jsonl";
  Scenario s({.agent_args = recording_agent_args(record, files / "release",
                                                 {"--prompt", "wait", "--prompt", "reply"})});
  ASSERT_TRUE(s.ok());
  ASSERT_TRUE(s.eventually_logged("presence set to online")) << testing::PrintToString(s.lines());
  const json running = s.mention(kOwner, "a long task");
  ASSERT_TRUE(Scenario::eventually([&] {
    return agent_requests(record, "session/prompt").size() == 1;
  })) << testing::PrintToString(s.lines());

  // Dated in the past, so that the lifting order published later is newer even within the
  // same second.
  const std::time_t paused_at = std::time(nullptr) - 10;
  ASSERT_EQ(s.publish(kAdmin, {pause_order(true, paused_at)}).size(), 1u);
  ASSERT_TRUE(s.eventually_logged("agents paused by a space admin", kPauseSeenBound))
      << testing::PrintToString(s.lines());
  EXPECT_TRUE(logged_with(s, "agents paused by a space admin", "cancelled=1"))
      << testing::PrintToString(s.lines());

  const json during = s.mention(kOwner, "are you there?");
  ASSERT_TRUE(during.is_object());
  ASSERT_TRUE(s.eventually_logged("agents paused: dropping queued work"))
      << testing::PrintToString(s.lines());

  ASSERT_EQ(s.publish(kAdmin, {pause_order(false, std::time(nullptr))}).size(), 1u);
  ASSERT_TRUE(s.eventually_logged("agents resumed by a space admin", kPauseSeenBound))
      << testing::PrintToString(s.lines());
  const json after = s.mention(kOwner, "back to work");
  ASSERT_TRUE(after.is_object());
  ASSERT_TRUE(Scenario::eventually([&] { return !s.replies_to(after["id"]).empty(); }))
      << testing::PrintToString(s.lines());

  EXPECT_EQ(s.stop(), 0);
  const auto counts = reply_counts(s, {running, during, after});
  EXPECT_EQ(counts.at(running["id"]), 0u) << "the cancelled turn is not served again";
  EXPECT_EQ(counts.at(during["id"]), 0u) << "work queued during the pause is dropped";
  EXPECT_EQ(counts.at(after["id"]), 1u);
  // Only the running message and the one after the pause reached the agent as turns.
  EXPECT_EQ(agent_requests(record, "session/prompt").size(), 2u);
}

}  // namespace
}  // namespace tavrel::test::e2e
