// Conversations with the running program: a mention in a channel is answered once, in its
// thread, by the agent's key.
#include <gtest/gtest.h>

#include "e2e_fixture.hpp"

namespace tavrel::test::e2e {
namespace {

TEST(EndToEnd, AMentionIsAnsweredOnceInItsThread) {
  Scenario s({});
  ASSERT_TRUE(s.ok());
  ASSERT_TRUE(s.eventually_logged("presence set to online")) << testing::PrintToString(s.lines());
  const json question = s.mention(kOwner, "what is the build status?");
  ASSERT_TRUE(question.is_object());
  const std::string id = question["id"];

  ASSERT_TRUE(Scenario::eventually([&] { return !s.replies_to(id).empty(); }))
      << testing::PrintToString(s.lines())
      << testing::PrintToString(s.stored([](const json&) { return true; }));
  const auto replies = s.replies_to(id);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_TRUE(verified(replies[0]));
  bool in_channel = false;
  for (const auto& tag : replies[0]["tags"]) in_channel |= tag == json::array({"h", kChannel});
  EXPECT_TRUE(in_channel) << replies[0].dump();

  // The run's progress frames went out beside it, tagged with the channel and the run (a
  // top-level message has no thread to name), and signed by the agent.
  const auto frames = s.published_by_agent([](const json& e) { return e["kind"] == 24220; });
  ASSERT_FALSE(frames.empty());
  const json& tags = frames.front()["tags"];
  ASSERT_GE(tags.size(), 2u) << frames.front().dump();
  EXPECT_EQ(tags[0], json::array({"h", kChannel}));
  EXPECT_EQ(tags[1][0], "run");
  EXPECT_TRUE(verified(frames.back()));

  const int status = s.stop();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(s.replies_to(id).size(), 1u) << "answered exactly once";
  EXPECT_TRUE(s.agent().group_ends_within(std::chrono::milliseconds(5000)));
}

// The owner's direct message is answered at the top level of the conversation; a stranger's
// gets no answer and one warning however often the stranger writes. This one runs the shipped
// program over plain ws.
TEST(EndToEnd, DirectMessagesFromTheOwnerAndFromAStranger) {
  Scenario s({.tls = false});
  ASSERT_TRUE(s.ok());
  ASSERT_TRUE(s.eventually_logged("presence set to online"))
      << testing::PrintToString(s.lines());
  s.direct(kStranger, "hello?");
  s.direct(kStranger, "anyone?");
  const json asked = s.direct(kOwner, "how are you?");
  ASSERT_TRUE(asked.is_object());
  ASSERT_TRUE(Scenario::eventually([&] { return !s.agent_messages_in(kDmChannel).empty(); }))
      << testing::PrintToString(s.lines());
  const auto answers = s.agent_messages_in(kDmChannel);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_TRUE(verified(answers[0]));
  std::size_t warnings = 0;
  for (const auto& line : s.lines()) {
    if (line.find("inbound author gate — dropping DM") != std::string::npos) ++warnings;
  }
  EXPECT_EQ(warnings, 1u) << testing::PrintToString(s.lines());
  EXPECT_EQ(s.stop(), 0);
}

// "!shutdown" from a stranger is an ordinary message the gate drops; from the owner it stops
// the program in order, with status 0.
TEST(EndToEnd, ShutdownCommandOnlyFromTheOwner) {
  Scenario s({});
  ASSERT_TRUE(s.ok());
  ASSERT_TRUE(s.eventually_logged("presence set to online")) << testing::PrintToString(s.lines());
  s.mention(kStranger, "!shutdown");
  s.mention(kOwner, "!shutdown");
  ASSERT_TRUE(s.eventually_logged("shutdown command from owner — exiting gracefully"))
      << testing::PrintToString(s.lines());
  ASSERT_TRUE(s.eventually_logged("tavrel-acp stopped"));
  std::size_t commands = 0;
  for (const auto& line : s.lines()) {
    if (line.find("shutdown command from owner") != std::string::npos) ++commands;
  }
  EXPECT_EQ(commands, 1u);
  const int status = s.wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_TRUE(s.agent().group_ends_within(std::chrono::milliseconds(5000)));
}

// SIGTERM while the agent works on a turn that never ends: the turn gets its grace, is aborted,
// presence goes "offline", the program ends with status 0 and no agent process is left.
TEST(EndToEnd, SigtermDuringABusyTurnStopsInOrder) {
  Scenario s({.agent_args = {"--prompt", "hang"}});
  ASSERT_TRUE(s.ok());
  ASSERT_TRUE(s.eventually_logged("presence set to online")) << testing::PrintToString(s.lines());
  s.mention(kOwner, "a long task");
  // The working reaction goes out just before the prompt.
  ASSERT_TRUE(Scenario::eventually([&] {
    return !s.stored([](const json& e) {
               return e["kind"] == 7 && e["content"] == "\U0001F4AC" && e["pubkey"] == kAgent.pk;
             }).empty();
  })) << testing::PrintToString(s.lines());

  const int status = s.stop(SIGTERM);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  const std::vector<std::string> in_order = {"shutting down",
                                             "grace period expired, aborting remaining tasks",
                                             "presence set to offline", "tavrel-acp stopped"};
  const auto lines = s.lines();
  std::size_t at = 0;
  for (const auto& text : in_order) {
    while (at < lines.size() && lines[at].find(text) == std::string::npos) ++at;
    ASSERT_LT(at, lines.size()) << text << "\n" << testing::PrintToString(lines);
  }
  const auto offline = s.published_by_agent(
      [](const json& e) { return e["kind"] == 20001 && e["content"] == "offline"; });
  EXPECT_EQ(offline.size(), 1u);
  EXPECT_TRUE(s.agent().group_ends_within(std::chrono::milliseconds(5000)));
}

}  // namespace
}  // namespace tavrel::test::e2e
