// Membership changes at the relay: added to a channel, the agent follows it and answers there;
// removed, it stops following it and is silent there; added again, it answers there again.
#include <gtest/gtest.h>

#include "agent_wire.hpp"

namespace tavrel::test::e2e {
namespace {

// A channel the agent is not in when the program starts.
constexpr const char* kLaterChannel = "3c9a6e1d-8b2f-4a7e-9d5c-0f1e2a3b4c5d";

// The channel's member list, replaced by its administrator, and the relay's notice to the agent
// (kind 44100 added, 44101 removed), which the generic test relay does not make on its own.
void change_membership(Scenario& s, bool added) {
  Tags members = {{"d", kLaterChannel}, {"p", kOwner.pk}};
  if (added) members.push_back({"p", kAgent.pk});
  s.publish(kAdmin,
            {tmpl(39000, "", {{"d", kLaterChannel}, {"name", "later"}}), tmpl(39002, "", members),
             tmpl(added ? 44100 : 44101, "", {{"h", kLaterChannel}, {"p", kAgent.pk}})});
}

// The program's subscription requests that name `channel` in a "#h" filter, and the ids of the
// subscriptions it closed.
std::vector<std::string> requests_for(const Scenario& s, const std::string& channel,
                                      std::string_view verb) {
  std::vector<std::string> out;
  for (const auto& message : s.journal()) {
    if (!message.is_array() || message.size() < 2 || message[0] != verb) continue;
    if (verb == "CLOSE") {
      out.push_back(message[1]);
      continue;
    }
    for (std::size_t i = 2; i < message.size(); ++i) {
      const json& filter = message[i];
      if (filter.is_object() && filter.contains("#h") && filter["#h"] == json::array({channel})) {
        out.push_back(message[1]);
      }
    }
  }
  return out;
}

TEST(EndToEnd, AddedToAChannelItAnswersThereAndRemovedItIsSilentThere) {
  Scenario s({});
  ASSERT_TRUE(s.ok());
  ASSERT_TRUE(s.eventually_logged("presence set to online")) << testing::PrintToString(s.lines());
  EXPECT_TRUE(requests_for(s, kLaterChannel, "REQ").empty());

  change_membership(s, true);
  ASSERT_TRUE(s.eventually_logged("membership notification: subscribing to new channel"))
      << testing::PrintToString(s.lines());
  ASSERT_TRUE(Scenario::eventually([&] { return !requests_for(s, kLaterChannel, "REQ").empty(); }));
  const auto asked =
      s.publish(kOwner, {tmpl(9, "are you here?", {{"h", kLaterChannel}, {"p", kAgent.pk}})});
  ASSERT_EQ(asked.size(), 1u);
  ASSERT_TRUE(Scenario::eventually([&] { return !s.replies_to(asked[0]["id"]).empty(); }))
      << testing::PrintToString(s.lines());
  const auto replies = s.replies_to(asked[0]["id"]);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_TRUE(verified(replies[0]));
  EXPECT_EQ(s.agent_messages_in(kLaterChannel).size(), 1u);

  change_membership(s, false);
  ASSERT_TRUE(s.eventually_logged("cleaned up after membership removal"))
      << testing::PrintToString(s.lines());
  // The channel's subscription was closed at the relay.
  const auto subscriptions = requests_for(s, kLaterChannel, "REQ");
  ASSERT_TRUE(Scenario::eventually([&] {
    const auto closed = requests_for(s, kLaterChannel, "CLOSE");
    return std::find(closed.begin(), closed.end(), subscriptions.back()) != closed.end();
  })) << testing::PrintToString(s.journal());

  // A message there now is not answered; one in the agent's other channel, sent after it, is. (A
  // message the program still received there would have been queued, and answered, first.)
  // (It is dated a few seconds back, so that the new subscription of a later addition, which
  // starts at the addition's time, does not reach it either.)
  json late = tmpl(9, "still there?", {{"h", kLaterChannel}, {"p", kAgent.pk}});
  late["created_at"] = late["created_at"].get<std::int64_t>() - 5;
  const auto unheard = s.publish(kOwner, {late});
  ASSERT_EQ(unheard.size(), 1u);
  const json elsewhere = s.mention(kOwner, "and here?");
  ASSERT_TRUE(Scenario::eventually([&] { return !s.replies_to(elsewhere["id"]).empty(); }))
      << testing::PrintToString(s.lines());
  EXPECT_TRUE(s.replies_to(unheard[0]["id"]).empty());

  // Added again: the channel is followed and answered once more.
  change_membership(s, true);
  ASSERT_TRUE(Scenario::eventually([&] {
    return count_logged(s, "membership notification: subscribing to new channel") == 2;
  })) << testing::PrintToString(s.lines());
  const auto again =
      s.publish(kOwner, {tmpl(9, "back again?", {{"h", kLaterChannel}, {"p", kAgent.pk}})});
  ASSERT_EQ(again.size(), 1u);
  ASSERT_TRUE(Scenario::eventually([&] { return !s.replies_to(again[0]["id"]).empty(); }))
      << testing::PrintToString(s.lines());
  EXPECT_EQ(s.stop(), 0);
  EXPECT_TRUE(s.replies_to(unheard[0]["id"]).empty());
  EXPECT_EQ(s.replies_to(again[0]["id"]).size(), 1u);
  EXPECT_EQ(s.agent_messages_in(kLaterChannel).size(), 2u);
}

}  // namespace
}  // namespace tavrel::test::e2e
