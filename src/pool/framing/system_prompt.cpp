/*
 * Builds a session's system prompt as an optional string, one section at a time.
 * `framed_system_prompt` starts it from the base and persona prompts and may put a workspace note
 * in front. `with_team`, `with_date_time` and `with_section` then each append one part after a
 * blank line through `append`. The two legacy functions instead put the base or canvas text in
 * front of a turn's prompt, and only for an agent without system-prompt support.
 */
#include "pool/framing/system_prompt.hpp"

#include <utility>

#include "base/utf8.hpp"
#include "date_time.hpp"

namespace tavrel::pool {
namespace {

// The directory appears twice in the note: once as the working directory and once as the parent of
// `REPOS/`.
std::string workspace_note(std::string_view dir) {
  std::string note = "[Workspace]\nYour absolute working directory is `";
  note += dir;
  note +=
      "`. All workspace files — `AGENTS.md`, `RESEARCH/`, `PLANS/`, `GUIDES/`, `WORK_LOGS/`, "
      "`OUTBOX/` — and any repositories you clone (under `";
  note += dir;
  note +=
      "/REPOS/`) live here. This is where you already are; do not search `$HOME` or other "
      "directories for them.";
  return note;
}

std::string base_section(std::string_view base) {
  // Only the end is trimmed, so the base prompt keeps any leading indentation.
  return "[Base]\n" + std::string(base::trim_unicode_whitespace_end(base));
}

// `prompt` with `part` after a blank line, or `part` alone.
std::optional<std::string> append(std::optional<std::string> prompt, std::string part) {
  if (!prompt) return part;
  *prompt += "\n\n";
  *prompt += part;
  return prompt;
}

}  // namespace

std::optional<std::string> framed_system_prompt(std::string_view working_dir,
                                                const std::optional<std::string>& base_prompt,
                                                const std::optional<std::string>& system_prompt) {
  std::optional<std::string> framed;
  if (base_prompt) framed = base_section(*base_prompt);
  // With only a persona prompt, `append` gets none and returns the "[System]" part alone.
  if (system_prompt) framed = append(std::move(framed), "[System]\n" + *system_prompt);
  if (!framed) return std::nullopt;
  // A persona-only prompt never gets the note. For example, "/srv/w" qualifies, while "/" (too
  // short) and "w" (not absolute) do not.
  if (base_prompt && working_dir.starts_with('/') && working_dir.size() > 1) {
    return workspace_note(working_dir) + "\n\n" + *framed;
  }
  return framed;
}

std::optional<std::string> with_team(std::optional<std::string> prompt,
                                     const std::optional<std::string>& team_instructions) {
  if (!team_instructions) return prompt;
  const std::string_view team = base::trim_unicode_whitespace(*team_instructions);
  // Whitespace-only instructions trim to empty, so the prompt comes back unchanged, even when it
  // is none.
  if (team.empty()) return prompt;
  return append(std::move(prompt), "[Team Instructions]\n" + std::string(team));
}

std::optional<std::string> with_date_time(std::optional<std::string> prompt,
                                          const std::optional<core::DateTimeDisplay>& display) {
  return with_section(std::move(prompt), date_time::system_section(display));
}

std::optional<std::string> with_section(std::optional<std::string> prompt,
                                        const std::optional<std::string>& section) {
  if (!section) return prompt;
  return append(std::move(prompt), *section);
}

std::string prepend_base_for_legacy(bool system_prompt_support,
                                    const std::optional<std::string>& base_prompt,
                                    std::string prompt) {
  if (system_prompt_support || !base_prompt) return prompt;
  return base_section(*base_prompt) + "\n\n" + prompt;
}

std::string prepend_canvas_for_legacy(bool system_prompt_support,
                                      const std::optional<std::string>& canvas,
                                      std::string prompt) {
  if (system_prompt_support || !canvas) return prompt;
  return *canvas + "\n\n" + prompt;
}

}  // namespace tavrel::pool
