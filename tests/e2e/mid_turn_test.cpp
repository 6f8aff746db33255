// A second message while a turn runs in its channel: with the default handling (steer) and an
// agent without native steering, the running turn is cancelled and its request served again with
// the new message; the two are answered together, once.
#include <gtest/gtest.h>

#include "e2e_fixture.hpp"

namespace tavrel::test::e2e {
namespace {

TEST(EndToEnd, ASecondMessageDuringATurnIsMergedAndBothAreAnsweredOnce) {
  Scenario s({.agent_args = {"--prompt", "wait", "--prompt", "reply"}});
  ASSERT_TRUE(s.ok());
  ASSERT_TRUE(s.eventually_logged("presence set to online")) << testing::PrintToString(s.lines());
  const json first = s.mention(kOwner, "look at the failing test");
  ASSERT_TRUE(first.is_object());
  ASSERT_TRUE(Scenario::eventually([&] {
    return !s.stored([](const json& e) {
               return e["kind"] == 7 && e["content"] == "\U0001F4AC" && e["pubkey"] == kAgent.pk;
             }).empty();
  })) << testing::PrintToString(s.lines());
  const json second = s.mention(kOwner, "and the flaky one too");
  ASSERT_TRUE(second.is_object());

  auto answers = [&] {
    auto a = s.replies_to(first["id"]);
    auto b = s.replies_to(second["id"]);
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  ASSERT_TRUE(Scenario::eventually([&] { return !answers().empty(); }))
      << testing::PrintToString(s.lines());
  EXPECT_EQ(s.stop(), 0);
  EXPECT_EQ(answers().size(), 1u) << testing::PrintToString(answers());
}

}  // namespace
}  // namespace tavrel::test::e2e
