// Conversations with the running program: a mention in a channel is answered once, in its
// thread, by the agent's key.
#include <gtest/gtest.h>

#include "e2e_fixture.hpp"

namespace tavrel::test::e2e {
namespace {

TEST(EndToEnd, AMentionIsAnsweredOnceInItsThread) {
  Scenario s({});
  ASSERT_TRUE(s.ok());
  ASSERT_TRUE(s.eventually_logged("subscribed to channel")) << testing::PrintToString(s.lines());
  const json question = s.mention(kOwner, "what is the build status?");
  ASSERT_TRUE(question.is_object());
  const std::string id = question["id"];

  ASSERT_TRUE(Scenario::eventually([&] { return !s.replies_to(id).empty(); }))
      << testing::PrintToString(s.lines());
  const auto replies = s.replies_to(id);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_TRUE(verified(replies[0]));
  bool in_channel = false;
  for (const auto& tag : replies[0]["tags"]) in_channel |= tag == json::array({"h", kChannel});
  EXPECT_TRUE(in_channel) << replies[0].dump();

  const int status = s.stop();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(s.replies_to(id).size(), 1u) << "answered exactly once";
  EXPECT_TRUE(s.agent().group_ends_within(std::chrono::milliseconds(5000)));
}

}  // namespace
}  // namespace tavrel::test::e2e
