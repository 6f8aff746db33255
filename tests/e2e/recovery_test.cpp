// Recovery: an agent killed in the middle of a turn is replaced, and the message it was
// answering is answered once by its successor.
#include <gtest/gtest.h>

#include "e2e_fixture.hpp"

namespace tavrel::test::e2e {
namespace {

TEST(EndToEnd, AnAgentKilledMidTurnIsReplacedAndTheMessageAnsweredOnce) {
  TempDir marks("tavrel-e2e-marks");
  Scenario s({.agent_args = {"--hang-once", (marks / "hung").string()}});
  ASSERT_TRUE(s.ok());
  ASSERT_TRUE(s.eventually_logged("presence set to online")) << testing::PrintToString(s.lines());
  const auto first_agent = s.agent().pid();
  ASSERT_TRUE(first_agent);
  const json question = s.mention(kOwner, "please fix the build");
  ASSERT_TRUE(question.is_object());
  // The first agent holds the turn without answering.
  ASSERT_TRUE(Scenario::eventually([&] { return std::filesystem::exists(marks / "hung"); }))
      << testing::PrintToString(s.lines());

  ASSERT_EQ(::kill(-*first_agent, SIGKILL), 0);
  // The failed batch waits out its retry backoff and is dispatched again by the loop's next
  // maintenance round (every 30 s), so this wait is longer than the others.
  ASSERT_TRUE(Scenario::eventually([&] { return !s.replies_to(question["id"]).empty(); }, 90s))
      << testing::PrintToString(s.lines());
  EXPECT_NE(s.agent().pid(), first_agent) << "a new agent answered";
  const int status = s.stop();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  const auto replies = s.replies_to(question["id"]);
  ASSERT_EQ(replies.size(), 1u) << testing::PrintToString(replies);
  EXPECT_TRUE(verified(replies[0]));
  EXPECT_TRUE(s.agent().group_ends_within(std::chrono::milliseconds(20000)));
}

}  // namespace
}  // namespace tavrel::test::e2e
