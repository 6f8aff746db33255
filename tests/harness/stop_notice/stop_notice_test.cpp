// The wording of stop notices: step names taken from tool titles and free-text labels, and the
// notice and step-limit line built around them.
#include "stop_notice/stop_notice.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavrel::stop_notice {
namespace {

// One named label list and the exact sentence expected for it. The name also names the generated
// test.
struct StepsCase {
  const char* name;
  std::vector<std::string> labels;
  std::string sentence;
};

class StepsSentence : public ::testing::TestWithParam<StepsCase> {};

TEST_P(StepsSentence, NamesTheLastDistinctSteps) {
  EXPECT_EQ(steps_sentence(GetParam().labels), GetParam().sentence);
}

// Per the cases: blank labels vanish. A label with a space is free text and is only trimmed. Tool
// names lose their platform prefix and have hyphens and underscores turned into spaces. A repeat
// counts only at its latest position, and at most the last three distinct steps are named. Labels
// are cut to 60 characters. The sentence begins with a space so it can follow another sentence
// directly.
INSTANTIATE_TEST_SUITE_P(
    Cases, StepsSentence,
    ::testing::Values(
        StepsCase{"none", {}, ""},
        StepsCase{"blank_labels_skipped", {"  ", "\t"}, ""},
        StepsCase{"one_tool", {"mcp__tavrel__read_file"}, " The last step I ran was read file."},
        // A repeat keeps only its latest position; a label with a space is kept as it is.
        StepsCase{"repeat_moves_last",
                  {"mcp__tavrel__read_file", "Run the tests", "mcp__tavrel__read_file"},
                  " The last steps I ran were Run the tests and read file."},
        StepsCase{"platform_prefix_dropped", {"tavrel-search"}, " The last step I ran was search."},
        StepsCase{"prefix_alone_kept", {"tavrel_"}, " The last step I ran was tavrel."},
        StepsCase{"hyphens_and_underscores", {"git-status_check"},
                  " The last step I ran was git status check."},
        StepsCase{"last_three_of_four",
                  {"alpha", "beta", "gamma", "delta"},
                  " The last steps I ran were beta, gamma and delta."},
        StepsCase{"two_names", {"Edit file a.txt", "build"},
                  " The last steps I ran were Edit file a.txt and build."},
        StepsCase{"trimmed_label", {"  Read the log  "}, " The last step I ran was Read the log."},
        StepsCase{"cut_at_60_chars", {std::string(100, 'x')},
                  " The last step I ran was " + std::string(60, 'x') + "."},
        // Characters, not bytes: 70 two-byte letters keep 60 letters (120 bytes).
        StepsCase{"cut_counts_characters", {[] {
                    // 70 repeats of a two-byte sequence, 140 bytes; the expected sentence keeps 60
                    // repeats.
                    std::string s;
                    for (int i = 0; i < 70; ++i) s += "\xC3\xA9";
                    return s;
                  }()},
                  [] {
                    std::string s = " The last step I ran was ";
                    for (int i = 0; i < 60; ++i) s += "\xC3\xA9";
                    return s + ".";
                  }()},
        // A no-break space is white space: the label is free text, left unchanged.
        StepsCase{"unicode_space_is_free_text", {"read\xC2\xA0__file"},
                  " The last step I ran was read\xC2\xA0__file."}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(StopNotice, WordsEachKindWithAndWithoutSteps) {
  struct Case {
    StopKind kind;
    std::vector<std::string> labels;
    std::string notice;
  };
  const Case cases[] = {
      {StopKind::kTimeLimit, {},
       "I stopped before finishing: I reached the time limit for one turn. Reply to continue "
       "from here."},
      {StopKind::kStepLimit, {"build"},
       "I stopped before finishing: I reached the step limit for one turn. The last step I ran "
       "was build. Reply to continue from here."},
      {StopKind::kOutputLimit, {}, "I stopped before finishing: I reached the output limit for "
                                   "one reply. Reply to continue from here."},
      {StopKind::kModelDeclined, {}, "I stopped before finishing: the model declined to continue. "
                                     "Reply to continue from here."},
      {StopKind::kStopped, {}, "I stopped before finishing: the turn was stopped. Reply to "
                               "continue from here."},
      {StopKind::kErrorAfterRetrying, {}, "I stopped before finishing: the turn hit an error and "
                                          "retrying did not help. Reply to continue from here."},
      {StopKind::kNoFinalReply, {}, "I stopped before finishing: the turn ended without a final "
                                    "reply. Reply to continue from here."},
  };
  for (const Case& c : cases) EXPECT_EQ(stop_notice(c.kind, c.labels), c.notice);
}

TEST(StopNotice, StepLimitLines) {
  EXPECT_EQ(step_limit_line({}),
            "I reached the step limit for one turn. Reply to continue from here.");
  EXPECT_EQ(step_limit_line({"a b", "c d"}),
            "I reached the step limit for one turn. The last steps I ran were a b and c d. Reply "
            "to continue from here.");
  EXPECT_EQ(step_limit_line_with_details("  Done so far: tests.\n"),
            "I reached the step limit for one turn. Done so far: tests. Reply to continue from "
            "here.");
  EXPECT_EQ(stop_notice_with_details(StopKind::kOutputLimit, " Still to do: docs. "),
            "I stopped before finishing: I reached the output limit for one reply. Still to do: "
            "docs. Reply to continue from here.");
}

}  // namespace
}  // namespace tavrel::stop_notice
