// The built-in base prompt: the platform orientation every agent session starts with.
//
// The text is a Markdown document kept beside this header (base_prompt.md) and compiled into the
// program. Agents on a hosted machine cannot act in the person's name, so for the hosted runtime
// the paragraph that explains acting for the person (it begins with `kActionsMarker`) is swapped
// for hosted_paragraph.md. Both texts live for the whole process and are handed out read-only;
// the hosted variant is computed once, on first use, under the language's thread-safe static
// initialisation. Nothing here logs or fails.
//
// The text names prompt sections, the platform command-line tool, the platform's tools and the
// progress tool by their exact names; the code that renders or provides them keeps those names.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "run_progress/agent_runtime.hpp"

namespace tavrel::base_prompt {

// The opening of the paragraph that the hosted rewrite replaces.
inline constexpr std::string_view kActionsMarker =
    "When the person asks for something in Tavrel or Keelbrook (make a channel, send a message or "
    "DM, change a setting, keep a plan), or says yes to your suggestion, do it with the "
    "`tavrel_actions` tool";

// The base prompt for an agent of this runtime: the hosted variant for the hosted runtime when
// the rewrite applies to the built-in text, the built-in text otherwise.
std::string_view compiled(run_progress::AgentRuntime runtime);

// `text` with the paragraph that begins with `kActionsMarker` replaced by the hosted paragraph.
// None when the marker is missing or does not begin a paragraph (at the very start of the text or
// right after a blank line). The paragraph runs to the next blank line, which is kept, or to the
// end of the text.
std::optional<std::string> hosted(std::string_view text);

}  // namespace tavrel::base_prompt
