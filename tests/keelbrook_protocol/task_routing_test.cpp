/*
 * Tests the task-routing helpers. Task input is written with its fixed members in order and its
 * optional members only when set. Routing answers are read so that one bad value rejects the whole
 * answer. Name mentions are detected: where an '@' may start a name, whether any name is
 * mentioned, whether a given name is, and whether a post addresses nobody. The name tests use
 * Unicode text throughout, so word characters, spaces and letter case are judged beyond ASCII.
 */
#include "keelbrook_protocol/task_routing.hpp"

#include <gtest/gtest.h>

namespace tavrel::keelbrook::task_routing {
namespace {

TEST(TaskInput, MinimalHasFiveKeysInOrder) {
  TaskInput input{.request = "fix the build"};
  // The five fixed members are always written, empty lists and false flags included, and no
  // optional members appear when none is set.
  EXPECT_EQ(write_task_input(input),
            R"({"request":"fix the build","related_requests":[],"history":[],)"
            R"("has_attachments":false,"quotes_message":false})");
}

TEST(TaskInput, WritesPresentOptionalsInOrder) {
  TaskInput input{.request = "r",
                  .related_requests = {"a"},
                  .history = {"h1", "h2"},
                  .has_attachments = true,
                  .quotes_message = true,
                  .agent = "Builder",
                  .addressed = Addressed::Room,
                  .also_addressed = {{.name = "Ann", .kind = Party::Person}},
                  .from = Party::Agent,
                  .sender = "Bot",
                  .working_on = "w"};
  // Set optional members follow the fixed five in a fixed order. Enum values are written in lower
  // case, such as "room", "person" and "agent".
  EXPECT_EQ(write_task_input(input),
            R"({"request":"r","related_requests":["a"],"history":["h1","h2"],)"
            R"("has_attachments":true,"quotes_message":true,"agent":"Builder",)"
            R"("addressed":"room","also_addressed":[{"name":"Ann","kind":"person"}],)"
            R"("from":"agent","sender":"Bot","working_on":"w"})");
}

TEST(TaskRoute, ReadsAnswers) {
  // The text null reads as success with no route, unlike an empty object, which gives a route with
  // every field absent.
  auto none = read_task_route("null");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());

  auto empty = read_task_route("{}");
  ASSERT_TRUE(empty && empty->has_value());
  EXPECT_EQ(**empty, TaskRoute{});

  auto full = read_task_route(
      R"({"ask":"aside","material":"destination","outcome":"prepare","surface":"mixed",)"
      R"("audience":"someone_else","relation":"separate","by":"vellox","confidence":0.9})");
  ASSERT_TRUE(full && full->has_value()) << (full ? "" : full.error().message);
  EXPECT_EQ(**full, (TaskRoute{AskKind::Aside, MaterialSource::Destination, Outcome::Prepare,
                               Surface::Mixed, Audience::SomeoneElse, Relation::Separate,
                               decisions::DecisionModel::Vellox}));
  EXPECT_EQ(decisions::display_name(*(*full)->by), "Vellox");

  // A member given as null reads the same as a member left out.
  auto partial = read_task_route(R"({"relation":null,"ask":"task"})");
  ASSERT_TRUE(partial && partial->has_value());
  EXPECT_EQ((*partial)->ask, AskKind::Task);
  EXPECT_EQ((*partial)->relation, std::nullopt);
}

TEST(TaskRoute, OneBadValueMakesTheWholeAnswerUnreadable) {
  // Each body is refused: a variant in the wrong letter case, an unknown variant, a wrong type, an
  // unknown model, a repeated key, a hyphen where an underscore is expected, a value that is not
  // an object, and trailing text after the object.
  for (const char* body :
       {R"({"ask":"Task"})", R"({"ask":"work"})", R"({"ask":1})", R"({"by":"Quarn"})",
        R"({"ask":"task","ask":"chat"})", R"({"audience":"someone-else"})", R"([])", R"("task")",
        R"({"ask":"task"} x)"}) {
    EXPECT_FALSE(read_task_route(body)) << body;
  }
}

TEST(Names, StartsANameAfterAnythingButWordCharacters) {
  struct Case {
    const char* text;
    std::size_t position;
    bool expected;
  };
  // The position is the byte offset of the '@'. A 2-byte UTF-8 letter or digit puts it at 2, and
  // the 4-byte emoji puts it at 4. Letters and digits of any script, and '_', '-', '.' and '@',
  // block a name from starting there. Spaces (including non-breaking ones), punctuation and
  // symbols do not.
  const Case cases[] = {
      {"@x", 0, true},   {" @x", 1, true},  {"(@x", 1, true},      {"/@x", 1, true},
      {"a@x", 1, false}, {"7@x", 1, false}, {"-@x", 1, false},     {".@x", 1, false},
      {"@@x", 1, false}, {"_@x", 1, false}, {"ª@x", 2, false},     {"²@x", 2, false},
      {"٣@x", 2, false}, {"é@x", 2, false}, {"\u00a0@x", 2, true}, {"😀@x", 4, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(starts_a_name(c.text, c.position), c.expected) << c.text;
  }
}

TEST(Names, NamesAnyone) {
  struct Case {
    const char* text;
    bool expected;
  };
  // An '@' counts only if a name may start there and a word character follows it. A following
  // underscore, space, non-breaking space or end of text does not count. A digit of another script
  // does, and the second '@' in "a@b @c" is enough.
  const Case cases[] = {
      {"@builder", true}, {"(@7", true},        {"@Ärzte", true},     {"hi, @y", true},
      {"@y", true},       {"x@builder", false}, {"@_builder", false}, {"@ ", false},
      {"end @", false},   {"email x@y", false}, {"@\u00a0y", false},  {"@٣", true},
      {"", false},        {"a@b @c", true},
  };
  for (const auto& c : cases) EXPECT_EQ(names_anyone(c.text), c.expected) << c.text;
}

TEST(Names, NamesAGivenName) {
  struct Case {
    const char* text;
    const char* name;
    bool expected;
  };
  // The name is trimmed of Unicode whitespace, and an empty or whitespace-only name never matches.
  // The mention must end at a character that is not part of a name: '-', '!', ')', a non-breaking
  // space or another '@' ends it, while a letter, '_' or a digit of any script continues it. Every
  // '@' in the text is tried, so a later mention can match after an earlier one fails.
  const Case cases[] = {
      {"@builder", "Builder", true},
      {"Hi @BUILDER!", "Builder", true},
      {"@Builder-", "Builder", true},
      {"(@builder)", "Builder", true},
      {"@builders", "Builder", false},
      {"@builder_2", "Builder", false},
      {"@builder2", "Builder", false},
      {"bob@builder", "Builder", false},
      {"@builder@builder", "Builder", true},
      {"x@builder @builder", "Builder", true},
      {"x@builder", "Builder", false},
      {"@builder", " \t\u00a0Builder\u3000", true},
      {"@builder", " \u00a0\u2003", false},
      {"@builder", "", false},
      // Full lower-case mapping with final sigma on both sides.
      {"γεια @ΟΔΥΣΣΕΥΣ!", "Οδυσσευς", true},
      {"@οδυσσευς", "ΟΔΥΣΣΕΥΣ", true},
      {"@ΟΔΥΣΣΕΥΣΑ", "ΟΔΥΣΣΕΥΣ", false},
      // Digits of other scripts count as part of a name.
      {"@builder٣", "Builder", false},
      {"@agent٣ hi", "agent٣", true},
      // A non-breaking space ends a name; it also starts one.
      {"hi\u00a0@Builder\u00a0there", "builder", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(names(c.text, c.name), c.expected) << c.text << " / " << c.name;
  }
}

// Makes an event with only content and tags set.
nostr::Event post(std::string content, std::vector<nostr::Tag> tags = {}) {
  nostr::Event event;
  event.content = std::move(content);
  event.tags = std::move(tags);
  return event;
}

TEST(Names, NamesNobody) {
  // A post names nobody when its trimmed content is not empty, does not start with '/' or '!', and
  // mentions no name. It must also carry no tag named exactly "p" or "e". Tag names are compared
  // in full and by case, so "E" and "pp" do not count, and an "h" tag is ignored.
  EXPECT_TRUE(names_nobody(post("Can someone review this?")));
  EXPECT_TRUE(names_nobody(post("\u00a0mail me at x@y\u3000", {nostr::Tag{"h", "chan"}})));
  EXPECT_FALSE(names_nobody(post("  /help ")));
  EXPECT_FALSE(names_nobody(post("!shutdown")));
  EXPECT_FALSE(names_nobody(post(" \u2003 ")));
  EXPECT_FALSE(names_nobody(post("ping @builder")));
  EXPECT_FALSE(names_nobody(post("plain", {nostr::Tag{"p", std::string(64, 'a')}})));
  EXPECT_FALSE(names_nobody(post("plain", {nostr::Tag{"e", std::string(64, 'b')}})));
  EXPECT_TRUE(names_nobody(post("plain", {nostr::Tag{"E", "x"}, nostr::Tag{"pp", "y"}})));
}

}  // namespace
}  // namespace tavrel::keelbrook::task_routing
