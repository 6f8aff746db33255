/*
 * Tests load_rules against TOML rule files written into a per-test temporary directory, checking
 * both the rule lists it accepts and the exact error texts it gives. Each test writes text through
 * write() or load(), or passes a path straight to load_rules, then inspects either the loaded
 * rules or the error's kind and display string. Validation errors are compared whole, while reader
 * errors are matched by fragment because they carry line, column and key-path detail. Further
 * tests pin the limits on rule count, filter length, kinds and file size, the channel scope forms,
 * the zero-rules warning, and that README.md still contains the example file.
 */
#include "config/rules_file.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "base/log.hpp"
#include "filter/evaluator.hpp"
#include "filter/filter_context.hpp"
#include "support/paths.hpp"

namespace tavrel::config {
namespace {

namespace fs = std::filesystem;

class RulesFileTest : public ::testing::Test {
 protected:
  // The directory name combines the process id and the current test's name, so tests in other
  // processes or with other names write to separate directories; create_directories does not fail
  // if the path already exists.
  void SetUp() override {
    dir_ = fs::path(::testing::TempDir()) /
           ("rules_file_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  // remove_all deletes everything the test wrote, including the multi-gigabyte sparse file and the
  // oversized files.
  void TearDown() override { fs::remove_all(dir_); }

  // Binary mode writes the text byte for byte with no newline translation. The temporary ofstream
  // is flushed and closed at the end of the statement, so the file is complete before the caller
  // reads it.
  fs::path write(std::string_view text, std::string_view name = "rules.toml") {
    fs::path p = dir_ / name;
    std::ofstream(p, std::ios::binary) << text;
    return p;
  }

  // Every call uses the default file name, so a second load in the same test overwrites the
  // previous file.
  expected<std::vector<filter::SubscriptionRule>, ConfigError> load(std::string_view text) {
    return load_rules(write(text));
  }

  fs::path dir_;
};

// Builds count rules named r0, r1 and so on, each scoped to all channels; for example, count 2
// gives two [[rules]] tables named r0 and r1. The names stay unique, so only the rule-count check
// can fail.
std::string rules_named(std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    out += "[[rules]]\nname = \"r" + std::to_string(i) + "\"\nchannels = \"all\"\n";
  }
  return out;
}

// Puts the filter inside a TOML multi-line literal string (triple single quotes), so quotes and
// backslashes in the expression reach the loader unescaped.
std::string rule_with_filter(std::string_view filter) {
  return "[[rules]]\nname = \"r\"\nchannels = \"all\"\nfilter = '''" + std::string(filter) +
         "'''\n";
}

// Each case must fail with a ConfigFile error whose whole display text matches, so any change of
// wording or of check order shows up here.
TEST_F(RulesFileTest, LoadErrorsAreReportedVerbatim) {
  // A filter of 4097 bytes that would parse when shorter.
  const std::string long_filter = "true" + std::string(4093, ' ');
  struct Case {
    std::string toml;
    std::string message;  // the whole display text
  };
  const std::vector<Case> cases = {
      {rules_named(101), "config file error: too many rules (101, max 100)"},
      {"[[rules]]\nname = \"   \"\nchannels = \"all\"\n",
       "config file error: rule name must not be empty"},
      {"[[rules]]\nname = \"\\u3000\\t\"\nchannels = \"all\"\n",
       "config file error: rule name must not be empty"},
      {"[[rules]]\nname = \"a\"\nchannels = \"all\"\n[[rules]]\nname = \"a\"\nchannels = []\n",
       "config file error: duplicate rule name: a"},
      {rule_with_filter(long_filter),
       "config file error: rule 'r': filter too long (4097 bytes, max 4096)"},
      {rule_with_filter("(kind == 9"),
       "config file error: rule 'r': invalid filter expression: expected ')' to close the '(' "
       "at offset 0, found end of input at offset 10"},
      // Names and argument counts are checked when the rules load.
      {rule_with_filter("kind == 9 && str_contains(contnet, \"x\")"),
       "config file error: rule 'r': invalid filter expression: unknown variable 'contnet' at "
       "offset 26"},
      {rule_with_filter("str_startswith(content, \"!\")"),
       "config file error: rule 'r': invalid filter expression: unknown function "
       "'str_startswith' at offset 0"},
      {rule_with_filter("str_contains(content)"),
       "config file error: rule 'r': invalid filter expression: str_contains expects 2 "
       "arguments, got 1 at offset 0"},
      {"[[rules]]\nname = \"r\"\nchannels = \"ALL\"\n",
       "config file error: rule 'r': channels must be \"all\" or a list, got \"ALL\""},
      {"[[rules]]\nname = \"r\"\nchannels = 'a\"b\\c'\n",
       "config file error: rule 'r': channels must be \"all\" or a list, got \"a\\\"b\\\\c\""},
      {"[[rules]]\nname = \"r\"\nchannels = \"x\\ny\\u0001\"\n",
       "config file error: rule 'r': channels must be \"all\" or a list, got \"x\\ny\\u{1}\""},
      // The checks run in order, rule by rule.
      {"[[rules]]\nname = \"\"\nchannels = \"all\"\nfilter = \"(\"\n",
       "config file error: rule name must not be empty"},
      {"[[rules]]\nname = \"first\"\nchannels = \"nope\"\n[[rules]]\nname = \"\"\nchannels = []\n",
       "config file error: rule 'first': channels must be \"all\" or a list, got \"nope\""},
      {"[[rules]]\nname = \"r\"\nchannels = \"Al\"\nfilter = \"(\"\n",
       "config file error: rule 'r': invalid filter expression: expected an expression, found "
       "end of input at offset 1"},
  };
  // ASSERT_FALSE stops at the first case that unexpectedly loads, before error() is read from a
  // success value; the TOML text is printed as context.
  for (const auto& c : cases) {
    auto r = load(c.toml);
    ASSERT_FALSE(r) << c.toml;
    EXPECT_EQ(r.error().kind(), ConfigError::Kind::ConfigFile);
    EXPECT_EQ(r.error().to_string(), c.message) << c.toml;
  }
}

// Syntax and type errors from the TOML reader share one prefix and give a line, column and dotted
// key path such as rules[0].kinds[1], so only a distinctive fragment of each is checked.
// 4294967296 is one past the u32 range, and a repeated key or an unclosed table header is a TOML
// syntax error.
TEST_F(RulesFileTest, ReaderErrorsNameTheProblemAndPlace) {
  struct Case {
    std::string toml;
    std::string fragment;  // must appear in the display text
  };
  const std::vector<Case> cases = {
      {"[[rules]]\nname = \"r\"\nchannels = [1, 2]\n",
       "line 3, column 12 (rules[0].channels): data did not match any variant of untagged enum "
       "ChannelScope"},
      {"[[rules]]\nname = \"r\"\nchannels = [\"a\", 2]\n",
       "data did not match any variant of untagged enum ChannelScope"},
      {"[[rules]]\nname = \"r\"\nchannels = true\n",
       "data did not match any variant of untagged enum ChannelScope"},
      {"[[rules]]\nname = \"r\"\n", "line 1, column 1 (rules[0]): missing field `channels`"},
      {"[[rules]]\nchannels = \"all\"\n", "missing field `name`"},
      {"[[rules]]\nname = 5\nchannels = \"all\"\n",
       "(rules[0].name): invalid type: integer `5`, expected a string"},
      {"[[rules]]\nname = \"r\"\nchannels = \"all\"\nkinds = [-1]\n",
       "(rules[0].kinds[0]): invalid value: integer `-1`, expected u32"},
      {"[[rules]]\nname = \"r\"\nchannels = \"all\"\nkinds = [9, 4294967296]\n",
       "(rules[0].kinds[1]): invalid value: integer `4294967296`, expected u32"},
      {"[[rules]]\nname = \"r\"\nchannels = \"all\"\nkinds = 9\n",
       "invalid type: integer `9`, expected a sequence"},
      {"[[rules]]\nname = \"r\"\nchannels = \"all\"\nkinds = [\"9\"]\n",
       "invalid type: string \"9\", expected u32"},
      {"[[rules]]\nname = \"r\"\nchannels = \"all\"\nrequire_mention = \"yes\"\n",
       "invalid type: string \"yes\", expected a boolean"},
      {"[[rules]]\nname = \"r\"\nchannels = \"all\"\nfilter = 1.5\n",
       "invalid type: floating point `1.5`, expected a string"},
      {"rules = 5\n", "(rules): invalid type: integer `5`, expected a sequence"},
      {"[rules]\nname = \"r\"\n", "invalid type: map, expected a sequence"},
      {"rules = [1]\n", "invalid type: integer `1`, expected struct SubscriptionRule"},
      {"[[rules]\n", "TOML parse error at line 1"},
      {"[[rules]]\nname = \"a\"\nname = \"b\"\nchannels = \"all\"\n", "TOML parse error at line 3"},
  };
  for (const auto& c : cases) {
    auto r = load(c.toml);
    ASSERT_FALSE(r) << c.toml;
    EXPECT_EQ(r.error().kind(), ConfigError::Kind::ConfigFile);
    std::string text = r.error().to_string();
    // Even the missing-field and duplicate-key cases use this same reader prefix, unlike the
    // loader's own checks above.
    EXPECT_TRUE(text.starts_with("config file error: TOML parse error")) << text;
    EXPECT_NE(text.find(c.fragment), std::string::npos) << text << "\nwant: " << c.fragment;
  }
}

// Argument types are not checked at load time: str_len(kind) compiles, and the mismatch appears
// only when evaluate_bool runs it against an event, here a default FilterContext.
TEST_F(RulesFileTest, TypeErrorsLoadAndFailWhenTheFilterRuns) {
  auto r = load(rule_with_filter("str_len(kind) == 1"));
  ASSERT_TRUE(r) << r.error().to_string();
  auto verdict = filter::evaluate_bool(*(*r)[0].compiled_filter,
                                       filter::build_eval_context(filter::FilterContext{}));
  ASSERT_FALSE(verdict);
  EXPECT_EQ(verdict.error(), "str_len expects string arguments, got integer as argument 1");
}

// Each limit is used at its maximum: 100 rules, a 4096-byte filter ("true" plus 4092 spaces), and
// kinds spanning 0 to 4294967295, the whole u32 range.
TEST_F(RulesFileTest, LimitsAcceptTheirBoundary) {
  auto hundred = load(rules_named(100));
  ASSERT_TRUE(hundred) << hundred.error().to_string();
  EXPECT_EQ(hundred->size(), 100u);
  EXPECT_EQ((*hundred)[99].name, "r99");

  const std::string filter_4096 = "true" + std::string(4092, ' ');
  auto r = load(rule_with_filter(filter_4096));
  ASSERT_TRUE(r) << r.error().to_string();
  ASSERT_TRUE((*r)[0].compiled_filter);
  // constant_condition reports the padded filter as the constant true, so the padding counts
  // toward the length limit but does not change what the filter means.
  EXPECT_EQ(filter::constant_condition(*(*r)[0].filter, (*r)[0].compiled_filter.get()), true);

  auto kinds = load("[[rules]]\nname = \"r\"\nchannels = \"all\"\nkinds = [0, 4294967295]\n");
  ASSERT_TRUE(kinds) << kinds.error().to_string();
  EXPECT_EQ((*kinds)[0].kinds, (std::vector<std::uint32_t>{0, 4294967295u}));
}

// The unrelated title key and the misspelt require_mentions key both load without error, so
// unknown keys are ignored at the top level and inside a rule.
TEST_F(RulesFileTest, ReadsRulesInFileOrderWithDefaults) {
  auto r = load(R"(
title = "top-level keys other than rules are ignored"

[[rules]]
name = "mentions"
channels = "all"
kinds = [9, 40002]
require_mention = true
filter = 'str_contains(content, "deploy") && kind == 9'
prompt_tag = "ops"

[[rules]]
name = "mentions "
channels = ["0F8E1C2A-3B4D-4E5F-8A9B-0C1D2E3F4A5B", "{0f8e1c2a-3b4d-4e5f-8a9b-0c1d2e3f4a5c}",
            "urn:uuid:0f8e1c2a-3b4d-4e5f-8a9b-0c1d2e3f4a5d", "0f8e1c2a3b4d4e5f8a9b0c1d2e3f4a5e",
            "general"]
require_mentions = true
)");
  ASSERT_TRUE(r) << r.error().to_string();
  ASSERT_EQ(r->size(), 2u);
  const auto& a = (*r)[0];
  EXPECT_EQ(a.name, "mentions");
  EXPECT_EQ(a.channels, filter::ChannelScope::keyword("all"));
  EXPECT_EQ(a.kinds, (std::vector<std::uint32_t>{9, 40002}));
  EXPECT_TRUE(a.require_mention);
  EXPECT_EQ(a.filter, "str_contains(content, \"deploy\") && kind == 9");
  EXPECT_EQ(a.prompt_tag, "ops");
  ASSERT_TRUE(a.compiled_filter);

  // Names differing by a trailing space are distinct; a misspelt key leaves its default.
  const auto& b = (*r)[1];
  EXPECT_EQ(b.name, "mentions ");
  EXPECT_TRUE(b.kinds.empty());
  EXPECT_FALSE(b.require_mention);
  EXPECT_FALSE(b.filter);
  EXPECT_FALSE(b.prompt_tag);
  EXPECT_FALSE(b.compiled_filter);
  // UUID entries are stored hyphenated and lower-case; other entries as written.
  EXPECT_EQ(b.channels, filter::ChannelScope::list({
                            "0f8e1c2a-3b4d-4e5f-8a9b-0c1d2e3f4a5b",
                            "0f8e1c2a-3b4d-4e5f-8a9b-0c1d2e3f4a5c",
                            "0f8e1c2a-3b4d-4e5f-8a9b-0c1d2e3f4a5d",
                            "0f8e1c2a-3b4d-4e5f-8a9b-0c1d2e3f4a5e",
                            "general",
                        }));
  // So the byte-exact matcher agrees with the file: the upper-case entry matches its channel.
  EXPECT_TRUE(b.channels.matches("0f8e1c2a-3b4d-4e5f-8a9b-0c1d2e3f4a5b"));
  // Matching compares bytes, so the upper-case form written in the file no longer matches after
  // normalisation.
  EXPECT_FALSE(b.channels.matches("0F8E1C2A-3B4D-4E5F-8A9B-0C1D2E3F4A5B"));

  // Every rule gets its own counter at zero.
  ASSERT_TRUE(a.consecutive_timeouts && b.consecutive_timeouts);
  // The pointers are compared, not their values, showing that each rule owns a distinct counter
  // instead of sharing one.
  EXPECT_NE(a.consecutive_timeouts, b.consecutive_timeouts);
  EXPECT_EQ(a.consecutive_timeouts->load(), 0u);

  // The compiled filter evaluates against an event.
  filter::FilterContext event;
  event.content = "please deploy";
  event.kind = 9;
  // content contains "deploy" and kind is 9, so both sides of the && hold; value_or(false) makes
  // an evaluation error fail this check.
  auto verdict = filter::evaluate_bool(*a.compiled_filter, filter::build_eval_context(event));
  EXPECT_EQ(verdict.value_or(false), true);
}

// The example rules file the README shows loads as it stands, and is the one the README shows.
TEST_F(RulesFileTest, TheDocumentedExampleLoads) {
  const fs::path example = test::source_dir() / "docs" / "rules.example.toml";
  auto r = load_rules(example);
  ASSERT_TRUE(r) << r.error().to_string();
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0].name, "mentions");
  EXPECT_TRUE((*r)[0].require_mention);
  EXPECT_EQ((*r)[1].name, "deploys");
  ASSERT_TRUE((*r)[1].compiled_filter);
  EXPECT_TRUE((*r)[1].channels.matches("0f8e1c2a-3b4d-4e5f-8a9b-0c1d2e3f4a5b"));

  auto slurp = [](const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    // Reads the whole file in binary mode. A file that cannot be opened yields an empty string,
    // which the ASSERT_FALSE below catches.
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  const std::string text = slurp(example);
  ASSERT_FALSE(text.empty());
  // The whole example file must appear byte for byte as one contiguous substring of README.md, so
  // editing either file without the other fails this test.
  EXPECT_NE(slurp(test::source_dir() / "README.md").find(text), std::string::npos)
      << "README.md no longer shows docs/rules.example.toml as it is";
}

// An empty list is valid and matches no channel, a list of non-UUID names is kept as written, and
// the keyword is case-sensitive: a keyword scope built from All does not match.
TEST_F(RulesFileTest, ChannelScopeForms) {
  auto r = load(R"(
[[rules]]
name = "empty"
channels = []
[[rules]]
name = "not uuids"
channels = ["general", "random"]
[[rules]]
name = "inline"
channels = "all"
)");
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ((*r)[0].channels, filter::ChannelScope::list({}));
  EXPECT_FALSE((*r)[0].channels.matches("0f8e1c2a-3b4d-4e5f-8a9b-0c1d2e3f4a5b"));
  EXPECT_EQ((*r)[1].channels, filter::ChannelScope::list({"general", "random"}));
  EXPECT_TRUE((*r)[2].channels.matches("0f8e1c2a-3b4d-4e5f-8a9b-0c1d2e3f4a5b"));
  EXPECT_FALSE(filter::ChannelScope::keyword("All").matches("x"));
}

// An empty file, a file with no rules key and an explicit empty array all load as zero rules. Each
// emits exactly one warning, with the file path as a structured field.
TEST_F(RulesFileTest, ZeroRulesWarnAndGiveAnEmptyList) {
  for (std::string_view text : {"", "other = 1\n", "rules = []\n"}) {
    // The sink is created inside the loop, so each iteration counts only its own warning.
    log::CaptureSink capture;
    fs::path path = write(text, "empty.toml");
    auto r = load_rules(path);
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_TRUE(r->empty());
    auto found = capture.find(
        log::Level::kWarn, "tavrel_acp::config",
        "config file contains zero rules — agent will receive no events in Config mode");
    ASSERT_EQ(found.size(), 1u) << text;
    ASSERT_NE(found[0].field("path"), nullptr);
    EXPECT_EQ(found[0].field("path")->value, path.string());
  }
}

// A missing path, a directory and invalid UTF-8 are all reported with the Io kind rather than
// ConfigFile, and their text is the read failure's message.
TEST_F(RulesFileTest, UnreadableFilesAreIoErrors) {
  auto missing = load_rules(dir_ / "absent.toml");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ConfigError::Kind::Io);
  EXPECT_EQ(missing.error().to_string(), "failed to read file: No such file or directory");

  auto directory = load_rules(dir_);
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().to_string(), "failed to read file: Is a directory");

  // The byte 0xFF never occurs in valid UTF-8, so this file fails even though its TOML structure
  // is valid.
  auto binary = load("[[rules]]\nname = \"\xff\"\nchannels = \"all\"\n");
  ASSERT_FALSE(binary);
  EXPECT_EQ(binary.error().kind(), ConfigError::Kind::Io);
  EXPECT_EQ(binary.error().to_string(), "failed to read file: stream did not contain valid UTF-8");
}

// The file is read up to one byte past its limit: an endless or huge file costs no more.
TEST_F(RulesFileTest, FilesAboveOneMegabyteAreRefusedWithoutReadingThemWhole) {
  // "# " plus 1048573 x's plus a newline is exactly 1048576 bytes: a comment-only file at the
  // limit, which loads as zero rules.
  const fs::path exact = write("# " + std::string(1048576 - 3, 'x') + "\n", "exact.toml");
  auto at_limit = load_rules(exact);
  ASSERT_TRUE(at_limit) << at_limit.error().to_string();
  EXPECT_TRUE(at_limit->empty());

  const fs::path sparse = write("", "sparse.toml");
  // Extends the empty file to 5ull << 30 = 5368709120 bytes without writing any data; the error
  // reports that full size.
  fs::resize_file(sparse, 5ull << 30);
  struct Case {
    fs::path path;
    std::string size;
  } cases[] = {{sparse, "5368709120"}, {"/dev/zero", "1048577"}, {exact.string() + "x", ""}};
  // A file one byte over the limit, named exact.tomlx so that it matches the third case's path.
  fs::resize_file(write("", "exact.tomlx"), 1048577);
  cases[2].size = "1048577";
  for (const auto& c : cases) {
    auto r = load_rules(c.path);
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error().to_string(), "config file error: rules file " + c.path.string() +
                                         " exceeds 1 MB limit (" + c.size + " bytes)");
  }
}

}  // namespace
}  // namespace tavrel::config
