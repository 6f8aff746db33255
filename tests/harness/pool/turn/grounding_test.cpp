// Project-context grounding of a channel turn against a scripted Keelbrook broker: each answer's
// section, record, label and session effect, the time limit, and a failed managed close.
#include "pool/turn/grounding.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "harness/pool/agents/agents_fixture.hpp"
#include "harness/pool/pool_fixture.hpp"
#include "keelbrook_preflight/ground.hpp"
#include "keelbrook_protocol/fake_broker.hpp"

namespace tavrel::pool::test {
namespace {

using tavrel::test::BrokerScript;
using tavrel::test::echo_answer;
namespace asio = boost::asio;

// Grant id passed to the process grant built in the fixture.
const base::Uuid kGrantId = *base::Uuid::parse("0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0");

// A scope as the broker sends it; the recorded copy carries a task-prefixed focus digest, as a
// grounded scope does.
std::string scope_json(std::string_view project, std::string_view focus = "d") {
  // Scope fields as the broker answers them; project sets the project id, so calls with different
  // projects read as a changed scope.
  return R"({"workspace_id":"w1","workspace_name":"Acme","project_id":")" + std::string(project) +
         R"(","project_name":"Rocket","access":"read_write","source":"channel","source_id":null,)"
         R"("collaboration_session":"cs","knowledge_revision":"k1","pack_revision":"p1",)"
         R"("focus_digest":")" +
         std::string(focus) + "\"}";
}

// Broker answer that opens a session and carries a scope for project; a grounded turn needs it
// followed by brief_answer.
BrokerScript session_opened(std::string_view project) {
  return echo_answer(
      R"("ok":true,"code":"","message":"","session_id":"11111111-2222-4333-8444-555555555555",)"
      R"("next_token":"session-token","scope":)" +
      scope_json(project));
}
BrokerScript brief_answer(std::string_view project) {
  return echo_answer(R"("ok":true,"code":"","message":"","data":{"answer":"On track."},"scope":)" +
                     scope_json(project));
}
// A refusal with the given code; the audience-restricted code is read as withheld, any other as
// unavailable.
BrokerScript refused(std::string code) {
  return echo_answer(R"("ok":false,"code":")" + code + R"(","message":"no")");
}
// Gives no reply, so the preflight runs into its 300 ms limit.
BrokerScript silent() {
  return [](const std::string&) { return std::optional<std::string>(); };
}

class GroundingTest : public PoolFixture {
 protected:
  // The grant ties the context to the broker socket in dir; the sleeping agent at index 2 reports
  // to bus so grounding records can be read back.
  GroundingTest() {
    std::array<std::uint8_t, 32> secret{};
    secret.fill(0x42);
    auto c = make_context(ChannelInfoSeed{{kChannel, {"general", "stream"}}});
    c->process_grant = std::make_shared<const KeelbrookProcessGrant>(
        KeelbrookProcessGrant::make(dir.socket(), kGrantId,
                                    base::SecretBytes(std::span<const std::uint8_t>(secret)))
            .value());
    context = c;
    agent.emplace(start_sleeping_agent(rt, 2));
    agent->client.observer = bus;
  }

  TurnGrounding ground(std::vector<BrokerScript> scripts) {
    // Scripts are served in order on the broker socket by a thread running ctx.
    auto server = tavrel::test::serve_sequence(ctx, dir.socket(), std::move(scripts));
    std::thread broker([this] { ctx.run(); });
    GroundingLimits limits{.preflight = 300ms, .exchange = 2s};
    auto batch = batch_of({signed_event(alice, 9, kTime, {{"h", kChannelText}}, "plan?")});
    // ground_turn runs to completion with a 300 ms preflight limit and a 2 s exchange limit,
    // filling clock as it goes.
    TurnGrounding out = run(ground_turn(*agent, context, batch, clock, limits));
    boost::system::error_code ignored;
    // Closing the server lets ctx.run return so the thread can be joined; restart is required
    // before ctx can run again in the next call.
    server->close(ignored);
    broker.join();
    ctx.restart();
    return out;
  }
  void with_recorded_scope(std::string_view project) {
    // A session plus a recorded scope for project, whose focus digest carries the task prefix a
    // grounded scope has.
    agent->sessions.sessions[kChannel] = "s-1";
    agent->sessions.scopes[kChannel] =
        keelbrook::read_context_scope(
            scope_json(project, "task:" + std::string(64, '0') + "|focus:"))
            .value();
  }
  std::vector<json> records() const {
    std::vector<json> out;
    for (const auto& e : bus.snapshot()) {
      // Only grounding records are kept, in emission order, so back() is the latest call's.
      if (e.kind == "keelbrook_grounding") out.push_back(e.payload);
    }
    return out;
  }

  tavrel::test::BrokerDir dir;
  asio::io_context ctx;
  std::shared_ptr<PromptContext> context;
  observer::ObserverHandle bus = observer::ObserverHandle::in_process();
  std::optional<OwnedAgent> agent;
  TurnClock clock;
};

TEST_F(GroundingTest, AnswersBecomeSectionsRecordsAndLabels) {
  const std::string unavailable(keelbrook_preflight::unavailable_prompt_section());
  const std::string restricted(keelbrook_preflight::audience_restricted_prompt_section());
  struct Case {
    const char* name;
    std::vector<BrokerScript> scripts;
    std::string label;
    std::optional<std::string> section;
    json record;
    bool session_kept;
  };
  // Each failure drops the channel's session, returns no scope to record and puts a fallback
  // section in the prompt: a refusal or a silent broker gives the unavailable section, the
  // restricted code the audience-restricted one.
  const Case cases[] = {
      {"failed",
       {refused("broken")},
       "unavailable",
       unavailable,
       {{"status", "unavailable"}},
       false},
      {"time limit", {silent()}, "timeout", unavailable, {{"status", "timeout"}}, false},
      {"withheld",
       {refused(std::string(keelbrook_preflight::kAudienceRestrictedCode))},
       "withheld",
       restricted,
       {{"status", "withheld"}},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Re-recorded each round, since the previous case dropped the session.
    with_recorded_scope("pr1");
    logs.clear();
    TurnGrounding g = ground(c.scripts);
    EXPECT_EQ(clock.brief, c.label);
    EXPECT_TRUE(clock.brief_ms);
    EXPECT_EQ(g.section, c.section);
    EXPECT_FALSE(g.scope_to_record);
    EXPECT_FALSE(g.pending_close_failure);
    EXPECT_EQ(records().back(), c.record);
    EXPECT_EQ(agent->sessions.sessions.contains(kChannel), c.session_kept)
        << "a session grounded in a scope that no longer holds is dropped";
  }
}

TEST_F(GroundingTest, AGroundedAnswerKeepsTheSessionUnlessItsProjectChanged) {
  // Same project as recorded: the session stays, the new scope is recorded after the prompt.
  with_recorded_scope("pr1");
  // Same project pr1 as recorded: the session is kept, the scope is returned for recording after
  // the prompt, and brief_bytes equals the section's size.
  TurnGrounding g = ground({session_opened("pr1"), brief_answer("pr1")});
  EXPECT_EQ(clock.brief, "grounded");
  ASSERT_TRUE(g.section);
  EXPECT_EQ(clock.brief_bytes, g.section->size());
  ASSERT_TRUE(g.scope_to_record);
  EXPECT_EQ(g.scope_to_record->first, kChannel);
  EXPECT_EQ(g.scope_to_record->second.project_id, "pr1");
  EXPECT_TRUE(agent->sessions.sessions.contains(kChannel));
  EXPECT_EQ(records().back(), (json{{"projectId", "pr1"},
                                    {"scopeChanged", false},
                                    {"source", "channel"},
                                    {"status", "grounded"}}));

  // Another project: the stale session is dropped and the log says so.
  g = ground({session_opened("pr2"), brief_answer("pr2")});
  EXPECT_FALSE(agent->sessions.sessions.contains(kChannel));
  EXPECT_EQ(records().back()["scopeChanged"], true);
  const auto lines = logs.find(Level::kInfo, "tavrel_acp::pool",
                               "Keelbrook project evidence attached to managed turn");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1].field("scope_changed")->value, "true");
  EXPECT_EQ(lines[1].field("project_id")->value, "pr2");

  // No recorded scope: nothing to drop, scope_changed false.
  agent->sessions.sessions[kChannel] = "s-2";
  g = ground({session_opened("pr3"), brief_answer("pr3")});
  EXPECT_TRUE(agent->sessions.sessions.contains(kChannel));
  EXPECT_EQ(records().back()["scopeChanged"], false);
}

TEST_F(GroundingTest, TheTimeLimitIsLoggedWithItsLength) {
  ground({silent()});
  const auto lines = logs.find(Level::kWarn, "tavrel_acp::pool", "Keelbrook preflight timed out");
  ASSERT_EQ(lines.size(), 1u);
  // The logged length is the preflight limit set in ground().
  EXPECT_EQ(lines[0].field("timeout_ms")->value, "300");
  EXPECT_EQ(lines[0].field("channel")->value, kChannelText);
}

}  // namespace
}  // namespace tavrel::pool::test
