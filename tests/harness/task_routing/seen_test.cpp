// The process-wide list of seen reactions put off until a route is known.
#include "task_routing/seen.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tavrel::task_routing {
namespace {

std::string id(int i) {
  std::string text = std::to_string(i);
  return std::string(64 - text.size(), '0') + text;
}

TEST(DeferredSeen, HoldsThe512NewestIdsAndGivesEachBackOnce) {
  for (int i = 0; i <= 512; ++i) defer_seen(id(i));  // the 513th pushes out the oldest
  EXPECT_FALSE(take_deferred_seen(id(0)));
  EXPECT_TRUE(take_deferred_seen(id(1)));
  EXPECT_FALSE(take_deferred_seen(id(1)));
  EXPECT_TRUE(take_deferred_seen(id(512)));
  EXPECT_FALSE(take_deferred_seen("not deferred"));

  // Duplicates are kept: each take removes one.
  defer_seen("dup");
  defer_seen("dup");
  EXPECT_TRUE(take_deferred_seen("dup"));
  EXPECT_TRUE(take_deferred_seen("dup"));
  EXPECT_FALSE(take_deferred_seen("dup"));
  // Compared as text, byte for byte.
  defer_seen(id(7) + "A");
  EXPECT_FALSE(take_deferred_seen(id(7) + "a"));

  for (int i = 2; i < 512; ++i) EXPECT_TRUE(take_deferred_seen(id(i))) << i;
}

}  // namespace
}  // namespace tavrel::task_routing
