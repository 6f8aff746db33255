/*
 * Checks split_segments, which breaks a shell line into segments of words, and classify_line and
 * label_command, which pick a label, detail and kind for the whole line. Each segment has an
 * optional standard-output write target and a flag that is true only for a segment reached through
 * | or |&. Every test is table driven: a case holds the input and the exact expected result, and
 * the input is streamed with each failure. The splitting cases fix quoting, operators, comments
 * and redirections; the labelling cases fix which segment decides the label and how deep nested -c
 * scripts are read.
 */
#include "run_labels/shell_line.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "run_labels/step_label.hpp"

namespace tavrel::run_labels {
namespace {

using Words = std::vector<std::string>;

TEST(SplitSegmentsTest, QuotingOperatorsAndRedirections) {
  struct Case {
    std::string line;
    std::vector<Segment> segments;
  };
  // Each expected Segment lists, in order, the words, the write target and the pipe flag. A word
  // only starts a redirection when the operator opens it, so a>f stays one word, and >> or 2>
  // never set a target. A ( or { ... } wrapper drops out while a closing parenthesis glued to a
  // word stays, and a line holding only 2>&1 yields no segment at all.
  const Case cases[] = {
      {"", {}},
      {"   \t ", {}},
      {"echo 'a | b'", {{{"echo", "a | b"}, std::nullopt, false}}},
      {"echo \"a \\\" b\" c\\ d", {{{"echo", "a \" b", "c d"}, std::nullopt, false}}},
      {"echo '' \"\"", {{{"echo", "", ""}, std::nullopt, false}}},
      {"a | b || c |& d && e & f ; g",
       {{{"a"}, std::nullopt, false}, {{"b"}, std::nullopt, true}, {{"c"}, std::nullopt, false},
        {{"d"}, std::nullopt, true}, {{"e"}, std::nullopt, false}, {{"f"}, std::nullopt, false},
        {{"g"}, std::nullopt, false}}},
      {"ls # comment | grep\npwd", {{{"ls"}, std::nullopt, false}, {{"pwd"}, std::nullopt, false}}},
      {"echo a#b", {{{"echo", "a#b"}, std::nullopt, false}}},
      {"(cd x && make)", {{{"cd", "x"}, std::nullopt, false}, {{"make)"}, std::nullopt, false}}},
      {"{ ls; }", {{{"ls"}, std::nullopt, false}}},
      {"echo a>f", {{{"echo", "a>f"}, std::nullopt, false}}},
      {"ls \\\n -la", {{{"ls", "-la"}, std::nullopt, false}}},
      // Redirections: only standard output to a real file is a write target.
      {"echo hi > out.txt", {{{"echo", "hi"}, "out.txt", false}}},
      {"echo hi >out.txt", {{{"echo", "hi"}, "out.txt", false}}},
      {"echo hi >> log 1> out.txt", {{{"echo", "hi"}, "out.txt", false}}},
      {"echo a &> all.log", {{{"echo", "a"}, "all.log", false}}},
      {"echo a &>all.log", {{{"echo", "a"}, "all.log", false}}},
      {"echo hi > /dev/null", {{{"echo", "hi"}, std::nullopt, false}}},
      {"echo hi 2> err.txt", {{{"echo", "hi"}, std::nullopt, false}}},
      {"echo a >&2", {{{"echo", "a"}, std::nullopt, false}}},
      {"cargo test 2>&1 | tail -20",
       {{{"cargo", "test"}, std::nullopt, false}, {{"tail", "-20"}, std::nullopt, true}}},
      {"sort < in.txt <<< word", {{{"sort"}, std::nullopt, false}}},
      {"> out.txt", {{{}, "out.txt", false}}},
      {"echo >", {{{"echo"}, std::nullopt, false}}},
      {"2>&1", {}},
      // A here-string is not a here-document: the next line is read.
      {"cat <<< x\nnpm test", {{{"cat"}, std::nullopt, false}, {{"npm", "test"}, std::nullopt, false}}},
  };
  // None of these lines holds a here-document, so the stop flag must stay false for every case,
  // the here-string one included.
  for (const auto& c : cases) {
    const SplitLine split = split_segments(c.line);
    EXPECT_EQ(split.segments, c.segments) << c.line;
    EXPECT_FALSE(split.stopped_at_here_doc) << c.line;
  }
}

TEST(SplitSegmentsTest, HereDocumentStopsAtTheEndOfItsLine) {
  // The body and everything after it are not split, so the rm line inside the body never becomes a
  // segment, while the redirection on the opening line still gives the cat segment its x.py
  // target.
  const SplitLine split = split_segments("cat <<EOF > x.py\nimport os; rm -rf /\nEOF\nnpm test");
  EXPECT_TRUE(split.stopped_at_here_doc);
  ASSERT_EQ(split.segments.size(), 1u);
  EXPECT_EQ(split.segments[0].words, Words{"cat"});
  EXPECT_EQ(split.segments[0].write_target, "x.py");

  // Without a line feed the whole line is read; the flag only matters at a line feed.
  EXPECT_FALSE(split_segments("cat <<EOF; ls").stopped_at_here_doc);
  EXPECT_EQ(split_segments("cat <<EOF; ls").segments.size(), 2u);
}

TEST(SplitSegmentsTest, UnicodeWhitespaceAndInvalidBytes) {
  // U+00A0 (no-break space) separates words; a byte that is not UTF-8 stays in its word.
  const SplitLine split = split_segments("ls\xC2\xA0-la \xFF" "x");
  // ASSERT ends the test before segments[0] is indexed if nothing was split.
  ASSERT_EQ(split.segments.size(), 1u);
  EXPECT_EQ(split.segments[0].words, (Words{"ls", "-la", "\xFF" "x"}));
  // Unclosed quotes and a trailing backslash end with the line.
  EXPECT_EQ(split_segments("echo 'abc").segments[0].words, (Words{"echo", "abc"}));
  EXPECT_EQ(split_segments("echo \"ab\\").segments[0].words, (Words{"echo", "ab"}));
  EXPECT_EQ(split_segments("echo \\").segments[0].words, (Words{"echo"}));
}

// One expected label_command result: label, optional detail and kind.
struct LineCase {
  std::string line;
  std::string label;
  std::optional<std::string> detail;
  StepKind kind;
};

// Compares the three fields separately, so a failure shows which one differs.
void expect_lines(std::span<const LineCase> cases) {
  for (const auto& c : cases) {
    const StepLabel got = label_command(c.line);
    EXPECT_EQ(got.label, c.label) << c.line;
    EXPECT_EQ(got.detail, c.detail) << c.line;
    EXPECT_EQ(got.kind, c.kind) << c.line;
  }
}

// The label comes from the most telling segment, not the first. cd loses to cargo test, a piped
// grep, head, tail or wc loses to what feeds it, and a later cat x.txt beats an earlier ls and
// gives x.txt as detail. git log or blame piped into grep or rg reads as a history search, while
// git log into head is a plain history read.
TEST(ClassifyLineTest, MostTellingSegmentPipesAndWrites) {
  const LineCase cases[] = {
      {"cd src && cargo test", "Running tests", "cargo", StepKind::Test},
      {"cargo test 2>&1 | tail -20", "Running tests", "cargo", StepKind::Test},
      {"git log --oneline | grep fix", "Searching the code history", std::nullopt, StepKind::Search},
      {"git blame a.rs | rg foo", "Searching the code history", std::nullopt, StepKind::Search},
      {"git diff | grep x", "Checking the repository", std::nullopt, StepKind::Git},
      {"git log | head", "Reading the code history", std::nullopt, StepKind::Git},
      {"cat a.txt | grep x", "Reading files", "a.txt", StepKind::Read},
      {"ls | grep x | wc -l", "Reading files", "ls", StepKind::Read},
      {"echo hi > out.txt", "Editing files", "out.txt", StepKind::Edit},
      {"echo hi > /dev/null", "Running a command", "echo", StepKind::Run},
      {"echo hi 2> err.txt", "Running a command", "echo", StepKind::Run},
      {"echo a >&2", "Running a command", "echo", StepKind::Run},
      {"echo hi 1> out.txt", "Editing files", "out.txt", StepKind::Edit},
      {"echo a &> all.log", "Editing files", "all.log", StepKind::Edit},
      {"cargo build > log.txt", "Building", "cargo", StepKind::Test},
      {"cat <<EOF > x.py\nprint(1)\nEOF", "Editing files", "x.py", StepKind::Edit},
      {"npm test; npm run lint", "Running tests", "npm", StepKind::Test},
      {"ls; cat x.txt", "Reading files", "x.txt", StepKind::Read},
      {"echo 'a | b'", "Running a command", "echo", StepKind::Run},
      {"ls # comment | grep", "Reading files", "ls", StepKind::Read},
      {"(cd x && make)", "Running a command", "make)", StepKind::Run},
      {"echo a>f", "Running a command", "echo", StepKind::Run},
      {"", "Running a command", std::nullopt, StepKind::Run},
      {"    ", "Running a command", std::nullopt, StepKind::Run},
      {"# only a comment", "Running a command", std::nullopt, StepKind::Run},
      // A pipe filter drops below even a plain command that came before it.
      {"mycmd | sort", "Running a command", "mycmd", StepKind::Run},
      // A filter that is not piped keeps its rank; "tee" writing after a pipe is ranked as a filter.
      {"npm test | tee out.log", "Running tests", "npm", StepKind::Test},
      // Nested scripts are read.
      {"bash -lc 'cd web && npm run build'", "Building", "npm", StepKind::Test},
      {"sh -c \"sh -c 'sh -c pytest'\"", "Running tests", "pytest", StepKind::Test},
  };
  expect_lines(cases);
}

TEST(ClassifyLineTest, NestedShellScriptsAreReadToDepthThree) {
  // Depth 0 is the line; the third nested "-c" script is the last one read.
  EXPECT_EQ(classify_line("bash -c 'bash -c \"bash -c pytest\"'", 0).label, "Running tests");
  // classify_line takes the current nesting depth. At kMaxShellDepth the -c script is no longer
  // read, so pytest is only the command name: the step is labelled as a plain command with
  // priority 20, while one level below the limit the script is still read. Depths below zero or
  // above the limit throw.
  const CommandClass at_limit = classify_line("bash -c pytest", kMaxShellDepth);
  EXPECT_EQ(at_limit.label, "Running a command");
  EXPECT_EQ(at_limit.detail, "pytest");
  EXPECT_EQ(at_limit.priority, 20);
  EXPECT_EQ(classify_line("bash -c pytest", kMaxShellDepth - 1).label, "Running tests");
  EXPECT_THROW(classify_line("ls", kMaxShellDepth + 1), std::logic_error);
  EXPECT_THROW(classify_line("ls", -1), std::logic_error);
}

TEST(ClassifyLineTest, EmptyLineHasPriorityTenAndNoHistory) {
  // An empty line ranks at 10, below the 20 seen for an unread plain command.
  const CommandClass c = classify_line("", 0);
  EXPECT_EQ(c.priority, 10);
  EXPECT_FALSE(c.history);
  EXPECT_FALSE(c.detail);
}

}  // namespace
}  // namespace tavrel::run_labels
