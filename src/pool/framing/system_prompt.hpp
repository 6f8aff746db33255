// The framing of a new session's system prompt, and the two prepends a turn's prompt gets for an
// agent that cannot take a system prompt of its own.
//
// A system prompt under construction is an optional text; each step leaves it, starts it, or
// appends one part to it after a blank line. The parts of a framed prompt come in this order:
// the workspace note, "[Base]", "[System]", "[Team Instructions]", the date-time section, the
// agent-memory section, the channel-canvas section. Pure functions on values.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/date_time_display.hpp"

namespace tavrel::pool {

// The base prompt and the persona prompt framed as "[Base]" and "[System]" (the base prompt
// without its trailing whitespace); with a base prompt and an absolute working directory other
// than "/", the "[Workspace]" note in front. None when neither prompt is given.
std::optional<std::string> framed_system_prompt(std::string_view working_dir,
                                                const std::optional<std::string>& base_prompt,
                                                const std::optional<std::string>& system_prompt);

// Appends "[Team Instructions]" with the instructions trimmed; blank instructions add nothing.
std::optional<std::string> with_team(std::optional<std::string> prompt,
                                     const std::optional<std::string>& team_instructions);

// Appends the "[Dates and times]" section of the display settings, when there is one.
std::optional<std::string> with_date_time(std::optional<std::string> prompt,
                                          const std::optional<core::DateTimeDisplay>& display);

// Appends a section as it is (not trimmed): the agent-memory section (`with_core`) or the
// channel-canvas section (`with_canvas`).
std::optional<std::string> with_section(std::optional<std::string> prompt,
                                        const std::optional<std::string>& section);
inline std::optional<std::string> with_core(std::optional<std::string> prompt,
                                            const std::optional<std::string>& core) {
  return with_section(std::move(prompt), core);
}
inline std::optional<std::string> with_canvas(std::optional<std::string> prompt,
                                              const std::optional<std::string>& canvas) {
  return with_section(std::move(prompt), canvas);
}

// For an agent without system-prompt support: the "[Base]" section (base trimmed at its end)
// before the prompt. Otherwise, or without a base prompt, the prompt unchanged.
std::string prepend_base_for_legacy(bool system_prompt_support,
                                    const std::optional<std::string>& base_prompt,
                                    std::string prompt);

// For an agent without system-prompt support: the canvas section before the prompt. Otherwise,
// or without a canvas section, the prompt unchanged.
std::string prepend_canvas_for_legacy(bool system_prompt_support,
                                      const std::optional<std::string>& canvas, std::string prompt);

}  // namespace tavrel::pool
