/*
 * Checks that wire_name and agent_runtime_from_wire agree for each runtime in known.
 */
#include "run_progress/agent_runtime.hpp"

#include <gtest/gtest.h>

namespace tavrel::run_progress {
namespace {

TEST(AgentRuntime, WireTextsReadBackExactly) {
  const AgentRuntime known[] = {AgentRuntime::TavrelHosted, AgentRuntime::TavrelDesktop,
                                AgentRuntime::Sablewick, AgentRuntime::Mcp, AgentRuntime::Fenmoor};
  for (AgentRuntime runtime : known) {
    EXPECT_EQ(agent_runtime_from_wire(wire_name(runtime)), runtime) << wire_name(runtime);
  }
  EXPECT_EQ(wire_name(AgentRuntime::TavrelHosted), "tavrel-hosted");
  EXPECT_EQ(wire_name(AgentRuntime::Unknown), "Unknown");

  // Parsing trims surrounding white space but is otherwise exact: other case, partial or extended
  // names and the Unknown name all give nullopt.
  EXPECT_EQ(agent_runtime_from_wire(" \ttavrel-hosted\n"), AgentRuntime::TavrelHosted);
  for (const char* text : {"Tavrel-Hosted", "MCP", "Unknown", "", "tavrel", "tavrel-hosted-x"}) {
    EXPECT_EQ(agent_runtime_from_wire(text), std::nullopt) << text;
  }
}

}  // namespace
}  // namespace tavrel::run_progress
