/*
 * Maps AgentRuntime values to and from their wire texts through the single table kKnownRuntimes.
 * Both directions scan the table linearly.
 */
#include "run_progress/agent_runtime.hpp"

#include <array>
#include <utility>

#include "base/utf8.hpp"

namespace tavrel::run_progress {
namespace {

constexpr std::array<std::pair<AgentRuntime, std::string_view>, 5> kKnownRuntimes = {{
    {AgentRuntime::TavrelHosted, "tavrel-hosted"},
    {AgentRuntime::TavrelDesktop, "tavrel-desktop"},
    {AgentRuntime::Sablewick, "sablewick"},
    {AgentRuntime::Mcp, "mcp"},
    {AgentRuntime::Fenmoor, "fenmoor"},
}};

}  // namespace

// Unknown has no table row, so it reaches the final return.
std::string_view wire_name(AgentRuntime runtime) {
  for (const auto& [value, text] : kKnownRuntimes) {
    if (value == runtime) return text;
  }
  return "Unknown";
}

std::optional<AgentRuntime> agent_runtime_from_wire(std::string_view text) {
  // Only surrounding white space is forgiven: " mcp\n" gives Mcp, but "MCP" gives none.
  const std::string_view trimmed = base::trim_unicode_whitespace(text);
  for (const auto& [value, wire] : kKnownRuntimes) {
    if (wire == trimmed) return value;
  }
  return std::nullopt;
}

}  // namespace tavrel::run_progress
