// A second message while a turn runs in its channel, handled by each of the mid-turn paths the
// cancel-and-merge scenario does not take: woven into the running turn by an agent that steers
// natively, classed by the task router as a separate request with a turn of its own, and
// interrupting the running turn. Each ends with every message answered exactly once.
#include <gtest/gtest.h>

#include <fstream>

#include "e2e_fixture.hpp"
#include "mid_turn_support.hpp"
#include "support/http_test_server.hpp"

namespace tavrel::test::e2e {
namespace {

constexpr const char* kFirstText = "look at the failing test";
constexpr const char* kSecondText = "and the flaky one too";

// One scenario's messages and the agent's record of what it read.
struct MidTurn {
  TempDir files{"tavrel-e2e-mid-turn"};
  std::filesystem::path record = files / "agent-lines.jsonl";
  std::filesystem::path release = files / "release";

  // Lets the agent's held turn go on.
  void release_turn() const { std::ofstream(release).put('\n'); }
  std::vector<json> prompts() const { return agent_requests(record, "session/prompt"); }
};

// Publishes the first message and waits for its turn's prompt at the agent.
json start_turn(Scenario& s, const MidTurn& m) {
  if (!s.eventually_logged("presence set to online")) return json();
  json first = s.mention(kOwner, kFirstText);
  if (!Scenario::eventually([&] { return m.prompts().size() == 1; })) return json();
  return first;
}

TEST(EndToEnd, ASecondMessageIsSteeredIntoTheRunningTurnAndBothAreAnsweredOnce) {
  MidTurn m;
  Scenario s({.agent_args =
                  recording_agent_args(m.record, m.release, {"--steering", "--prompt", "hold"})});
  ASSERT_TRUE(s.ok());
  const json first = start_turn(s, m);
  ASSERT_TRUE(first.is_object()) << testing::PrintToString(s.lines());
  const json second = s.mention(kOwner, kSecondText);
  ASSERT_TRUE(second.is_object());

  // The agent took the steer while its turn ran; only then may the turn end.
  ASSERT_TRUE(Scenario::eventually([&] {
    return logged_with(s, "non-cancelling steer ack received", "ack=\"Success\"");
  })) << testing::PrintToString(s.lines());
  m.release_turn();

  const std::vector<json> messages = {first, second};
  ASSERT_TRUE(Scenario::eventually([&] { return replies_to_any(s, messages) > 0; }))
      << testing::PrintToString(s.lines());
  EXPECT_EQ(s.stop(), 0);
  EXPECT_EQ(replies_to_any(s, messages), 1u) << testing::PrintToString(reply_counts(s, messages));
  const auto prompts = m.prompts();
  ASSERT_EQ(prompts.size(), 1u) << "the steered message got no turn of its own";
  EXPECT_TRUE(mentions(prompts[0], kFirstText));
  const auto steers = agent_requests(m.record, "_session/steering");
  ASSERT_EQ(steers.size(), 1u);
  EXPECT_TRUE(mentions(steers[0], kSecondText)) << steers[0].dump();
  EXPECT_FALSE(s.logged("control signal sent to in-flight task")) << "no fallback";
}

// Messages in quick succession while the agent has not yet answered the first steer: one is
// held in the turn's steer slot, the next finds the slot taken and falls back to cancelling the
// turn. Every message then ends in exactly one answered turn, however the withheld ones come
// back.
TEST(EndToEnd, MessagesThatOverflowThePendingSteerAreEachAnsweredOnce) {
  MidTurn m;
  Scenario s({.agent_args = recording_agent_args(
                  m.record, m.release, {"--steering", "--hold-steering", "--prompt", "hold"})});
  ASSERT_TRUE(s.ok());
  const json first = start_turn(s, m);
  ASSERT_TRUE(first.is_object()) << testing::PrintToString(s.lines());
  std::vector<json> templates;
  for (const char* text : {kSecondText, "and the docs", "and the changelog"}) {
    templates.push_back(tmpl(9, text, {{"h", kChannel}, {"p", kAgent.pk}}));
  }
  auto messages = s.publish(kOwner, templates);
  ASSERT_EQ(messages.size(), 3u);
  messages.insert(messages.begin(), first);
  ASSERT_TRUE(
      s.eventually_logged("non-cancelling steer not accepted — falling back to cancel+merge"))
      << testing::PrintToString(s.lines());
  // The agent's answers to the steers wait until the running turn was cancelled.
  ASSERT_TRUE(Scenario::eventually([&] {
    return m.prompts().size() > completed_prompts(m.record).size();
  })) << testing::PrintToString(s.lines());
  m.release_turn();

  auto all_carried = [&] {
    const auto done = completed_prompts(m.record);
    for (const auto& message : messages) {
      if (carried_by(done, message) == 0) return false;
    }
    return replies_to_any(s, messages) >= done.size();
  };
  ASSERT_TRUE(Scenario::eventually(all_carried)) << testing::PrintToString(s.lines());
  EXPECT_EQ(s.stop(), 0);
  const auto done = completed_prompts(m.record);
  for (const auto& message : messages) {
    EXPECT_EQ(carried_by(done, message), 1u) << message["content"];
  }
  EXPECT_EQ(replies_to_any(s, messages), done.size())
      << testing::PrintToString(reply_counts(s, messages));
}

TEST(EndToEnd, AMessageTheRouterCallsSeparateIsAnsweredOnceByItsOwnTurn) {
  HttpTestServer router;  // unscripted questions fail: no route
  ScenarioEnvironment env({{"TAVREL_ACP_HOSTED_TASK_ROUTING", "true"},
                           {"OPENAI_COMPAT_BASE_URL", router.url("/v1")},
                           {"OPENAI_COMPAT_API_KEY", "router-key"}});
  MidTurn m;
  Scenario s({.agent_args = recording_agent_args(m.record, m.release,
                                                 {"--prompt", "hold", "--prompt", "reply"})});
  ASSERT_TRUE(s.ok());
  const json first = start_turn(s, m);
  ASSERT_TRUE(first.is_object()) << testing::PrintToString(s.lines());
  // The first turn asked its own questions before its prompt went out; the next question is the
  // mid-turn one.
  const std::size_t asked = router.request_count();
  router.script({.status = 200, .body = R"({"relation":"separate"})"});
  const json second = s.mention(kOwner, kSecondText);
  ASSERT_TRUE(second.is_object());
  ASSERT_TRUE(
      s.eventually_logged("mid-turn message is a separate request — queued for its own turn"))
      << testing::PrintToString(s.lines());
  EXPECT_GT(router.request_count(), asked);
  m.release_turn();

  const std::vector<json> messages = {first, second};
  ASSERT_TRUE(Scenario::eventually([&] {
    return s.replies_to(first["id"]).size() + s.replies_to(second["id"]).size() >= 2;
  })) << testing::PrintToString(s.lines());
  EXPECT_EQ(s.stop(), 0);
  const auto counts = reply_counts(s, messages);
  EXPECT_EQ(counts.at(first["id"]), 1u) << testing::PrintToString(counts);
  EXPECT_EQ(counts.at(second["id"]), 1u) << testing::PrintToString(counts);
  const auto prompts = m.prompts();
  ASSERT_EQ(prompts.size(), 2u);
  EXPECT_FALSE(mentions(prompts[0], kSecondText)) << "the running turn was left alone";
  EXPECT_TRUE(mentions(prompts[1], kSecondText));
  EXPECT_FALSE(s.logged("control signal sent to in-flight task"));
}

// Both interrupting modes, the second for a message of the owner (the manager): the running
// turn is stopped and served again with the new message; one answer covers both.
TEST(EndToEnd, AnInterruptingMessageStopsTheTurnAndBothAreAnsweredOnce) {
  for (const char* mode : {"interrupt", "owner-interrupt"}) {
    SCOPED_TRACE(mode);
    MidTurn m;
    Scenario s({.args = {"--multiple-event-handling", mode},
                .agent_args = recording_agent_args(m.record, m.release,
                                                   {"--prompt", "wait", "--prompt", "reply"})});
    ASSERT_TRUE(s.ok());
    const json first = start_turn(s, m);
    ASSERT_TRUE(first.is_object()) << testing::PrintToString(s.lines());
    const json second = s.mention(kOwner, kSecondText);
    ASSERT_TRUE(second.is_object());

    const std::vector<json> messages = {first, second};
    ASSERT_TRUE(Scenario::eventually([&] { return replies_to_any(s, messages) > 0; }))
        << testing::PrintToString(s.lines());
    EXPECT_EQ(s.stop(), 0);
    EXPECT_EQ(replies_to_any(s, messages), 1u) << testing::PrintToString(reply_counts(s, messages));
    EXPECT_TRUE(logged_with(s, "control signal sent to in-flight task", "mode=\"Interrupt\""))
        << testing::PrintToString(s.lines());
    const auto prompts = m.prompts();
    ASSERT_EQ(prompts.size(), 2u);
    EXPECT_TRUE(mentions(prompts[1], kFirstText) && mentions(prompts[1], kSecondText))
        << prompts[1].dump();
  }
}

}  // namespace
}  // namespace tavrel::test::e2e
