// Saved conversations: where the session store is, the scope tag, and the reset life cycle of a
// channel with its saved history file, in a temporary HOME.
#include "conversation.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "base/hex.hpp"
#include "base/log.hpp"
#include "harness/config/env_guard.hpp"
#include "keelbrook_preflight/scope_tag.hpp"
#include "nostr/hash.hpp"
#include "support/temp_dir.hpp"

namespace tavrel::conversation {
namespace {

using log::Level;
using Entries = std::vector<std::pair<std::string, std::string>>;

// A 64-character agent identifier used for every store and conversation key in these tests.
const std::string kAgent(64, 'a');

// Writes a file under `dir`, creating its directories.
std::filesystem::path write_file(const std::filesystem::path& dir, const std::string& relative,
                                 std::string_view content) {
  const auto file = dir / relative;
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << content;
  return file;
}
// The literal is a well-formed UUID, so dereferencing the parse result is valid.
const base::Uuid kChannel = *base::Uuid::parse("3f2504e0-4f89-41d3-9a0c-0305e82c3301");

class ConversationsEnv : public ::testing::Test {
 protected:
  // Unsets every variable that can choose the store directory, so each test starts without them.
  ConversationsEnv() {
    for (auto name : {"HOME", "USERPROFILE", "TAVREL_AGENT_SESSION_STORE"}) env.unset(name);
  }
  test::EnvGuard env;
  test::TempDir home;
};

// Precedence traced by the cases: a process TAVREL_AGENT_SESSION_STORE that is absolute is used.
// If it is off, no or relative, the store is turned off. If it is blank, it is ignored. The agent
// environment's store setting comes next, then the process HOME, then the last HOME entry in the
// agent environment, then USERPROFILE. An empty or relative HOME turns the store off instead of
// falling through to later sources.
TEST_F(ConversationsEnv, StoreDirectoryRules) {
  const std::string h = home.path().string();
  struct Case {
    const char* what;
    std::optional<std::string> home;
    std::optional<std::string> userprofile;
    std::optional<std::string> store;
    Entries agent_env;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"home only", h, {}, {}, {}, h + "/.tavrel/sessions"},
      {"store off", h, {}, "off", {}, {}},
      {"store no", h, {}, "no", {}, {}},
      {"store relative", h, {}, "sessions", {}, {}},
      {"store absolute", h, {}, "/srv/sessions", {}, "/srv/sessions"},
      {"store blank", h, {}, " ", {}, h + "/.tavrel/sessions"},
      {"empty home wins over userprofile", "", "/users/x", {}, {}, {}},
      {"relative home", "rel/home", {}, {}, {}, {}},
      {"userprofile", {}, "/users/x", {}, {}, "/users/x/.tavrel/sessions"},
      {"agent home, last entry",
       {},
       {},
       {},
       {{"HOME", "/first"}, {"HOME", "/second"}},
       "/second/.tavrel/sessions"},
      {"process home before agent home", h, {}, {}, {{"HOME", "/other"}}, h + "/.tavrel/sessions"},
      {"agent home before process userprofile",
       {},
       "/users/x",
       {},
       {{"HOME", "/agent"}},
       "/agent/.tavrel/sessions"},
      {"agent store setting", h, {}, {}, {{"TAVREL_AGENT_SESSION_STORE", "off"}}, {}},
      {"process store before agent store",
       h,
       {},
       "/p",
       {{"TAVREL_AGENT_SESSION_STORE", "/a"}},
       "/p"},
      {"no home at all", {}, {}, {}, {}, {}},
  };
  for (const Case& c : cases) {
    // Every case sets or unsets all three variables, so nothing carries over from the previous
    // case.
    auto apply = [&](const char* name, const std::optional<std::string>& value) {
      if (value)
        env.set(name, *value);
      else
        env.unset(name);
    };
    apply("HOME", c.home);
    apply("USERPROFILE", c.userprofile);
    apply("TAVREL_AGENT_SESSION_STORE", c.store);
    auto store = Conversations::from_environment(kAgent, c.agent_env);
    std::optional<std::string> got;
    if (store.store_dir()) got = store.store_dir()->string();
    EXPECT_EQ(got, c.expected) << c.what;
  }
}

keelbrook::ContextScope scope_with_focus(std::string focus) {
  keelbrook::ContextScope scope;
  scope.workspace_id = "ws";
  scope.project_id = "proj";
  scope.source = "chat";
  scope.focus_digest = std::move(focus);
  return scope;
}

std::string sha256_hex(const std::string& text) {
  return base::to_hex(nostr::sha256(std::string_view(text)));
}

// When the focus digest starts with task:, followed by exactly 64 hex digits in either case and
// then |focus:, the task part is dropped before hashing, so two tasks with the same focus share a
// tag. Any other shape is hashed as written.
TEST(ScopeTag, TaskPartOfTheFocusDigestDoesNotCount) {
  const std::string task_a = "task:" + std::string(64, 'a');
  const std::string task_b = "task:" + std::string(32, 'B') + std::string(32, '0');
  auto a = keelbrook_preflight::conversation_scope_tag(scope_with_focus(task_a + "|focus:x,y"));
  auto b = keelbrook_preflight::conversation_scope_tag(scope_with_focus(task_b + "|focus:x,y"));
  auto other_focus =
      keelbrook_preflight::conversation_scope_tag(scope_with_focus(task_a + "|focus:x,z"));
  ASSERT_TRUE(a);
  EXPECT_EQ(a, b);
  EXPECT_NE(a, other_focus);
  // The tag hashes the scope with the focus part alone.
  EXPECT_EQ(*a, sha256_hex(keelbrook::write_context_scope(scope_with_focus("x,y"))));
  // The tag is a hex SHA-256 digest, which is why it is 64 characters.
  EXPECT_EQ(a->size(), 64u);

  // Anything else is hashed whole: the marker elsewhere, or a non-hex task digest.
  for (std::string focus : {"task:" + std::string(63, 'a') + "|focus:x,y",
                            "task:" + std::string(63, 'a') + "g|focus:x,y",
                            "work:" + std::string(64, 'a') + "|focus:x,y", std::string("x,y")}) {
    EXPECT_EQ(keelbrook_preflight::conversation_scope_tag(scope_with_focus(focus)),
              sha256_hex(keelbrook::write_context_scope(scope_with_focus(focus))))
        << focus;
  }
}

// The key joins a fixed prefix, the agent id and the channel UUID. A verified scope gives its tag,
// no project context gives no scope, and not_before is passed through unchanged.
TEST_F(ConversationsEnv, DescriptionOfANewSession) {
  Conversations store(kAgent, std::nullopt);
  const std::string key = "tavrel:v1:" + kAgent + ":3f2504e0-4f89-41d3-9a0c-0305e82c3301";
  const auto scope = scope_with_focus("f");
  const auto tag = keelbrook_preflight::conversation_scope_tag(scope);

  auto none = store.for_new_session(kChannel, NoProjectContext{}, 1700000000);
  EXPECT_EQ(none.key, key);
  EXPECT_EQ(none.scope, std::nullopt);
  EXPECT_FALSE(none.fresh);
  EXPECT_EQ(none.not_before, 1700000000u);

  auto verified = store.for_new_session(kChannel, scope, std::nullopt);
  EXPECT_EQ(verified.scope, tag);
  EXPECT_FALSE(verified.fresh);
  EXPECT_EQ(verified.not_before, std::nullopt);

  auto unverified = store.for_new_session(kChannel, UnverifiedProjectContext{}, std::nullopt);
  EXPECT_EQ(unverified.scope, "unverified");
  EXPECT_TRUE(unverified.fresh);  // never resumes saved history, reset or not
}

// forget deletes only that channel's history file and marks the channel reset. The mark makes
// every new-session description fresh, whatever the scope, until session_created clears it.
TEST_F(ConversationsEnv, ForgetDeletesTheSavedHistoryAndMarksTheChannelUntilASessionExists) {
  env.set("HOME", home.path().string());
  auto store = Conversations::from_environment(kAgent, {});
  ASSERT_TRUE(store.store_dir());
  const auto file = store.session_file(kChannel);
  ASSERT_TRUE(file);
  const auto key = keelbrook::conversation::conversation_key(kAgent, kChannel);
  // The file name is the hex SHA-256 of the conversation key, so the channel UUID itself does not
  // appear in the name.
  EXPECT_EQ(*file, home.path() / ".tavrel/sessions" / (sha256_hex(key) + ".json"));
  write_file(home.path(), ".tavrel/sessions/" + file->filename().string(), "{}");
  // Another channel's file stays.
  const base::Uuid other = base::Uuid::v4();
  const auto other_file = write_file(
      home.path(), ".tavrel/sessions/" + store.session_file(other)->filename().string(), "{}");

  log::CaptureSink logs;
  store.forget(kChannel);
  EXPECT_FALSE(std::filesystem::exists(*file));
  EXPECT_TRUE(std::filesystem::exists(other_file));
  auto removed = logs.find(Level::kInfo, kSessionLogTarget,
                           "conversation reset on purpose — removed its saved history");
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_EQ(removed[0].field("channel_id")->value, kChannel.to_string());

  const auto scope = scope_with_focus("f");
  for (int i = 0; i < 2; ++i) {  // the mark stays until a session is created
    EXPECT_TRUE(store.for_new_session(kChannel, NoProjectContext{}, std::nullopt).fresh);
    EXPECT_TRUE(store.for_new_session(kChannel, scope, std::nullopt).fresh);
  }
  EXPECT_FALSE(store.for_new_session(other, NoProjectContext{}, std::nullopt).fresh);
  store.session_created(kChannel);
  EXPECT_FALSE(store.for_new_session(kChannel, NoProjectContext{}, std::nullopt).fresh);
  EXPECT_FALSE(store.for_new_session(kChannel, scope, std::nullopt).fresh);

  // A missing file: nothing logged, the channel is still marked.
  logs.clear();
  store.forget(kChannel);
  EXPECT_TRUE(logs.records().empty());
  EXPECT_TRUE(store.is_reset(kChannel));
}

TEST_F(ConversationsEnv, AFileThatCannotBeRemovedIsLoggedAndTheChannelStaysReset) {
  // Built with an explicit store directory, so session files sit directly under home instead of
  // under .tavrel/sessions.
  Conversations store(kAgent, home.path());
  // A non-empty directory in place of the file cannot be removed.
  write_file(home.path(), store.session_file(kChannel)->filename().string() + "/inside", "x");
  log::CaptureSink logs;
  // Deletion fails here, yet forget still marks the channel, as the final fresh check shows.
  store.forget(kChannel);
  auto failed = logs.find(Level::kWarn, kSessionLogTarget,
                          "could not remove a reset conversation's saved history; its next "
                          "session still starts fresh");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].field("channel_id")->value, kChannel.to_string());
  EXPECT_FALSE(failed[0].field("error")->value.empty());
  EXPECT_TRUE(store.for_new_session(kChannel, NoProjectContext{}, std::nullopt).fresh);
}

// newest_created_at scans an array for elements whose created_at is a non-negative integer and
// returns the largest. Negatives, fractions, strings, null, missing keys and non-object elements
// are skipped, the full uint64 range is kept, and an empty array or a non-array gives nullopt.
TEST(NewestCreatedAt, LargestNonNegativeIntegerOfAnArray) {
  struct Case {
    const char* json;
    std::optional<std::uint64_t> expected;
  };
  const Case cases[] = {
      {R"([{"created_at": 5}, {"created_at": -1}, {"created_at": 9.5}, {}])", 5},
      {R"([{"created_at": 3}, {"created_at": 18446744073709551615}, 7])", 18446744073709551615u},
      {R"([{"created_at": "9"}, {"created_at": null}])", std::nullopt},
      {"[]", std::nullopt},
      {R"({"created_at": 5})", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(newest_created_at(nlohmann::json::parse(c.json)), c.expected) << c.json;
  }
}

}  // namespace
}  // namespace tavrel::conversation
