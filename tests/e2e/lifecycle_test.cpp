// The agent's life outside conversations: the heartbeat turn it is given while idle, and the
// lazy pool that starts no agent until the first message waits.
#include <gtest/gtest.h>

#include <regex>

#include "agent_wire.hpp"

namespace tavrel::test::e2e {
namespace {

// The heartbeat prompt reaches an idle agent in a session of its own and posts nothing; the
// channel's next message is answered in the channel's session. (Ten seconds is the shortest
// interval the program accepts, and the first tick comes one interval after the loop starts.)
TEST(EndToEnd, AnIdleAgentGetsTheHeartbeatPromptInASessionOfItsOwn) {
  AgentWire wire;
  Scenario s({.args = {"--heartbeat-interval", "10"}, .agent_args = wire.args()});
  ASSERT_TRUE(s.ok());
  ASSERT_TRUE(s.eventually_logged("presence set to online")) << testing::PrintToString(s.lines());
  ASSERT_TRUE(s.eventually_logged("heartbeat_fired", 30s)) << testing::PrintToString(s.lines());
  ASSERT_TRUE(Scenario::eventually([&] { return wire.count("session/prompt") == 1; }));
  const std::string prompt = wire.prompts()[0];
  static const std::regex kHeartbeat(
      "\\[System: Heartbeat\\]\nTime: "
      "\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d(\\.\\d+)?\\+00:00\n\n"
      "You have been awakened for a routine heartbeat\\. You have NO incoming messages or\n");
  EXPECT_TRUE(std::regex_search(prompt, kHeartbeat)) << prompt;
  EXPECT_NE(prompt.find("Do not invent work — only act on items surfaced by the feed commands."),
            std::string::npos)
      << prompt;

  // One agent: the message waits for the heartbeat turn to end, then gets the channel's session.
  const json question = s.mention(kOwner, "anything new?");
  ASSERT_TRUE(Scenario::eventually([&] { return !s.replies_to(question["id"]).empty(); }))
      << testing::PrintToString(s.lines());
  EXPECT_EQ(s.stop(), 0);
  // (A later heartbeat may have come in between; the channel's turn is the one that carries it.)
  const auto sessions = wire.prompt_sessions();
  const auto prompts = wire.prompts();
  std::size_t channel_turn = 1;
  while (channel_turn < prompts.size() &&
         prompts[channel_turn].find("anything new?") == std::string::npos) {
    ++channel_turn;
  }
  ASSERT_LT(channel_turn, prompts.size()) << testing::PrintToString(prompts);
  EXPECT_NE(sessions[0], sessions[channel_turn]) << "the heartbeat's session is not the channel's";
  EXPECT_EQ(prompts[channel_turn].find("awakened for a routine heartbeat"), std::string::npos);
  EXPECT_EQ(s.agent_messages_in(kChannel).size(), 1u) << "the heartbeat posted nothing";
  EXPECT_EQ(s.replies_to(question["id"]).size(), 1u);
}

// With a lazy pool the program goes online without starting an agent; the first message wakes
// the pool (the owner sees it waking and ready) and is answered once, by the one agent started.
TEST(EndToEnd, ALazyPoolStartsItsAgentForTheFirstMessage) {
  AgentWire wire;
  Scenario s({.args = {"--lazy-pool", "--relay-observer"}, .agent_args = wire.args()});
  ASSERT_TRUE(s.ok());
  ASSERT_TRUE(s.eventually_logged("presence set to online")) << testing::PrintToString(s.lines());
  EXPECT_FALSE(s.agent().pid().has_value()) << "no agent before work waits";
  EXPECT_EQ(wire.count("initialize"), 0u);

  const json question = s.mention(kOwner, "wake up");
  ASSERT_TRUE(Scenario::eventually([&] { return !s.replies_to(question["id"]).empty(); }))
      << testing::PrintToString(s.lines());
  const json next = s.mention(kOwner, "still there?");
  ASSERT_TRUE(Scenario::eventually([&] { return !s.replies_to(next["id"]).empty(); }))
      << testing::PrintToString(s.lines());

  std::vector<std::string> lifecycle;
  for (const auto& r : observer_records(s)) {
    if (r.value("kind", "") == "managed_agent_runtime_lifecycle") {
      lifecycle.push_back(r["payload"]["lifecycle"]);
    }
  }
  EXPECT_EQ(s.stop(), 0);
  EXPECT_EQ(lifecycle, (std::vector<std::string>{"listening", "waking", "ready"}));
  EXPECT_EQ(wire.count("initialize"), 1u) << "one wake, one agent";
  EXPECT_EQ(s.replies_to(question["id"]).size(), 1u);
  EXPECT_EQ(s.replies_to(next["id"]).size(), 1u);
  EXPECT_TRUE(s.agent().group_ends_within(std::chrono::milliseconds(5000)));
}

}  // namespace
}  // namespace tavrel::test::e2e
