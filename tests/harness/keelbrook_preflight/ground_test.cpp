// The project-context preflight against a scripted broker on a temporary Unix socket: the two
// requests it sends, each outcome, the single reopen, and every failure text.
#include "keelbrook_preflight/ground.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>

#include "keelbrook_preflight/brief.hpp"
#include "keelbrook_protocol/fake_broker.hpp"
#include "keelbrook_protocol/grant.hpp"

namespace tavrel::keelbrook_preflight {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::BrokerDir;
using test::BrokerScript;
using test::echo_answer;
namespace asio = boost::asio;

// The grant id, channel and session id are fixed so that tests can compare request members and
// derived tokens exactly.
const base::Uuid kGrantId = *base::Uuid::parse("0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0");
const base::Uuid kChannel = *base::Uuid::parse("5f0c8a5e-0f5a-4d53-9a55-2f2b7d1e3c4a");
const base::Uuid kSessionId = *base::Uuid::parse("11111111-2222-4333-8444-555555555555");
const std::string kTask = "Summarise the launch plan";

// Builds a complete scope object as JSON text. The knowledge and pack revisions are parameters so
// tests can tell whether a revision came from the session or from the brief; focus_digest is
// always "from-broker".
std::string scope_json(std::string_view knowledge = "k1", std::string_view pack = "p1") {
  return R"({"workspace_id":"w1","workspace_name":"Acme","project_id":"pr1",)"
         R"("project_name":"Rocket","access":"read_write","source":"channel","source_id":null,)"
         R"("collaboration_session":"cs","knowledge_revision":")" +
         std::string(knowledge) + R"(","pack_revision":")" + std::string(pack) +
         R"(","focus_digest":"from-broker"})";
}

// Parses the JSON scope into the protocol type. value() throws if the text no longer parses, which
// fails the test rather than comparing against an empty scope.
keelbrook::ContextScope scope_value(std::string_view knowledge = "k1",
                                    std::string_view pack = "p1") {
  return keelbrook::read_context_scope(scope_json(knowledge, pack)).value();
}

// A successful open_session answer. It carries kSessionId, the token "session-token" and a scope;
// the brief request later has to authenticate with exactly that session id and token.
BrokerScript session_opened(std::string_view knowledge = "k1") {
  return echo_answer(R"("ok":true,"code":"","message":"","session_id":")" + kSessionId.to_string() +
                     R"(","next_token":"session-token","scope":)" + scope_json(knowledge));
}

// A refusal with ok false. Its message is what a final failure reports (see the "second" and "slow
// down" expectations), while its code decides withholding or reopening.
BrokerScript refused(std::string_view code, std::string_view message = "refused") {
  return echo_answer(R"("ok":false,"code":")" + std::string(code) + R"(","message":")" +
                     std::string(message) + "\"");
}

const json kBriefData = {{"answer", "The plan is on track."},
                         {"citations", json::array({{{"filePath", "plan.md"}, {"startLine", 4}}})}};

// A successful brief answer. Its scope always has knowledge revision "k2", unlike the session's
// "k1", so a grounded result shows which answer each field was taken from.
BrokerScript brief_answer(std::string_view pack = "") {
  return echo_answer(R"("ok":true,"code":"","message":"","data":)" + kBriefData.dump() +
                     R"(,"scope":)" + scope_json("k2", pack));
}

// One event whose "kb" tag holds the fields doc, id1, w1, pr1, "Launch plan". The brief request
// sends them as a mention with the keys kind, id, workspaceId, projectId and title.
queue::FlushBatch batch_with_refs() {
  queue::FlushBatch batch;
  queue::BatchEvent e;
  e.event.content = kTask;
  e.event.tags = {nostr::Tag{"kb", "doc", "id1", "w1", "pr1", "Launch plan"}};
  batch.events.push_back(e);
  return batch;
}

class Grounding : public ::testing::Test {
 protected:
  // Binds the grant to this fixture's temporary socket with a secret of 32 bytes of 0x42. The
  // first test rebuilds the same secret to derive the token independently.
  Grounding() {
    std::array<std::uint8_t, 32> secret{};
    secret.fill(0x42);
    grant = std::make_shared<const pool::KeelbrookProcessGrant>(
        pool::KeelbrookProcessGrant::make(dir.socket(), kGrantId, base::SecretBytes(secret))
            .value());
  }

  // Runs the preflight against a broker that answers the given connections in order.
  expected<RouteGrounding, std::string> ground(
      std::vector<BrokerScript> scripts, std::optional<keelbrook::ContextScope> remembered,
      std::optional<std::string> channel_type = "stream", std::string task = kTask,
      std::optional<queue::FlushBatch> batch = batch_with_refs(),
      std::chrono::steady_clock::duration limit = 5s) {
    // Each connection the preflight opens gets the next script in order, and every request line
    // the server reads is appended to `received`.
    auto server = test::serve_sequence(ctx, dir.socket(), std::move(scripts), &received);
    return test::run_serving(ctx, server,
                             ground_route(grant, kChannel, std::move(channel_type), std::move(task),
                                          std::move(remembered), std::move(batch),
                                          PreflightOptions{.exchange_limit = limit}));
  }

  // Parses the i-th request the broker saw. at() throws when fewer requests arrived, so a missing
  // request fails the test instead of reading garbage.
  json request(std::size_t i) const { return json::parse(received.at(i)); }

  // The scoped token this grant gives for kChannel and the given channel type; a null type yields
  // a different token.
  std::string token(std::optional<std::string_view> channel_type) const {
    return std::string(grant->scoped_token(kChannel.to_string(), channel_type).expose());
  }

  // Owns the temporary socket path that both the grant and the scripted server use.
  BrokerDir dir;
  // One context drives both the scripted server and the preflight, so run_serving can run them
  // together.
  asio::io_context ctx;
  std::shared_ptr<const pool::KeelbrookProcessGrant> grant;
  // Kept across calls to ground(), which is why tests that call it more than once clear it first.
  std::vector<std::string> received;
};

TEST_F(Grounding, OpensASessionThenAsksForTheBrief) {
  auto outcome = ground({session_opened(), brief_answer()}, std::nullopt);
  ASSERT_TRUE(outcome) << outcome.error();
  ASSERT_TRUE(std::holds_alternative<Grounded>(*outcome));
  const Grounded& grounded = std::get<Grounded>(*outcome);

  // The grounded scope is the brief's, with this turn's digest and the session's pack revision.
  const std::vector<ScopeRef> refs = {{"doc", "id1", "w1", "pr1", "Launch plan"}};
  // The brief answered with knowledge "k2" and an empty pack revision. The expected scope keeps
  // "k2" but takes pack "p1" from the session, so an empty pack in the brief leaves the session's
  // value.
  keelbrook::ContextScope expected_scope = scope_value("k2", "p1");
  expected_scope.focus_digest = task_focus_digest(kTask, refs);
  EXPECT_EQ(grounded.scope, expected_scope);
  EXPECT_EQ(grounded.brief, render_brief_data(kBriefData, expected_scope));

  ASSERT_EQ(received.size(), 2u);
  const json open = request(0);
  EXPECT_EQ(open["version"], 1);
  EXPECT_EQ(open["action"], "open_session");
  EXPECT_EQ(open["auth"], (json{{"kind", "scoped_grant"},
                                {"grant_id", kGrantId.to_string()},
                                {"token", token("stream")},
                                {"channel_id", kChannel.to_string()},
                                {"channel_type", "stream"}}));
  // open_session carries no parameters; only the brief request has a query and mentions.
  EXPECT_TRUE(open["params"].is_null());
  // The scoped token is the one the protocol derives for this channel and type.
  std::array<std::uint8_t, 32> secret{};
  secret.fill(0x42);
  EXPECT_EQ(token("stream"),
            keelbrook::derive_scoped_grant_token(secret, kGrantId, kChannel.to_string(), "stream")
                .expose());

  const json brief = request(1);
  EXPECT_EQ(brief["action"], "brief");
  EXPECT_EQ(brief["auth"], (json{{"kind", "session"},
                                 {"session_id", kSessionId.to_string()},
                                 {"token", "session-token"}}));
  EXPECT_EQ(brief["params"], (json{{"query", kTask},
                                   {"mentions", json::array({{{"kind", "doc"},
                                                              {"id", "id1"},
                                                              {"workspaceId", "w1"},
                                                              {"projectId", "pr1"},
                                                              {"title", "Launch plan"}}})}}));
  // Every request gets its own request id, and both must parse as version-4 UUIDs.
  EXPECT_NE(open["request_id"], brief["request_id"]);
  for (const json& r : {open, brief}) {
    auto id = base::Uuid::parse(r["request_id"].get<std::string>());
    ASSERT_TRUE(id);
    // The high nibble of byte 6 of a UUID holds its version.
    EXPECT_EQ(id->bytes[6] >> 4, 4);  // version 4
  }
}

TEST_F(Grounding, UnchangedOnlyWithAKnowledgeRevisionAndTheSameDigest) {
  const std::vector<ScopeRef> refs = {{"doc", "id1", "w1", "pr1", "Launch plan"}};
  keelbrook::ContextScope remembered = scope_value();
  remembered.focus_digest = task_focus_digest(kTask, refs);

  // Same scope, same task and references: no brief is asked for.
  auto same = ground({session_opened()}, remembered);
  ASSERT_TRUE(same) << same.error();
  EXPECT_TRUE(std::holds_alternative<Unchanged>(*same));
  EXPECT_EQ(received.size(), 1u);

  // An empty knowledge revision never counts as unchanged.
  received.clear();
  keelbrook::ContextScope empty_revision = scope_value("");
  empty_revision.focus_digest = remembered.focus_digest;
  // With an empty revision the brief is requested even though the digest matches. The resulting
  // pack "p9" shows the grounded scope came from the brief.
  auto unknown = ground({session_opened(""), brief_answer("p9")}, empty_revision);
  ASSERT_TRUE(unknown) << unknown.error();
  ASSERT_TRUE(std::holds_alternative<Grounded>(*unknown));
  EXPECT_EQ(std::get<Grounded>(*unknown).scope.pack_revision, "p9");
  EXPECT_EQ(received.size(), 2u);

  // A new task changes the digest, so the brief is asked for; the conversation's scope counts as
  // unchanged all the same (the task part is ignored there).
  received.clear();
  auto new_task =
      ground({session_opened(), brief_answer()}, remembered, "stream", "Now review the budget");
  ASSERT_TRUE(new_task) << new_task.error();
  ASSERT_TRUE(std::holds_alternative<Grounded>(*new_task));
  keelbrook::ContextScope grounded = std::get<Grounded>(*new_task).scope;
  EXPECT_NE(grounded.focus_digest, remembered.focus_digest);
  // The brief moved the knowledge revision from k1 to k2. Copying the remembered value back leaves
  // the focus digest as the only difference in the check below.
  grounded.knowledge_revision = remembered.knowledge_revision;
  EXPECT_FALSE(conversation_scope_changed(remembered, grounded));
}

TEST_F(Grounding, AudienceCodesWithholdProjectContext) {
  // Each audience code withholds context whether it arrives at the open (one request sent) or at
  // the brief (two requests sent), and neither case is an error.
  for (std::string_view code : {kAudienceRestrictedCode, kAudienceUnverifiedCode}) {
    SCOPED_TRACE(code);
    received.clear();
    auto at_open = ground({refused(code)}, std::nullopt);
    ASSERT_TRUE(at_open) << at_open.error();
    EXPECT_TRUE(std::holds_alternative<Withheld>(*at_open));
    EXPECT_EQ(received.size(), 1u);

    received.clear();
    auto at_brief = ground({session_opened(), refused(code)}, std::nullopt);
    ASSERT_TRUE(at_brief) << at_brief.error();
    EXPECT_TRUE(std::holds_alternative<Withheld>(*at_brief));
    EXPECT_EQ(received.size(), 2u);
  }
}

TEST_F(Grounding, ReopensExactlyOnce) {
  // These four codes on the brief trigger one new open_session. It reuses the same scoped token
  // but gets a fresh request id, and the second brief then succeeds.
  for (std::string_view code :
       {"session_expired", "session_denied", "scope_changed", "grant_revoked"}) {
    SCOPED_TRACE(code);
    received.clear();
    auto reopened =
        ground({session_opened(), refused(code), session_opened(), brief_answer()}, std::nullopt);
    ASSERT_TRUE(reopened) << reopened.error();
    EXPECT_TRUE(std::holds_alternative<Grounded>(*reopened));
    ASSERT_EQ(received.size(), 4u);
    EXPECT_EQ(request(2)["action"], "open_session");
    EXPECT_EQ(request(2)["auth"]["token"], request(0)["auth"]["token"]);
    EXPECT_NE(request(2)["request_id"], request(0)["request_id"]);
  }

  // The same code on the second session is final: the broker's message, no third session (the
  // broker would take a fifth connection, and tell it apart).
  received.clear();
  // The fifth script would only be served if a third session were opened. The count of four
  // requests shows none was, and the error carries the second refusal's message.
  auto twice = ground({session_opened(), refused("session_expired", "first"), session_opened(),
                       refused("session_expired", "second"), session_opened()},
                      std::nullopt);
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error(), "second");
  EXPECT_EQ(received.size(), 4u);

  // A refusal after the reopen can still withhold.
  received.clear();
  auto withheld = ground({session_opened(), refused("grant_revoked"), session_opened(),
                          refused(kAudienceUnverifiedCode)},
                         std::nullopt);
  ASSERT_TRUE(withheld) << withheld.error();
  EXPECT_TRUE(std::holds_alternative<Withheld>(*withheld));
}

// Each case must fail with exactly this text. The short 200ms exchange limit keeps the "never
// answers" case from waiting out the default 5s.
TEST_F(Grounding, FailureTexts) {
  const std::string opened_without = R"("ok":true,"code":"","message":"")";
  const std::string session = R"(,"session_id":")" + kSessionId.to_string() + "\"";
  const std::string token_member = R"(,"next_token":"t")";
  const std::string scope = R"(,"scope":)" + scope_json();
  struct Case {
    const char* what;
    std::vector<BrokerScript> scripts;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"open refused", {refused("forbidden", "grant not valid here")}, "grant not valid here"},
      {"brief refused", {session_opened(), refused("quota", "slow down")}, "slow down"},
      {"no session id",
       {echo_answer(opened_without + token_member + scope)},
       "the broker omitted the scoped session id"},
      {"no session token",
       {echo_answer(opened_without + session + scope)},
       "the broker omitted the scoped session token"},
      {"no scope",
       {echo_answer(opened_without + session + token_member)},
       "the broker omitted the scoped project context"},
      {"brief without scope",
       {session_opened(), echo_answer(opened_without + R"(,"data":)" + kBriefData.dump())},
       "the broker omitted the grounded project scope"},
      {"wrong version",
       {[](const std::string& line) {
         // The answer copies the request's own id, so the version of 2 is the only mismatch.
         return std::optional<std::string>(R"({"version":2,"request_id":")" +
                                           test::request_id_of(line) +
                                           R"(","ok":true,"code":"","message":""})"
                                           "\n");
       }},
       "the local broker returned a mismatched response"},
      {"wrong request id",
       {session_opened(),
        [](const std::string&) {
          // A fixed request id instead of the request's own, so the answer's id does not match
          // even though the version is right.
          return std::optional<std::string>(
              R"({"version":1,"request_id":"aaaaaaaa-2222-4333-8444-5555555555bb","ok":true,)"
              R"("code":"","message":""})"
              "\n");
        }},
       "the local broker returned a mismatched response"},
      {"closes early",
       {session_opened(), [](const std::string&) { return std::string(); }},
       "the broker returned an invalid response frame"},
      {"never answers",
       {[](const std::string&) { return std::optional<std::string>(); }},
       "the local broker timed out"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    received.clear();
    auto outcome = ground(c.scripts, std::nullopt, "stream", kTask, batch_with_refs(), 200ms);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), c.error);
  }

  // A second temporary directory that nothing serves on, so connecting to its socket fails.
  BrokerDir nobody;
  auto lonely = pool::KeelbrookProcessGrant::make(nobody.socket(), kGrantId,
                                                  base::SecretBytes(std::size_t{32}));
  grant = std::make_shared<const pool::KeelbrookProcessGrant>(std::move(lonely).value());
  // test::run is used here because no scripted server exists. Only the prefix of the error is
  // checked; the text after the colon is not compared.
  auto unreachable = test::run(ctx, ground_route(grant, kChannel, "stream", kTask, std::nullopt,
                                                 std::nullopt, PreflightOptions{}));
  ASSERT_FALSE(unreachable);
  EXPECT_TRUE(unreachable.error().starts_with("could not connect to the local broker: "))
      << unreachable.error();
}

TEST_F(Grounding, UnknownChannelTypeAndNoReferences) {
  queue::FlushBatch plain;
  queue::BatchEvent e;
  e.event.content = "hello there";
  plain.events.push_back(e);
  // No channel type, a task with surrounding spaces and a \x01, and a batch with no "kb" tags.
  auto outcome = ground({session_opened(), brief_answer()}, std::nullopt, std::nullopt,
                        "  hello\x01 there  ", plain);
  ASSERT_TRUE(outcome) << outcome.error();
  ASSERT_EQ(received.size(), 2u);
  EXPECT_TRUE(request(0)["auth"]["channel_type"].is_null());
  EXPECT_EQ(request(0)["auth"]["token"], token(std::nullopt));
  // Without a channel type, the auth sends channel_type as null and uses a token distinct from the
  // "stream" token.
  EXPECT_NE(token(std::nullopt), token("stream"));
  EXPECT_EQ(request(1)["params"], (json{{"query", "hello there"}, {"mentions", json::array()}}));
  // The digest is computed from the cleaned query with no references, not from the raw task text.
  EXPECT_EQ(std::get<Grounded>(*outcome).scope.focus_digest, task_focus_digest("hello there", {}));
}

// Both fixed sections start with the same label line and contain exactly one line break, the one
// after the label.
TEST(FixedSections, LabelsAndSingleLineBreak) {
  for (std::string_view section :
       {unavailable_prompt_section(), audience_restricted_prompt_section()}) {
    EXPECT_TRUE(section.starts_with("[Keelbrook Grounding]\nShared project context "));
    EXPECT_EQ(std::count(section.begin(), section.end(), '\n'), 1);
  }
  EXPECT_TRUE(unavailable_prompt_section().ends_with(
      "Do not invent project history or claim Keelbrook was consulted."));
  EXPECT_TRUE(audience_restricted_prompt_section().ends_with(
      "offer to continue somewhere everyone present has access."));
}

}  // namespace
}  // namespace tavrel::keelbrook_preflight
