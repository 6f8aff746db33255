// The owner's orders: the chat commands "!cancel" and "!rotate", carried out at once and never
// answered (the same words from a stranger change nothing), and the model switch of the owner's
// app.
#include <gtest/gtest.h>

#include "agent_wire.hpp"

namespace tavrel::test::e2e {
namespace {

// "!cancel" ends the channel's running turn: the agent is told to cancel, the cancelled message
// is not answered, and the command itself gets no answer. The owner's "!cancel" in another
// channel, and a stranger's in this one, leave the turn running (the owner's then finds it still
// there). With no turn running, the owner's "!cancel" is a logged no-op.
TEST(EndToEnd, CancelCommandFromTheOwnerEndsTheTurnAndAStrangersChangesNothing) {
  AgentWire wire;
  Scenario s({.agent_args = with_wire(wire, {"--prompt", "wait", "--prompt", "reply"})});
  ASSERT_TRUE(s.ok());
  ASSERT_TRUE(s.eventually_logged("presence set to online")) << testing::PrintToString(s.lines());
  const json question = s.mention(kOwner, "take your time");
  ASSERT_TRUE(turn_started(s, question)) << testing::PrintToString(s.lines());

  s.direct(kOwner, "!cancel");
  ASSERT_TRUE(s.eventually_logged("!cancel received but no in-flight task — no-op"))
      << testing::PrintToString(s.lines());
  const json stranger = s.mention(kStranger, "!cancel");
  const json owner = s.mention(kOwner, "  !cancel\n");
  ASSERT_TRUE(Scenario::eventually([&] { return wire.count("session/cancel") > 0; }))
      << testing::PrintToString(s.lines());

  // The agent is free again and answers the next message.
  const json next = s.mention(kOwner, "and now?");
  ASSERT_TRUE(Scenario::eventually([&] { return !s.replies_to(next["id"]).empty(); }))
      << testing::PrintToString(s.lines());
  EXPECT_EQ(count_logged(s, "!cancel received but no in-flight task"), 1u)
      << testing::PrintToString(s.lines());

  // Nothing runs now: the owner's "!cancel" is a no-op with a warning.
  s.mention(kOwner, "!cancel");
  ASSERT_TRUE(Scenario::eventually(
      [&] { return count_logged(s, "!cancel received but no in-flight task — no-op") == 2; }));
  EXPECT_EQ(s.stop(), 0);

  EXPECT_EQ(wire.count("session/cancel"), 1u);
  EXPECT_EQ(wire.count("session/prompt"), 2u) << "no turn for either command";
  EXPECT_TRUE(s.replies_to(question["id"]).empty()) << "a cancelled message is not answered";
  EXPECT_TRUE(s.replies_to(stranger["id"]).empty());
  EXPECT_TRUE(s.agent_messages_in(kDmChannel).empty()) << "no answer to a command";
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

// The owner's app switches the channel's model with control frames sealed to the agent. During a
// turn the turn is cancelled and its message served again, once, in a new session on the new
// model; between turns the idle agent's session is dropped and the next turn opens one on the
// new model; a model the agent does not offer changes nothing.
TEST(EndToEnd, TheOwnersAppSwitchesTheModelThroughControlFrames) {
  AgentWire wire;
  const json catalog = {
      {"models",
       {{"currentModelId", "m1"},
        {"availableModels", json::array({{{"modelId", "m1"}, {"name", "One"}},
                                         {{"modelId", "m2"}, {"name", "Two"}}})}}}};
  Scenario s({.args = {"--relay-observer"},
              .agent_args = with_wire(
                  wire, {"--session", catalog.dump(), "--prompt", "wait", "--prompt", "reply"})});
  ASSERT_TRUE(s.ok());
  ASSERT_TRUE(s.eventually_logged("presence set to online")) << testing::PrintToString(s.lines());
  auto answered = [&](const json& message) {
    return Scenario::eventually([&] { return !s.replies_to(message["id"]).empty(); });
  };
  auto switch_to = [&](std::string model) {
    return send_control(s, {{"type", "switch_model"}, {"channelId", kChannel}, {"modelId", model}});
  };

  const json first = s.mention(kOwner, "take your time");
  ASSERT_TRUE(turn_started(s, first)) << testing::PrintToString(s.lines());
  ASSERT_TRUE(switch_to("m2"));
  ASSERT_TRUE(answered(first)) << testing::PrintToString(s.lines());
  ASSERT_TRUE(switch_to("m9"));
  ASSERT_TRUE(switch_to("m1"));
  // Frames are handled in order: once the last one's result is out, the agent is on m1.
  std::vector<json> results;
  auto model_result = [](std::string model, std::string status) {
    return json{{"modelId", model}, {"status", status}, {"type", "switch_model"}};
  };
  ASSERT_TRUE(Scenario::eventually([&] {
    results = control_results(s);
    return !results.empty() && results.back() == model_result("m1", "switched");
  })) << testing::PrintToString(results);
  EXPECT_EQ(results,
            (std::vector<json>{model_result("m2", "sent"), model_result("m9", "unsupported_model"),
                               model_result("m1", "switched")}));
  const json second = s.mention(kOwner, "and now?");
  ASSERT_TRUE(answered(second)) << testing::PrintToString(s.lines());
  EXPECT_EQ(s.stop(), 0);

  // The agent's view: a cancelled prompt, then each turn in a new session moved to its model.
  const auto sessions = wire.prompt_sessions();
  ASSERT_EQ(sessions.size(), 3u) << testing::PrintToString(wire.prompts());
  EXPECT_EQ(wire.count("session/cancel"), 1u);
  const auto switches = wire.messages("session/set_model");
  ASSERT_EQ(switches.size(), 2u) << testing::PrintToString(switches);
  EXPECT_EQ(switches[0]["params"]["modelId"], "m2");
  EXPECT_EQ(switches[0]["params"]["sessionId"], sessions[1]);
  EXPECT_EQ(switches[1]["params"]["modelId"], "m1");
  EXPECT_EQ(switches[1]["params"]["sessionId"], sessions[2]);
  EXPECT_NE(sessions[0], sessions[1]);
  EXPECT_NE(sessions[1], sessions[2]);
  EXPECT_EQ(s.replies_to(first["id"]).size(), 1u) << "the interrupted message answered once";
  EXPECT_EQ(s.replies_to(second["id"]).size(), 1u);
}

}  // namespace
}  // namespace tavrel::test::e2e
