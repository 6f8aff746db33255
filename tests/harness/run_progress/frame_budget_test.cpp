/*
 * Tests FrameBudget, a token bucket built from a refill interval in milliseconds and a burst size.
 * take spends one token when there is one, and level works out tokens earned since last_refill.
 */
#include "run_progress/frame_budget.hpp"

#include <gtest/gtest.h>

namespace tavrel::run_progress {
namespace {

using std::chrono::milliseconds;

const Time kT0 = Time(std::chrono::seconds(1'700'000'000));

TEST(FrameBudgetTest, StartsFullAndSpendsDownToEmpty) {
  FrameBudget budget = FrameBudget::with(4000, 3);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(budget.take(kT0)) << i;
  EXPECT_FALSE(budget.take(kT0));
  EXPECT_EQ(budget.tokens, 0u);
  EXPECT_EQ(budget.last_refill, kT0);  // the first look starts the clock
}

TEST(FrameBudgetTest, RefillKeepsThePartOfAnIntervalAlreadyWaited) {
  struct Case {
    std::uint32_t tokens;
    milliseconds since_refill;
    std::uint32_t tokens_after;
    milliseconds refill_after;  // relative to kT0
  };
  // With 0 tokens after 9000 ms, two whole intervals earn 2 tokens and last_refill moves on by
  // 8000 ms, leaving 1000 ms toward the next. Once tokens reach the burst, extra time is dropped.
  const Case cases[] = {
      {0, milliseconds(3999), 0, milliseconds(0)},
      {0, milliseconds(4000), 1, milliseconds(4000)},
      {0, milliseconds(9000), 2, milliseconds(8000)},  // 1 s counts towards the next token
      {1, milliseconds(9000), 3, milliseconds(8000)},
      {2, milliseconds(9000), 4, milliseconds(9000)},  // full (burst 4): restarts at now
      {0, milliseconds(1'000'000'000), 4, milliseconds(1'000'000'000)},
      {2, milliseconds(-5000), 2, milliseconds(0)},     // a clock going back earns nothing
  };
  for (const auto& c : cases) {
    FrameBudget budget{4000, 4, c.tokens, kT0};
    const FrameBudget leveled = budget.level(kT0 + c.since_refill);
    EXPECT_EQ(leveled.tokens, c.tokens_after) << c.since_refill.count();
    EXPECT_EQ(leveled.last_refill, kT0 + c.refill_after) << c.since_refill.count();
    EXPECT_EQ(budget.tokens, c.tokens);  // level works on a copy
  }
}

TEST(FrameBudgetTest, TakingFromAnEmptyBudgetKeepsTheRefillProgress) {
  // The failed take at 3000 ms leaves last_refill alone, so at 4500 ms one token is earned and
  // spent, and the clock is set to 4000 ms.
  FrameBudget budget{4000, 6, 0, kT0};
  EXPECT_FALSE(budget.take(kT0 + milliseconds(3000)));
  EXPECT_EQ(budget.last_refill, kT0);
  EXPECT_TRUE(budget.take(kT0 + milliseconds(4500)));
  EXPECT_EQ(budget.tokens, 0u);
  EXPECT_EQ(budget.last_refill, kT0 + milliseconds(4000));
}

}  // namespace
}  // namespace tavrel::run_progress
