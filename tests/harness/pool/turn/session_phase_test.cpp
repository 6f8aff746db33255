// The session steps of a turn: the managed grant check, the sections a new session needs, the
// saved conversation with its reset marker, and session lookup or creation against the ACP SDK
// test agent.
#include "pool/turn/session_phase.hpp"

#include <gtest/gtest.h>

#include "engram_fetch.hpp"
#include "harness/pool/agents/agents_fixture.hpp"
#include "harness/pool/pool_fixture.hpp"
#include "harness/pool/session/sdk_agent.hpp"
#include "pool/session/orv_close.hpp"

namespace tavrel::pool::test {
namespace {

// Seeded in the fixture as a direct chat and as a channel of type private.
const base::Uuid kPhaseDm = *base::Uuid::parse("33333333-4444-4555-8666-777777777777");
const base::Uuid kNameless = *base::Uuid::parse("44444444-4444-4555-8666-777777777777");

class SessionPhase : public PoolFixture {
 protected:
  // Seeds channel info for a stream, a direct chat and a private channel, and makes alice the
  // owner, which the core fetch needs: with no owner, no core section is produced.
  SessionPhase() {
    context = make_context(ChannelInfoSeed{{kChannel, {"general", "stream"}},
                                           {kPhaseDm, {"Alice", "dm"}},
                                           {kNameless, {"unknown", "private"}}});
    context->owner_pubkey = alice.public_key();
  }
  // Gathers sections for a channel source with the fixture's 300 ms bounds.
  NewSessionSections gather(OwnedAgent& agent, const base::Uuid& channel) {
    return run(gather_new_session_sections(agent, context, PromptSource::channel(channel), limits));
  }
  // A kind-40100 event tagged with the channel, which the relay serves as that channel's canvas.
  json canvas_event(const base::Uuid& channel) {
    return signed_event(alice, 40100, kTime, {{"h", channel.to_string()}}, "# Plan");
  }
  // Counts the queries the fake relay has received so far; tests compare counts taken before and
  // after a call to prove that no fetch happened.
  std::size_t queries() const { return relay->requests("/query").size(); }

  std::shared_ptr<PromptContext> context;
  // Short bounds let the slow_reply cases end quickly, and the timeout warning reports this 300 ms
  // value.
  SessionPhaseLimits limits{.core_fetch = 300ms, .canvas_fetch = 300ms, .reset_query = 300ms};
};

TEST_F(SessionPhase, NewSessionSectionsByChannel) {
  // Every channel has a canvas on the relay, so any missing canvas below follows from the
  // channel's type and not from the data.
  relay->set_events({canvas_event(kChannel), canvas_event(kNameless), canvas_event(kPhaseDm)});
  OwnedAgent agent = start_sleeping_agent(rt, 0);

  NewSessionSections stream = gather(agent, kChannel);
  EXPECT_EQ(stream.channel_name, "general");
  EXPECT_EQ(stream.channel_type, "stream");
  ASSERT_TRUE(stream.fresh_canvas);
  // A fetched canvas is both the section used now and the one offered for keeping with a new
  // session.
  EXPECT_EQ(stream.canvas_section, stream.fresh_canvas);
  ASSERT_TRUE(stream.core_section) << "an empty relay answer still yields the onboarding hint";
  EXPECT_NE(stream.core_section->find(engram_fetch::kOnboardingText), std::string::npos);
  // The core section is parked as pending for the channel; that pending entry is what lets a later
  // gather skip the fetch.
  EXPECT_EQ(agent.sessions.pending_core.at(kChannel), *stream.core_section);
  EXPECT_TRUE(logs.contains(Level::kInfo, "engram::core",
                            "injected NIP-AE core section into system prompt"));

  NewSessionSections dm = gather(agent, kPhaseDm);
  // A direct chat's seeded name is not reported as a channel name.
  EXPECT_EQ(dm.channel_name, std::nullopt);
  EXPECT_EQ(dm.channel_type, "dm");
  EXPECT_EQ(dm.canvas_section, std::nullopt) << "a direct chat never gets a canvas";

  NewSessionSections nameless = gather(agent, kNameless);
  // The private channel reports no name but still gets its canvas.
  EXPECT_EQ(nameless.channel_name, std::nullopt);
  EXPECT_TRUE(nameless.canvas_section);

  // A channel with a session fetches nothing; a kept canvas and core are reused without a fetch.
  agent.sessions.sessions[kChannel] = "s-1";
  std::size_t before = queries();
  EXPECT_FALSE(gather(agent, kChannel).core_section);
  EXPECT_EQ(queries(), before);
  // Erasing the session puts the channel back on the new-session path.
  agent.sessions.sessions.erase(kChannel);
  agent.sessions.session_canvas[kChannel] = "[Channel Canvas] kept";
  before = queries();
  NewSessionSections kept = gather(agent, kChannel);
  EXPECT_EQ(kept.canvas_section, "[Channel Canvas] kept");
  // fresh_canvas stays empty because nothing was fetched, so there is nothing new to store.
  EXPECT_EQ(kept.fresh_canvas, std::nullopt);
  EXPECT_EQ(kept.core_section, stream.core_section);
  EXPECT_EQ(queries(), before) << "core pending and canvas kept: no query at all";

  // Memory off or no owner: no core fetch and no core section; the heartbeat gets nothing.
  OwnedAgent fresh = start_sleeping_agent(rt, 1);
  context->memory = false;
  EXPECT_FALSE(gather(fresh, kChannel).core_section);
  context->memory = true;
  context->owner_pubkey.reset();
  EXPECT_FALSE(gather(fresh, kChannel).core_section);
  before = queries();
  // A heartbeat source has no channel, so it gets no channel type and sends no query.
  NewSessionSections heartbeat =
      run(gather_new_session_sections(fresh, context, PromptSource::heartbeat(), limits));
  EXPECT_FALSE(heartbeat.channel_type);
  EXPECT_EQ(queries(), before);
}

TEST_F(SessionPhase, ACoreFetchThatTimesOutStoresNothing) {
  // Every /query answer is slow, so the 300 ms core bound expires.
  relay->script("/query", slow_reply());
  OwnedAgent agent = start_sleeping_agent(rt, 0);
  NewSessionSections s = gather(agent, kChannel);
  EXPECT_FALSE(s.core_section);
  // Nothing is parked on timeout, so a later gather finds no pending core to reuse.
  EXPECT_FALSE(agent.sessions.pending_core.contains(kChannel));
  const auto warned =
      logs.find(Level::kWarn, "engram::core", "core fetch timed out — emitting no section");
  ASSERT_EQ(warned.size(), 1u);
  // timeout_ms reports the configured core_fetch bound of 300 ms.
  EXPECT_EQ(warned[0].field("timeout_ms")->value, "300");
  EXPECT_EQ(warned[0].field("channel")->value, kChannelText);
}

TEST_F(SessionPhase, TheSavedConversationAsksForTheNewestResetMarkerInDirectChatsOnly) {
  context->agent_identity = "tavrel-agent";
  // Two reset markers of kind 41013 in the direct chat, 50 s apart; only the newer one, at kTime,
  // should become not_before.
  relay->set_events({signed_event(alice, 41013, kTime - 50, {{"h", kPhaseDm.to_string()}}, ""),
                     signed_event(alice, 41013, kTime, {{"h", kPhaseDm.to_string()}}, "")});
  auto meta = run(conversation_for_new_session(context, kPhaseDm, "dm", std::nullopt, 300ms));
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->not_before, kTime);
  EXPECT_EQ(meta->scope, std::nullopt) << "no grant: no project context";
  const auto asked = relay->requests("/query");
  ASSERT_EQ(asked.size(), 1u);
  // The query asks for one marker in this chat (limit 1), and not_before comes out as kTime, the
  // newer marker's time.
  EXPECT_EQ(asked[0].body, (json::array({{{"#h", json::array({kPhaseDm.to_string()})},
                                          {"kinds", json::array({41013})},
                                          {"limit", 1}}})));

  // A stream channel looks up no reset marker: not_before is empty and the query count stays at 1.
  meta = run(conversation_for_new_session(context, kChannel, "stream", std::nullopt, 300ms));
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->not_before, std::nullopt);
  EXPECT_EQ(relay->requests("/query").size(), 1u) << "a stream channel asks nothing";

  // A slow relay only costs the reset marker: the metadata still comes back, and the timeout is
  // logged as a warning with the channel id.
  relay->script("/query", slow_reply());
  meta = run(conversation_for_new_session(context, kPhaseDm, "dm", std::nullopt, 300ms));
  ASSERT_TRUE(meta) << "the session still opens";
  EXPECT_EQ(meta->not_before, std::nullopt);
  const auto warned = logs.find(
      Level::kWarn, "pool::session",
      "could not ask the relay for a conversation reset; continuing as if there were none");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].field("error")->value, "timed out");
  EXPECT_EQ(warned[0].field("channel_id")->value, kPhaseDm.to_string());

  // A managed provider, or an agent identity other than tavrel-agent, gets no conversation
  // metadata at all.
  context->managed_provider = true;
  EXPECT_FALSE(run(conversation_for_new_session(context, kPhaseDm, "dm", std::nullopt, 300ms)));
  context->managed_provider = false;
  context->agent_identity = "goose";
  EXPECT_FALSE(run(conversation_for_new_session(context, kPhaseDm, "dm", std::nullopt, 300ms)));
}

TEST_F(SessionPhase, AManagedSessionCloseToItsGrantExpiryIsClosed) {
  // The SDK agent is told to answer the close method with success, so each close that is tried
  // succeeds and the number of close requests can be compared.
  const std::string close(kSessionCloseMethod);
  SdkAgent sdk({"--answer", close, R"({"sessionId":"s-1","closed":true})"});
  struct Case {
    const char* name;
    std::optional<std::chrono::seconds> expires_in;
    bool kept;
  };
  // No recorded expiry and an expiry 200 s away both lead to a close, while an expiry an hour away
  // keeps the session, so the margin lies between 200 s and 3600 s.
  const Case cases[] = {
      {"no recorded expiry", std::nullopt, false},
      {"expires within the margin", std::chrono::seconds(200), false},
      {"expires well after the margin", std::chrono::seconds(3600), true},
  };
  std::size_t closes = 0;
  run([&]() -> runtime::awaitable<void> {
    auto [client, init] = co_await sdk.start();
    OwnedAgent agent(std::move(client), 0, "tavrel-agent", 1, std::nullopt);
    for (const Case& c : cases) {  // no SCOPED_TRACE: the coroutine may move between threads
      // The session is added again each round because a closed case removes it.
      agent.sessions.sessions[kChannel] = "s-1";
      const auto now = std::chrono::system_clock::now();
      if (c.expires_in) agent.sessions.grant_expiry[kChannel] = now + *c.expires_in;
      // `now` is passed in, so the expiry is compared against the same instant the case was built
      // from.
      auto checked = co_await check_managed_grant(agent, kChannel, now);
      EXPECT_TRUE(checked.has_value()) << c.name;
      EXPECT_EQ(agent.sessions.sessions.contains(kChannel), c.kept) << c.name;
      if (!c.kept) ++closes;
    }
    co_await agent.client.shutdown();
  }());
  // Only the cases that were not kept send a close, so the close requests match `closes`.
  EXPECT_EQ(sdk.params_of(close).size(), closes);
}

TEST_F(SessionPhase, SessionsAreReusedOrCreated) {
  // The channel's canvas is on the relay, so the first gather fetches a fresh one.
  relay->set_events({canvas_event(kChannel)});
  context->agent_identity = "tavrel-agent";
  SdkAgent sdk;
  run([&]() -> runtime::awaitable<void> {
    auto [client, init] = co_await sdk.start();
    OwnedAgent agent(std::move(client), 3, "some-agent", 1, std::nullopt);
    // Sections are gathered first and handed to resolve_session, which opens the session and keeps
    // the fresh canvas with it.
    auto sections = co_await gather_new_session_sections(agent, context,
                                                         PromptSource::channel(kChannel), limits);
    auto created = co_await resolve_session(agent, context, PromptSource::channel(kChannel),
                                            sections, std::nullopt, limits);
    SESSION_CO_ASSERT(created.has_value());
    EXPECT_EQ(created->session_id, "peer-session-1");
    EXPECT_TRUE(created->is_new);
    EXPECT_EQ(agent.sessions.sessions.at(kChannel), "peer-session-1");
    EXPECT_EQ(agent.sessions.session_canvas.at(kChannel), *sections.fresh_canvas)
        << "the fresh canvas is kept with the new session";

    // Empty sections are enough now, because the channel already maps to a session, which is
    // reused without opening another.
    auto reused = co_await resolve_session(agent, context, PromptSource::channel(kChannel),
                                           NewSessionSections(), std::nullopt, limits);
    SESSION_CO_ASSERT(reused.has_value());
    EXPECT_EQ(reused->session_id, "peer-session-1");
    EXPECT_FALSE(reused->is_new);

    // The heartbeat opens its own session, the second session/new call, and stores it apart from
    // the channel sessions.
    auto heartbeat = co_await resolve_session(agent, context, PromptSource::heartbeat(),
                                              NewSessionSections(), std::nullopt, limits);
    SESSION_CO_ASSERT(heartbeat.has_value());
    EXPECT_EQ(heartbeat->session_id, "peer-session-2");
    EXPECT_EQ(agent.sessions.heartbeat_session, "peer-session-2");
    co_await agent.client.shutdown();
  }());
  EXPECT_TRUE(logs.contains(Level::kInfo, "pool::session",
                            "created session peer-session-1 for channel " + kChannelText));
  EXPECT_TRUE(logs.contains(Level::kInfo, "pool::session",
                            "created heartbeat session peer-session-2 for agent 3"));
  const auto opened = sdk.params_of("session/new");
  ASSERT_EQ(opened.size(), 2u);
  // The channel's session/new request carries a _meta field.
  EXPECT_TRUE(opened[0].contains("_meta")) << opened[0].dump();
}

TEST_F(SessionPhase, AFailedOpeningEndsTheTurn) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool exited;
  };
  // --fail makes the agent answer session/new with an error, and --exit makes it exit there
  // instead.
  const Case cases[] = {{"agent error", {"--fail", "session/new"}, false},
                        {"agent exited", {"--exit", "session/new"}, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SdkAgent sdk(c.args);
    run([&]() -> runtime::awaitable<void> {
      auto [client, init] = co_await sdk.start();
      OwnedAgent agent(std::move(client), 0, "some-agent", 1, std::nullopt);
      // A session for another chat and a pending core for this channel show what each kind of
      // failure keeps.
      agent.sessions.sessions[kPhaseDm] = "s-dm";
      agent.sessions.pending_core[kChannel] = "[Agent Memory — core]\nkept";
      NewSessionSections sections;  // named: a braced temporary inside co_await miscompiles
      sections.fresh_canvas = "[Channel Canvas] new";
      auto failed = co_await resolve_session(agent, context, PromptSource::channel(kChannel),
                                             std::move(sections), std::nullopt, limits);
      SESSION_CO_ASSERT(!failed.has_value());
      EXPECT_FALSE(agent.sessions.session_canvas.contains(kChannel))
          << "the fresh canvas is not kept";
      // An exited agent loses every session; an agent error keeps the other chat's session and the
      // pending core.
      if (c.exited) {
        EXPECT_NE(failed.error().get_if<PromptOutcome::Exited>(), nullptr);
        EXPECT_TRUE(agent.sessions.sessions.empty()) << "every session is forgotten";
      } else {
        const auto* error = failed.error().get_if<PromptOutcome::Error>();
        SESSION_CO_ASSERT(error != nullptr);
        EXPECT_NE(error->error.get_if<acp::AcpError::AgentError>(), nullptr);
        EXPECT_TRUE(agent.sessions.sessions.contains(kPhaseDm));
        EXPECT_TRUE(agent.sessions.pending_core.contains(kChannel)) << "kept for the next attempt";
      }
      co_await agent.client.shutdown();
    }());
  }
}

}  // namespace
}  // namespace tavrel::pool::test
