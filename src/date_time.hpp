// The person's date and time conventions as prompt text.
//
// Three renderings of the shared display settings (`core::DateTimeDisplay`): the clock text (the
// current moment as the person sees it, also used to date the workspace pulse and the heartbeat),
// the "Person's time" line that ends the context section of a turn's prompt, and the
// "[Dates and times]" section of the agent's system prompt.
//
// All three are pure: they never read the clock (callers pass the current UTC time), never log
// and never fail. A configured zone that the time-zone database does not know is replaced by UTC
// without a warning.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "core/date_time_display.hpp"

namespace tavrel::date_time {

// "{weekday}, {date}, {time} {zone}", e.g. "Friday, 10/30/2026, 9:05 AM EDT". The weekday is
// always English.
std::string clock_text(const core::DateTimeDisplay& display, std::chrono::sys_seconds now);

// "Person's time: {clock}. Write dates and times for people as {date style}, {clock style}, in
// {zone}; ISO 8601 only in commands, code, file names and data."
std::string context_line(const core::DateTimeDisplay& display, std::chrono::sys_seconds now);

// "[Dates and times]\n{instructions}", or nothing when there are no settings or none is set.
std::optional<std::string> system_section(const std::optional<core::DateTimeDisplay>& display);

}  // namespace tavrel::date_time
