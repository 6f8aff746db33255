// The chaos run at two sizes: a short one in the suite, and the full one that scripts/chaos.sh
// runs (disabled here: it takes minutes).
#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>

#include "chaos_driver.hpp"

namespace tavrel::test::e2e {
namespace {

// Reads the seed from TAVREL_CHAOS_SEED when it is set, so a failing run can be repeated with the
// seed that expect_clean printed; otherwise a fresh random one is drawn.
unsigned seed() {
  const char* text = std::getenv("TAVREL_CHAOS_SEED");
  // strtoul reads leading decimal digits only, so a value such as "abc" gives seed 0.
  return text ? static_cast<unsigned>(std::strtoul(text, nullptr, 10))
              : static_cast<unsigned>(std::random_device{}());
}

void expect_clean(const ChaosPlan& plan, const ChaosFigures& figures) {
  // The seed is printed before any check, so it shows even when an expectation fails.
  std::cout << "chaos (seed " << plan.seed << "): " << figures.text() << std::endl;
  EXPECT_EQ(figures.messages, plan.messages) << figures.text();
  EXPECT_EQ(figures.answered, plan.messages) << figures.text();
  EXPECT_EQ(figures.duplicates, 0) << figures.text();
  EXPECT_EQ(figures.lost, 0) << figures.text();
  EXPECT_EQ(figures.relay_drops, plan.relay_drops) << figures.text();
  EXPECT_EQ(figures.agent_kills, plan.agent_kills) << figures.text();
  // The wait status passes only on a normal exit with code 0; an end by signal fails here.
  EXPECT_TRUE(WIFEXITED(figures.exit_status) && WEXITSTATUS(figures.exit_status) == 0)
      << figures.text();
  EXPECT_EQ(figures.processes_left, 0) << figures.text();
}

TEST(Chaos, ShortRunAnswersEveryMessageOnce) {
  // The short plan has 20 messages over 4 channels, with 4 relay drops and 2 agent kills, each of
  // which must be counted back exactly.
  const ChaosPlan plan{.messages = 20, .channels = 4, .agents = 2, .relay_drops = 4,
                       .agent_kills = 2, .limit = std::chrono::seconds(150), .seed = seed()};
  expect_clean(plan, run_chaos(plan));
}

// scripts/chaos.sh runs this one.
TEST(Chaos, DISABLED_FullRunAnswersEveryMessageOnce) {
  const ChaosPlan plan{.messages = 200, .channels = 20, .agents = 4, .relay_drops = 100,
                       .agent_kills = 20, .limit = std::chrono::seconds(1500), .seed = seed()};
  expect_clean(plan, run_chaos(plan));
}

}  // namespace
}  // namespace tavrel::test::e2e
