// Posts that name nobody, the switch, and the record of ids already offered.
#include "room_posts.hpp"

#include <gtest/gtest.h>

#include "base/ascii.hpp"
#include "harness/config/env_guard.hpp"
#include "harness/queue/prompt_fixture.hpp"

namespace tavrel::room_posts {
namespace {

using queue::test::id_hex;
using queue::test::kAgent;
using queue::test::kAlice;
using queue::test::kTime;
using queue::test::make_event;

TEST(RoomPosts, Candidates) {
  struct Case {
    const char* what;
    nostr::Event event;
    bool candidate;
  };
  const Case cases[] = {
      {"plain post", make_event("01", kAlice, "can someone update the docs?"), true},
      {"kind 40002", make_event("01", kAlice, "update the docs", {}, kTime, 40002), true},
      {"reaction", make_event("01", kAlice, "update the docs", {}, kTime, 7), false},
      {"the agent's own post", make_event("01", kAgent, "update the docs"), false},
      {"blank", make_event("01", kAlice, "  "), false},
      {"command", make_event("01", kAlice, "/deploy"), false},
      {"owner command", make_event("01", kAlice, "!cancel"), false},
      {"tags someone", make_event("01", kAlice, "update", {nostr::Tag{"p", kAgent}}), false},
      {"tags an event", make_event("01", kAlice, "update", {nostr::Tag{"e", id_hex("02")}}), false},
      {"addresses someone", make_event("01", kAlice, "@bob update the docs"), false},
      {"mail address", make_event("01", kAlice, "mail ops@example.com"), true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(candidate(c.event, kAgent), c.candidate) << c.what;
    // The agent key is also passed uppercased and every case must give the same answer, so the
    // agent comparison ignores letter case; "the agent's own post" stays rejected either way.
    EXPECT_EQ(candidate(c.event, base::ascii_uppercase(kAgent)), c.candidate) << c.what;
  }
}

// The switch reads as on only for the exact value "true"; an unset variable, other letter case,
// "1", a leading space, "yes" and an empty value all leave it off.
TEST(RoomPosts, Switch) {
  test::EnvGuard env;
  env.unset(kSwitchVar);
  EXPECT_FALSE(enabled());
  for (auto value : {"TRUE", "1", " true", "yes", ""}) {
    env.set(kSwitchVar, value);
    EXPECT_FALSE(enabled()) << value;
  }
  env.set(kSwitchVar, "true");
  EXPECT_TRUE(enabled());
}

TEST(RoomPosts, AskedRemembersThe512Newest) {
  Asked asked;
  EXPECT_TRUE(asked.first(id_hex("aa")));
  EXPECT_FALSE(asked.first(id_hex("aa")));
  for (int i = 0; i < 511; ++i) EXPECT_TRUE(asked.first(std::to_string(i)));
  EXPECT_FALSE(asked.first(id_hex("aa")));  // still among the 512 newest
  EXPECT_TRUE(asked.first("one more"));
  EXPECT_TRUE(asked.first(id_hex("aa")));  // pushed out, asked again
  EXPECT_FALSE(asked.first("one more"));
}

}  // namespace
}  // namespace tavrel::room_posts
