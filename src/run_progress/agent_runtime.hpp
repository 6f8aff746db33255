// The kind of runtime an agent runs in, as run-progress frames report it: the hosted runtime,
// the desktop app and the other runtimes the platform knows, plus `Unknown` for a value outside
// them. The process's runtime is decided once at start-up; the hosted one also changes the
// built-in base prompt. Pure value set.
#pragma once

#include <optional>
#include <string_view>

namespace tavrel::run_progress {

enum class AgentRuntime { TavrelHosted, TavrelDesktop, Sablewick, Mcp, Fenmoor, Unknown };

// The wire text: "tavrel-hosted", "tavrel-desktop", "sablewick", "mcp", "fenmoor", "Unknown".
std::string_view wire_name(AgentRuntime runtime);

// The text with surrounding white space removed must equal one of the five known wire texts
// exactly (case matters); anything else, "Unknown" included, gives none.
std::optional<AgentRuntime> agent_runtime_from_wire(std::string_view text);

}  // namespace tavrel::run_progress
