/*
 * Tests the framing of the agent's system prompt. framed_system_prompt builds the workspace note
 * and the [Base] and [System] sections. The with_* functions each append one further section after
 * a blank line, in a fixed order. The legacy prepend functions put the base and canvas before the
 * user prompt only when the agent has no system-prompt support. note rebuilds the exact workspace
 * text expected for a directory.
 */
#include "pool/framing/system_prompt.hpp"

#include <gtest/gtest.h>

#include "date_time.hpp"

namespace tavrel::pool {
namespace {

using Text = std::optional<std::string>;

// Must match the framing code byte for byte. The directory appears twice, once on its own and once
// before /REPOS/.
std::string note(const std::string& dir) {
  return "[Workspace]\nYour absolute working directory is `" + dir +
         "`. All workspace files — `AGENTS.md`, `RESEARCH/`, `PLANS/`, `GUIDES/`, `WORK_LOGS/`, "
         "`OUTBOX/` — and any repositories you clone (under `" +
         dir +
         "/REPOS/`) live here. This is where you already are; do not search `$HOME` or other "
         "directories for them.";
}

TEST(SystemPromptFraming, BaseSystemAndTheWorkspaceNote) {
  struct Case {
    const char* name;
    std::string dir;
    Text base, persona;
    Text framed;
  };
  // Null parts give null, and a persona alone gets no note. The base is trimmed only at its end,
  // so "  Base.\n\n" keeps its leading spaces, while the persona is kept untrimmed. A root or
  // relative directory gets no note.
  const std::vector<Case> cases = {
      {"nothing", "/work", std::nullopt, std::nullopt, std::nullopt},
      {"persona only: no note", "/work", std::nullopt, "Be kind.", "[System]\nBe kind."},
      {"base trimmed at its end, note first", "/srv/a", "Base.\n\n  \n", std::nullopt,
       note("/srv/a") + "\n\n[Base]\nBase."},
      {"both", "/srv/a", "  Base.\n\n", " Persona \n",
       note("/srv/a") + "\n\n[Base]\n  Base.\n\n[System]\n Persona \n"},
      {"root directory: no note", "/", "Base.", std::nullopt, "[Base]\nBase."},
      {"relative directory: no note", "work", "Base.", "P", "[Base]\nBase.\n\n[System]\nP"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(framed_system_prompt(c.dir, c.base, c.persona), c.framed) << c.name;
  }
}

TEST(SystemPromptFraming, AppendedSectionsInTheirOrder) {
  // Team instructions are trimmed at both ends and given a header. Blank instructions leave the
  // prompt as it was, and two nulls stay null.
  EXPECT_EQ(with_team(std::nullopt, "  \n Ship it. \n"), "[Team Instructions]\nShip it.");
  EXPECT_EQ(with_team("P", " \t\n"), "P") << "blank instructions add nothing";
  EXPECT_EQ(with_team(std::nullopt, std::nullopt), std::nullopt);

  // The date-time section must exist here, or the equality checks below would compare null with
  // null.
  const auto display =
      core::DateTimeDisplay::from_parts(std::nullopt, std::nullopt, std::nullopt, "24h");
  const auto section = date_time::system_section(display);
  ASSERT_TRUE(section);
  // With no prompt yet, the date-time section becomes the whole prompt.
  EXPECT_EQ(with_date_time(std::nullopt, display), section);
  EXPECT_EQ(with_date_time("P", std::nullopt), "P");

  // Core and canvas texts are appended as given, with no added header, so the callers pass their
  // own headers, as on the lines below.
  EXPECT_EQ(with_core(std::nullopt, " core "), " core ") << "sections are not trimmed";
  EXPECT_EQ(with_canvas("P", std::nullopt), "P");

  // The whole order: note, base, system, team, date-time, memory, canvas.
  Text prompt = framed_system_prompt("/w", "B", "S");
  prompt = with_team(std::move(prompt), "T");
  prompt = with_date_time(std::move(prompt), display);
  prompt = with_core(std::move(prompt), "[Agent Memory — core]\nM");
  prompt = with_canvas(std::move(prompt), "[Channel Canvas]\nC");
  EXPECT_EQ(prompt, note("/w") + "\n\n[Base]\nB\n\n[System]\nS\n\n[Team Instructions]\nT\n\n" +
                        *section + "\n\n[Agent Memory — core]\nM\n\n[Channel Canvas]\nC");
}

TEST(SystemPromptFraming, LegacyPrependsOnlyWithoutSystemPromptSupport) {
  // true means the agent supports system prompts, so the prompt goes out unchanged.
  EXPECT_EQ(prepend_base_for_legacy(true, "B", "prompt"), "prompt");
  EXPECT_EQ(prepend_canvas_for_legacy(true, "C", "prompt"), "prompt");
  EXPECT_EQ(prepend_base_for_legacy(false, std::nullopt, "prompt"), "prompt");
  EXPECT_EQ(prepend_canvas_for_legacy(false, std::nullopt, "prompt"), "prompt");
  // Base first, canvas on the result: the canvas leads.
  const std::string legacy =
      prepend_canvas_for_legacy(false, "[Channel Canvas]\nC", prepend_base_for_legacy(false, "B\n\n", "prompt"));
  EXPECT_EQ(legacy, "[Channel Canvas]\nC\n\n[Base]\nB\n\nprompt");
}

}  // namespace
}  // namespace tavrel::pool
