// The owner's view of a turn: with the relay observer on, the agent's observer records reach the
// relay as frames sealed to the owner, which the owner's app (nostr-tools) verifies and opens.
#include <gtest/gtest.h>

#include <set>

#include "agent_wire.hpp"

namespace tavrel::test::e2e {
namespace {

TEST(EndToEnd, TheOwnerFollowsATurnThroughSealedObserverFrames) {
  Scenario s({.args = {"--relay-observer"}});
  ASSERT_TRUE(s.ok());
  ASSERT_TRUE(s.eventually_logged("presence set to online")) << testing::PrintToString(s.lines());
  const json question = s.mention(kOwner, "status?");
  ASSERT_TRUE(question.is_object());
  ASSERT_TRUE(Scenario::eventually([&] { return !s.replies_to(question["id"]).empty(); }))
      << testing::PrintToString(s.lines());

  std::vector<json> records;
  auto has = [&](std::string_view kind) {
    for (const auto& r : records) {
      if (r.value("kind", "") == kind) return true;
    }
    return false;
  };
  ASSERT_TRUE(Scenario::eventually([&] {
    records = observer_records(s);
    return has("turn_completed");
  })) << testing::PrintToString(records);
  EXPECT_TRUE(has("turn_started"));
  EXPECT_TRUE(has("session_resolved"));
  std::set<std::int64_t> seqs;
  for (const auto& r : records) {
    EXPECT_TRUE(seqs.insert(r["seq"].get<std::int64_t>()).second) << "each record once";
  }
  EXPECT_EQ(s.stop(), 0);
}

// The owner's app cancels a running turn with a control frame sealed to the agent: the turn is
// cancelled and its request dropped, the owner sees the frame's result among the observer
// records, and the agent answers the owner's next message.
TEST(EndToEnd, TheOwnersAppCancelsATurnThroughAControlFrame) {
  Scenario s(
      {.args = {"--relay-observer"}, .agent_args = {"--prompt", "wait", "--prompt", "reply"}});
  ASSERT_TRUE(s.ok());
  ASSERT_TRUE(s.eventually_logged("presence set to online")) << testing::PrintToString(s.lines());
  const json question = s.mention(kOwner, "take your time");
  ASSERT_TRUE(question.is_object());
  ASSERT_TRUE(Scenario::eventually([&] {
    return !s.stored([](const json& e) {
               return e["kind"] == 7 && e["content"] == "\U0001F4AC" && e["pubkey"] == kAgent.pk;
             }).empty();
  })) << testing::PrintToString(s.lines());

  ASSERT_TRUE(send_control(s, {{"type", "cancel_turn"}, {"channelId", kChannel}}));

  std::vector<json> records;
  ASSERT_TRUE(Scenario::eventually([&] {
    records = observer_records(s);
    for (const auto& r : records) {
      const json& payload = r.contains("payload") ? r["payload"] : json();
      if (payload.is_object() && payload.value("type", "") == "cancel_turn" &&
          payload.value("status", "") == "sent") {
        return true;
      }
    }
    return false;
  })) << testing::PrintToString(records);

  // The agent is free again: the owner's next message is answered.
  const json next = s.mention(kOwner, "and now?");
  ASSERT_TRUE(Scenario::eventually([&] { return !s.replies_to(next["id"]).empty(); }))
      << testing::PrintToString(s.lines());
  EXPECT_EQ(s.stop(), 0);
  EXPECT_EQ(s.replies_to(next["id"]).size(), 1u);
  EXPECT_TRUE(s.replies_to(question["id"]).empty()) << "a cancelled request is not answered";
}

}  // namespace
}  // namespace tavrel::test::e2e
