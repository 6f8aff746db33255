// The owner's chat commands "!cancel" and "!rotate": carried out at once and never answered;
// the same words from a stranger change nothing.
#include <gtest/gtest.h>

#include "agent_wire.hpp"

namespace tavrel::test::e2e {
namespace {

// "!cancel" ends the channel's running turn: the agent is told to cancel, the cancelled message
// is not answered, and the command itself gets no answer. A stranger's "!cancel" before it did
// not take the turn's one order (the owner's then finds the turn still running). With no turn
// running, the owner's "!cancel" is a logged no-op.
TEST(EndToEnd, CancelCommandFromTheOwnerEndsTheTurnAndAStrangersChangesNothing) {
  AgentWire wire;
  Scenario s({.agent_args = with_wire(wire, {"--prompt", "wait", "--prompt", "reply"})});
  ASSERT_TRUE(s.ok());
  ASSERT_TRUE(s.eventually_logged("presence set to online")) << testing::PrintToString(s.lines());
  const json question = s.mention(kOwner, "take your time");
  ASSERT_TRUE(turn_started(s, question)) << testing::PrintToString(s.lines());

  const json stranger = s.mention(kStranger, "!cancel");
  const json owner = s.mention(kOwner, "  !cancel\n");
  ASSERT_TRUE(Scenario::eventually([&] { return wire.count("session/cancel") > 0; }))
      << testing::PrintToString(s.lines());

  // The agent is free again and answers the next message.
  const json next = s.mention(kOwner, "and now?");
  ASSERT_TRUE(Scenario::eventually([&] { return !s.replies_to(next["id"]).empty(); }))
      << testing::PrintToString(s.lines());
  EXPECT_EQ(count_logged(s, "!cancel received but no in-flight task"), 0u)
      << testing::PrintToString(s.lines());

  // Nothing runs now: the owner's "!cancel" is a no-op with a warning.
  s.mention(kOwner, "!cancel");
  ASSERT_TRUE(s.eventually_logged("!cancel received but no in-flight task — no-op"));
  EXPECT_EQ(s.stop(), 0);

  EXPECT_EQ(wire.count("session/cancel"), 1u);
  EXPECT_EQ(wire.count("session/prompt"), 2u) << "no turn for either command";
  EXPECT_TRUE(s.replies_to(question["id"]).empty()) << "a cancelled message is not answered";
  EXPECT_TRUE(s.replies_to(stranger["id"]).empty());
  EXPECT_TRUE(s.replies_to(owner["id"]).empty());
  EXPECT_EQ(s.replies_to(next["id"]).size(), 1u);
  // The agent's messages in the channel: the one answer (the turn was too short for an ack).
  EXPECT_EQ(s.agent_messages_in(kChannel).size(), 1u)
      << testing::PrintToString(s.agent_messages_in(kChannel));
}

// "!rotate" makes the channel start a new agent session: between turns the idle agent's session
// for the channel is dropped, and during a turn the turn is cancelled (its message not answered)
// and its session replaced. A stranger's "!rotate" is an ordinary message that the author gate
// drops: the session it would have dropped is still used.
TEST(EndToEnd, RotateCommandFromTheOwnerStartsNewSessionsAndAStrangersChangesNothing) {
  AgentWire wire;
  Scenario s({.agent_args = with_wire(wire, {"--prompt", "reply", "--prompt", "reply", "--prompt",
                                             "wait", "--prompt", "reply"})});
  ASSERT_TRUE(s.ok());
  ASSERT_TRUE(s.eventually_logged("presence set to online")) << testing::PrintToString(s.lines());
  auto answered = [&](const json& message) {
    return Scenario::eventually([&] { return !s.replies_to(message["id"]).empty(); });
  };

  const json first = s.mention(kOwner, "first");
  ASSERT_TRUE(answered(first)) << testing::PrintToString(s.lines());
  const json stranger = s.mention(kStranger, "!rotate");
  const json second = s.mention(kOwner, "second");
  ASSERT_TRUE(answered(second)) << testing::PrintToString(s.lines());

  const json idle_rotate = s.mention(kOwner, "!rotate");
  ASSERT_TRUE(s.eventually_logged("!rotate received — invalidated idle channel session(s)"));
  const json third = s.mention(kOwner, "third");
  ASSERT_TRUE(turn_started(s, third)) << testing::PrintToString(s.lines());
  const json busy_rotate = s.mention(kOwner, "!rotate");
  ASSERT_TRUE(s.eventually_logged("!rotate received — cancelling in-flight turn and rotating"))
      << testing::PrintToString(s.lines());
  const json fourth = s.mention(kOwner, "fourth");
  ASSERT_TRUE(answered(fourth)) << testing::PrintToString(s.lines());
  EXPECT_EQ(s.stop(), 0);

  const auto sessions = wire.prompt_sessions();
  ASSERT_EQ(sessions.size(), 4u) << testing::PrintToString(wire.prompts());
  EXPECT_EQ(sessions[0], sessions[1]) << "the stranger's !rotate kept the session";
  EXPECT_NE(sessions[1], sessions[2]) << "the owner's !rotate between turns";
  EXPECT_NE(sessions[2], sessions[3]) << "the owner's !rotate during a turn";
  EXPECT_EQ(wire.count("session/cancel"), 1u);
  EXPECT_EQ(count_logged(s, "invalidated=1"), 1u) << testing::PrintToString(s.lines());
  for (const json* m : {&first, &second, &fourth}) EXPECT_EQ(s.replies_to((*m)["id"]).size(), 1u);
  for (const json* m : {&stranger, &idle_rotate, &third, &busy_rotate}) {
    EXPECT_TRUE(s.replies_to((*m)["id"]).empty()) << (*m)["content"];
  }
}

}  // namespace
}  // namespace tavrel::test::e2e
