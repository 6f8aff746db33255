/*
 * Table-driven checks of the run tracker's text helpers: truncation by characters, free-text
 * cleaning with secret and link redaction, detail and id extraction, link classification, and
 * finding pull requests in JSON objects and tool updates. Each table pairs an input with the exact
 * expected output, and every failing row prints its own input through the streamed message. The
 * PrintTo overload lets gtest show a Link readably when a comparison of optional links fails. No
 * state is kept between cases; each row calls the function under test on its own.
 */
#include "run_progress/text_cleaning.hpp"

#include <gtest/gtest.h>

namespace tavrel::run_progress {

// Defined outside the anonymous namespace so that argument-dependent lookup from gtest's printer
// can reach it; a missing label prints as "(no label)".
void PrintTo(const Link& link, std::ostream* os) {
  *os << wire_name(link.kind) << " " << link.url << " " << link.label.value_or("(no label)");
}

namespace {

// Long enough to be removed by the Nostr rule in the cleaning table, unlike the bare "npub1" row
// that stays.
const std::string kNpub = "npub1" + std::string(58, 'q');  // 63 characters

// The limit counts the ellipsis: a limit of 5 on ten letters keeps four and appends U+2026, while
// text exactly at the limit comes back whole.
TEST(TruncateCharsTest, CutsOnCharactersWithAnEllipsis) {
  EXPECT_EQ(truncate_chars("abcdefghij", 10), "abcdefghij");
  EXPECT_EQ(truncate_chars("abcdefghij", 5), "abcd\u2026");
  EXPECT_EQ(truncate_chars("abc efghij", 5), "abc\u2026");  // trailing blank dropped
  // Characters, not bytes: never inside a multi-byte character.
  EXPECT_EQ(truncate_chars("\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9", 4), "\u00e9\u00e9\u00e9\u2026");
  // A four-byte emoji counts as one character, so a limit of 2 keeps one emoji plus the ellipsis.
  EXPECT_EQ(truncate_chars("\U0001F600\U0001F600\U0001F600", 2), "\U0001F600\u2026");
  // Invalid bytes read as U+FFFD, whether or not the text is cut.
  EXPECT_EQ(truncate_chars("ab\xFF\xFE"
                           "cdefgh",
                           4),
            "ab\uFFFD\u2026");
  // Three characters under a limit of 4 need no cut, yet the invalid byte is still replaced.
  EXPECT_EQ(truncate_chars("ab\xFF", 4), "ab\uFFFD");
}

// Every row runs clean_text without a limit, so only collapsing, stripping and redaction are
// tested here; the comments in the table name the rule each row exercises.
TEST(CleanTextTest, Table) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"", ""},
      {" \t\n ", ""},
      {"a\tb\r\nc  d", "a b c d"},
      {"ab\u200bcd", "abcd"},                          // zero-width space joins
      {"x\u202ey\ufeffz\u2066w", "xyzw"},              // bidi and BOM removed
      {std::string("a\x01") + "b\u2028c", "a b c"},    // controls and separators blank
      {std::string("a\xff" "b"), "a\ufffdb"},          // invalid UTF-8
      // Bearer: the next word alone, judged by the scheme rule.
      {"Authorization: Bearer abcdefg1", "Authorization: Bearer [redacted]"},
      {"BEARER:: abcdefgH", "BEARER:[redacted] [redacted]"},  // "BEARER" is a sensitive key
      {"Bearer: abcdefgH", "Bearer: [redacted]"},
      {"bearer abcdef1", "bearer abcdef1"},            // 7 characters
      {"basic abcdefgh", "basic abcdefgh"},            // nothing telling
      {"bearer is abcdefgh1", "bearer is abcdefgh1"},  // two words later
      // After a sensitive key label.
      {"password: hunter2x", "password: [redacted]"},
      {"password: hunter", "password: hunter"},
      {"password: averylongpass", "password: [redacted]"},
      {"--api-key abc123", "--api-key [redacted]"},
      {"--verbose abc123", "--verbose abc123"},
      // Key and value in one word.
      {"(\"token=abc\",", "(\"token=[redacted]\","},
      {"TOKEN:x", "TOKEN:[redacted]"},
      {"token=[abc]", "token=[redacted]]"},            // "]" is trailing punctuation
      {"(\"token=[redacted]\",", "(\"token=[redacted]\","},  // already clean: unchanged
      {"token=[redacted]]", "token=[redacted]]"},
      {"user=bob", "user=bob"},
      {"commit=3f786850e387550fdab836ed7e6dc881de23001b", "commit=[redacted]"},
      {"token=", "token="},
      {"see 3f786850e387550fdab836ed7e6dc881de23001b.", "see 3f786850e387550fdab836ed7e6dc881de23001b."},
      {"see (3f786850e387550fdab836ed7e6dc881de23001b)", "see ([redacted])"},
      {"id 123e4567-e89b-12d3-a456-426614174000", "id 123e4567-e89b-12d3-a456-426614174000"},
      // Links.
      {"open (https://u:p@example.com/x).", "open (https://example.com/x)."},
      {"<https://Example.com>,", "<https://Example.com>,"},
      {"mail me://x@[bad", "mail [link]"},
      {"go ht!p://nothing", "go ht!p://nothing"},
      // The next word's state comes from the word as written, not from its redacted form.
      {"https://e.com/?token=x&a abcdef123456", "https://e.com/?token=redacted&a= abcdef123456"},
      {"https://e.com/?token=redacted&a= abcdef123456", "https://e.com/?token=redacted&a= [redacted]"},
      // Nostr entities go with their punctuation; short ones stay.
      {"by " + kNpub + " today", "by today"},
      {"by (nostr:" + kNpub + "), ok", "by ok"},
      {"NOSTR:" + kNpub, ""},
      {"npub1 alone", "npub1 alone"},
      {"\"\"", "\"\""},                                  // no core
  };
  for (const auto& c : cases) EXPECT_EQ(clean_text(c.in, std::nullopt), c.out) << c.in;
}

// The limit applies after white space collapses: "one   two three" becomes "one two three", a
// limit of 9 keeps eight characters "one two ", the trailing blank is dropped and the ellipsis
// appended.
TEST(CleanTextTest, CutsTheJoinedTextToTheLimit) {
  EXPECT_EQ(clean_text("one   two three", 9), "one two\u2026");
  // Seven characters at a limit of 7 need no cut and get no ellipsis.
  EXPECT_EQ(clean_text("one two", 7), "one two");
}

// clean_detail keeps the last path component of the first word, with quotes removed, and gives
// nullopt for URLs, user@host forms, a long hex name, or input that leaves no component.
TEST(CleanDetailTest, Table) {
  struct Case {
    const char* in;
    std::optional<std::string> out;
  };
  const Case cases[] = {
      {"src/app/main.cpp --flag", "main.cpp"},
      {"src/app/", "app"},
      {"C:\\work\\notes.txt", "notes.txt"},
      {"'quoted.md'", "quoted.md"},
      {"https://example.com/a.txt", std::nullopt},
      {"user@host:file", std::nullopt},
      {"keys/3f786850e387550fdab836ed7e6dc881de23001b", std::nullopt},
      {"///", std::nullopt},
      {"   ", std::nullopt},
      // The first word ends at white space only: a control character inside it is cleaned
      // to a space afterwards, and an invisible character cannot hide a "://".
      {"foo\x01" "bar.txt rest", "foo bar.txt"},
      {"http:\u200b//example.com/a.txt", "a.txt"},
  };
  for (const auto& c : cases) EXPECT_EQ(clean_detail(c.in), c.out) << c.in;
}

// plain_id trims blanks and accepts 1 to 64 characters: 65 letters is one too many, and the rows
// refuse an empty string, a dot and a non-ASCII letter.
TEST(PlainIdTest, Table) {
  struct Case {
    std::string in;
    std::optional<std::string> out;
  };
  const Case cases[] = {
      {" run_42-a ", "run_42-a"},
      {std::string(64, 'a'), std::string(64, 'a')},
      {std::string(65, 'a'), std::nullopt},
      {"", std::nullopt},
      {"a.b", std::nullopt},
      {"\u00e9", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(plain_id(c.in), c.out) << c.in;
}

TEST(CleanLinkTest, Table) {
  const std::string long_path = "https://e.com/" + std::string(300 - 14, 'x');
  struct Case {
    std::optional<std::string_view> hint;
    std::string url;
    std::optional<Link> out;
  };
  // Only http and https URLs pass. A hint is trimmed and matched without regard to case ("PR"
  // gives Pr, "doc" gives Doc), yet with hint "docs" a preview-style host still yields Preview.
  // Without a hint the kind comes from the URL shape, so a pull path whose number is not numeric
  // stays Other. User info is stripped from the stored URL.
  const Case cases[] = {
      {std::nullopt, "ftp://e.com/x", std::nullopt},
      {std::nullopt, "mailto:x@e.com", std::nullopt},
      {std::nullopt, "not a url", std::nullopt},
      {std::nullopt, long_path, Link{LinkKind::Other, long_path, std::nullopt}},
      {std::nullopt, long_path + "b", std::nullopt},
      {" PR ", "https://e.com/x", Link{LinkKind::Pr, "https://e.com/x", std::nullopt}},
      {std::nullopt, " https://github.com/o/r/pull/42 ",
       Link{LinkKind::Pr, "https://github.com/o/r/pull/42", std::nullopt}},
      {std::nullopt, "https://gitlab.com/o/r/-/merge_requests/7/diffs",
       Link{LinkKind::Pr, "https://gitlab.com/o/r/-/merge_requests/7/diffs", std::nullopt}},
      {std::nullopt, "https://github.com/o/r/pull/x", Link{LinkKind::Other, "https://github.com/o/r/pull/x", std::nullopt}},
      {"docs", "https://app-git-x.vercel.app/", Link{LinkKind::Preview, "https://app-git-x.vercel.app/", std::nullopt}},
      {std::nullopt, "https://PREVIEW-7.example.com", Link{LinkKind::Preview, "https://PREVIEW-7.example.com", std::nullopt}},
      {"doc", "https://a:b@e.com/d", Link{LinkKind::Doc, "https://e.com/d", std::nullopt}},
  };
  for (const auto& c : cases) EXPECT_EQ(clean_link(c.hint, c.url, std::nullopt), c.out) << c.url;

  // The label is cleaned like free text: the newline and runs of blanks become single spaces and
  // the ends are trimmed.
  EXPECT_EQ(clean_link(std::nullopt, "https://e.com", "  Preview \n build ")->label, "Preview build");
  // A label that cleans to nothing becomes nullopt rather than an empty string.
  EXPECT_EQ(clean_link(std::nullopt, "https://e.com", "\u200b ")->label, std::nullopt);
  // Seventy characters are cut to 60 including the ellipsis, which is three UTF-8 bytes, so size()
  // reports 62.
  EXPECT_EQ(clean_link(std::nullopt, "https://e.com", std::string(70, 'x'))->label->size(),
            59 + 3);  // 59 characters and the ellipsis
}

// from_object needs a non-negative integer "number" and a pull-request URL; it reads "url" first
// and turns to "html_url" only when "url" is absent, so a wrong-typed "url" fails the whole
// object.
TEST(PullRequestFromObjectTest, Table) {
  using nlohmann::json;
  const std::string pr = "https://github.com/o/r/pull/42";
  struct Case {
    json object;
    bool found;
  };
  const Case cases[] = {
      {{{"number", 42}, {"url", pr}}, true},
      {{{"number", 42}, {"html_url", pr}}, true},
      {{{"number", 42}, {"url", 7}, {"html_url", pr}}, false},  // no fallback past "url"
      {{{"number", -1}, {"url", pr}}, false},
      {{{"number", 4.5}, {"url", pr}}, false},
      {{{"number", "42"}, {"url", pr}}, false},
      {{{"url", pr}}, false},
      {{{"number", 42}, {"url", "https://github.com/o/r/issues/42"}}, false},
      {json::array(), false},
  };
  // Each accepted row must yield number 42 and a Pr link without a label.
  for (const auto& c : cases) {
    auto found = pull_request_in::from_object(c.object);
    EXPECT_EQ(found.has_value(), c.found) << c.object.dump();
    if (found) {
      EXPECT_EQ(found->number, 42u);
      EXPECT_EQ(found->link, (Link{LinkKind::Pr, pr, std::nullopt}));
    }
  }
}

}  // namespace
}  // namespace tavrel::run_progress

namespace tavrel::run_progress {
namespace {

// from_tool_update tries rawOutput first, then scans content text for JSON objects starting at
// each '{', skipping those that fail to parse or are not pull requests.
TEST(PullRequestFromToolUpdateTest, RawOutputThenEmbeddedObjects) {
  using nlohmann::json;
  const std::string pr = "https://github.com/o/r/pull/12";
  // Wraps text in the nested content block that a tool update carries.
  auto text_content = [](std::string text) {
    return json::array({{{"type", "content"}, {"content", {{"type", "text"}, {"text", text}}}}});
  };
  // The title holds a '}' and an escaped quote inside a string, so the object can only be read by
  // honouring JSON string rules, not by stopping at the first closing brace.
  const std::string object = R"({"title":"a } \" b","number":12,"url":")" + pr + R"("})";
  struct Case {
    const char* name;
    json update;
    std::optional<std::uint64_t> number;
  };
  // A rawOutput without a pull request falls through to content. The sixteen leading braces use up
  // the budget of attempts, so the real object after them is never reached, and a 20-byte prefix
  // has no closing brace to parse.
  const Case cases[] = {
      {"raw output", {{"rawOutput", {{"number", 12}, {"html_url", pr}}}}, 12},
      {"sentence then object",
       {{"rawOutput", {{"exit_code", 0}}}, {"content", text_content("Created it:\n" + object + " done")}},
       12},
      {"own text member", {{"content", json::array({{{"type", "text"}, {"text", object}}})}}, 12},
      {"unreadable brace skipped", {{"content", text_content("{oops " + object)}}, 12},
      {"not a pull request first",
       {{"content", text_content(R"({"number":3,"url":"https://e.com/x"} )" + object)}}, 12},
      {"sixteen braces tried at most",
       {{"content", text_content(std::string(16, '{') + "x " + object)}}, std::nullopt},
      {"object cut short", {{"content", text_content(object.substr(0, 20))}}, std::nullopt},
      {"no content", {{"status", "completed"}}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto found = pull_request_in::from_tool_update(c.update);
    // Comparing through an optional makes a missing result and a wrong number fail in the same
    // check.
    EXPECT_EQ(found ? std::optional(found->number) : std::nullopt, c.number) << c.name;
    if (found) {
      EXPECT_EQ(found->link.url, pr) << c.name;
    }
  }
}

}  // namespace
}  // namespace tavrel::run_progress
