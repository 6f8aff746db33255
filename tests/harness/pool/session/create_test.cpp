// Session creation against the ACP SDK test agent (scripted per test) and, offline, the real
// Claude Code adapter: the "session/new" parameters the agent receives, the placement of the
// system prompt by adapter, the Goose extension, the 15-second limit, the first session's
// capabilities, the restored-history line, the observer record, managed grants through a
// scripted broker, and that no secret reaches a log line or an observer record.
#include "pool/session/create.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "base/time_text.hpp"
#include "harness/config/env_guard.hpp"
#include "harness/pool/pool_fixture.hpp"
#include "keelbrook_protocol/fake_broker.hpp"
#include "sdk_agent.hpp"
#include "support/processes.hpp"

namespace tavrel::pool {
namespace {

using namespace test;
namespace asio = boost::asio;

// The route of an older session in the slow-creation test; it must be gone after the worker is
// discarded, along with the heartbeat session.
const base::Uuid kOther = *base::Uuid::parse("11111111-2222-4333-8444-555555555555");
// The id the fixture's grant is made with and the "grantId" the scripted broker puts in its
// answer.
const base::Uuid kGrantId = *base::Uuid::parse("0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0");
// A session/new overlay holding a "models" object: current model "a" of two available; tests
// compare the stored capabilities and the observer record with its "models" value, and the model
// test moves the session to "b".
const json kLegacyModels = {
    {"models",
     {{"currentModelId", "a"},
      {"availableModels",
       json::array({{{"modelId", "a"}, {"name", "A"}}, {{"modelId", "b"}, {"name", "B"}}})}}}};

// Named targets: g++ 12 mishandles a braced temporary inside a co_await expression.
const SessionTarget kHeartbeat{};
// A channel route with no channel type; kDmTarget adds "dm", which the managed tests need for a
// grant and for the linked computer.
const SessionTarget kChannelTarget{.route = kChannel};
const SessionTarget kDmTarget{.route = kChannel, .channel_type = "dm"};

// An MCP server whose env carries a private-key value; tests check that creation appends the
// channel-id entry after it and that the value shows up in no log line or observer record.
acp::McpServer keyed_server() {
  acp::McpServer server;
  server.name = "tavrel";
  server.command = "/usr/bin/tavrel";
  server.args = {"mcp"};
  server.env.push_back(acp::EnvVar{"TAVREL_PRIVATE_KEY", base::SecretString("secret-agent-key")});
  return server;
}

class SessionCreation : public PoolFixture {
 protected:
  // The shared context of the tests; each test adjusts it before creating.
  PromptContext make_context(ChannelInfoSeed seed = {{kChannel, {"general", "stream"}}}) {
    // The default seed makes kChannel a "stream" channel named "general", so a routed session is
    // not a direct chat unless a test passes its own seed.
    PromptContext c(make_client(), ChannelInfoResolver(make_client(), seed, test_limits()),
                    agent_keys->clone(), conversation::Conversations("tavrel-test", std::nullopt));
    c.working_dir = "/srv/agent-home";
    c.relay_url = kRelayUrl;
    c.permission_mode = config::PermissionMode::Default;
    return c;
  }

  // Starts the agent, builds its record and runs `body` with it.
  template <class Body>
  void with_agent(SdkAgent& sdk, std::string name, std::uint32_t protocol_version, Body body,
                  std::optional<std::string> model = std::nullopt) {
    // Agent events go to the fixture's bus, and index 3 is what the "agent" log fields are checked
    // against; the agent is shut down after body, so tests read params_of only once with_agent has
    // returned.
    run([&]() -> runtime::awaitable<void> {
      auto [client, init] = co_await sdk.start();
      client.observer = bus;
      client.agent_index = 3;
      // The name and protocol version chosen here decide where the system prompt is placed; a
      // model makes creation send session/set_model.
      OwnedAgent agent(std::move(client), 3, name, protocol_version, std::move(model));
      co_await body(agent);
      co_await agent.client.shutdown();
    }());
  }

  // Every rendered log line and observer record, for the secret checks.
  std::string everything_written() const {
    // Joins rendered log lines and observer records into one text, so one substring search covers
    // both sinks.
    std::string out;
    for (const auto& r : logs.records()) out += log::render(r) + "\n";
    for (const auto& e : bus.snapshot()) out += observer::to_json_text(e) + "\n";
    return out;
  }

  // Payloads of the observer records of one kind, in bus order.
  std::vector<json> records(std::string_view kind) const {
    std::vector<json> out;
    for (const auto& e : bus.snapshot()) {
      if (e.kind == kind) out.push_back(e.payload);
    }
    return out;
  }

  observer::ObserverHandle bus = observer::ObserverHandle::in_process();
  // Member-list read 1s and broker exchange 5s; session_new keeps its default unless a test sets
  // it, as the slow test does with 300ms.
  SessionCreationLimits limits = [] {
    SessionCreationLimits l;
    l.member_list = 1s;
    l.broker_exchange = 5s;
    return l;
  }();
};

TEST_F(SessionCreation, SessionNewCarriesTheHarnessParametersAndTheSessionIsRecorded) {
  // The overlay puts kLegacyModels into the session/new answer, which is where the stored model
  // state and the captured "models" come from.
  SdkAgent sdk({"--session", kLegacyModels.dump()});
  PromptContext context = make_context();
  context.base_prompt = "Base rules.\n\n";
  context.system_prompt = "You are Tavrel.";
  context.team_instructions = "Be brief.";
  context.session_title = "Tavrel";
  context.mcp_servers.push_back(keyed_server());
  // Carries a canvas section, which ends the appended prompt as given; a channel name, which goes
  // into the title; a "stream" type, so no computer server; and a conversation key that is passed
  // on in _meta.
  SessionTarget target{.route = kChannel,
                       .canvas_section = "[Channel Canvas]\nPlan",
                       .channel_name = "general",
                       .channel_type = "stream",
                       .conversation = keelbrook::conversation::ConversationMeta{.key = "conv-1"}};
  // The adapter named kClaudeAdapterName at protocol version 1 selects the
  // _meta.systemPrompt.append placement.
  with_agent(
      sdk, std::string(kClaudeAdapterName), 1, [&](OwnedAgent& agent) -> runtime::awaitable<void> {
        auto created = co_await create_session_and_apply_model(agent, context, target, limits);
        if (!created) ADD_FAILURE() << created.error().to_string();
        SESSION_CO_ASSERT(created.has_value());
        EXPECT_EQ(*created, "peer-session-1");
        // The caller records the session; creation records its reasoning state and capabilities.
        EXPECT_TRUE(agent.sessions.sessions.empty());
        EXPECT_TRUE(agent.sessions.reasoning.contains("peer-session-1"));
        SESSION_CO_ASSERT(agent.capabilities.has_value());
        EXPECT_EQ(agent.capabilities->model_state, kLegacyModels["models"]);
        // No process grant in this context, so no expiry is kept.
        EXPECT_TRUE(agent.sessions.grant_expiry.empty());
      });

  const auto sent = sdk.params_of("session/new");
  ASSERT_EQ(sent.size(), 1u);
  const json& params = sent[0];
  EXPECT_EQ(params["cwd"], "/srv/agent-home");
  // Sections in order, Workspace (built from working_dir), Base, System, Team Instructions, then
  // the canvas; each has a bracketed header and a blank line between them. The base prompt's
  // trailing "\n\n" still gives just one blank line before [System].
  EXPECT_EQ(params["_meta"]["systemPrompt"],
            (json{{"append",
                   "[Workspace]\nYour absolute working directory is `/srv/agent-home`. All "
                   "workspace files — `AGENTS.md`, `RESEARCH/`, `PLANS/`, `GUIDES/`, `WORK_LOGS/`, "
                   "`OUTBOX/` — and any repositories you clone (under `/srv/agent-home/REPOS/`) "
                   "live here. This is where you already are; do not search `$HOME` or other "
                   "directories for them."
                   "\n\n[Base]\nBase rules.\n\n[System]\nYou are Tavrel.\n\n[Team Instructions]\n"
                   "Be brief.\n\n[Channel Canvas]\nPlan"}}));
  EXPECT_FALSE(params.contains("systemPrompt"));
  // The title is session_title and "#" plus the channel name, joined by " · ".
  EXPECT_EQ(params["_meta"]["sessionTitle"], "Tavrel · #general");
  EXPECT_EQ(params["_meta"]["tavrel"]["conversation"], (json{{"key", "conv-1"}}));
  // No "orv" entry without a process grant.
  EXPECT_FALSE(params["_meta"]["tavrel"].contains("orv"));
  ASSERT_EQ(params["mcpServers"].size(), 1u);
  // Creation appends TAVREL_GIT_ORIGIN_CHANNEL_ID, holding the route's channel id as text, after
  // the caller's own env entry.
  EXPECT_EQ(params["mcpServers"][0]["env"],
            json::parse(R"([{"name":"TAVREL_PRIVATE_KEY","value":"secret-agent-key"},)"
                        R"({"name":"TAVREL_GIT_ORIGIN_CHANNEL_ID","value":")" +
                        kChannelText + R"("}])"));

  const auto started = logs.find(Level::kInfo, kSessionLogTarget, "ACP session creation started");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].field("agent")->value, "3");
  // Counts the caller's single server; no computer server is added for a "stream" channel.
  EXPECT_EQ(started[0].field("mcp_servers")->value, "1");
  EXPECT_TRUE(logs.contains(Level::kInfo, kSessionLogTarget, "ACP session creation acknowledged"));

  const auto captured = records("session_config_captured");
  ASSERT_EQ(captured.size(), 1u);
  // configOptions and modes are null because the overlay gives none; modelOverridden is false
  // because no model was asked for; relayUrl comes from the context.
  EXPECT_EQ(captured[0], (json{{"configOptions", nullptr},
                               {"modes", nullptr},
                               {"models", kLegacyModels["models"]},
                               {"modelOverridden", false},
                               {"relayUrl", kRelayUrl}}));
  // The agent key went to the agent and nowhere else.
  EXPECT_EQ(everything_written().find("secret-agent-key"), std::string::npos);
}

TEST_F(SessionCreation, TheSystemPromptIsPlacedByTheAgentsNameAndProtocolVersion) {
  struct Case {
    const char* name;
    std::string agent;
    std::uint32_t protocol_version;
    bool prompt;
    std::string placement;  // "none", "append" or "top"
  };
  // With a prompt, the adapter named kClaudeAdapterName appends it; another agent gets nothing at
  // version 1 and a top-level text "systemPrompt" at version 2. Without a prompt nothing is placed
  // for any agent, goose included.
  const Case cases[] = {
      {"claude adapter", std::string(kClaudeAdapterName), 1, true, "append"},
      {"other agent, version 1", "some-agent", 1, true, "none"},
      {"other agent, version 2", "some-agent", 2, true, "top"},
      {"no prompt: claude adapter", std::string(kClaudeAdapterName), 2, false, "none"},
      {"no prompt: other agent", "some-agent", 2, false, "none"},
      {"no prompt: goose", "goose", 2, false, "none"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The extension method is answered with {}, so any extension call sent by mistake would
    // succeed and show up in params_of rather than fail unseen.
    SdkAgent sdk({"--answer", std::string(kGooseSystemPromptMethod), "{}"});
    PromptContext context = make_context();
    if (c.prompt) context.system_prompt = "You are Tavrel.";
    with_agent(sdk, c.agent, c.protocol_version,
               [&](OwnedAgent& agent) -> runtime::awaitable<void> {
                 auto created =
                     co_await create_session_and_apply_model(agent, context, kHeartbeat, limits);
                 if (c.placement == "top") {
                   // The reference SDK's schema wants an object here and refuses the text form.
                   SESSION_CO_ASSERT(!created.has_value());
                   // -32602 is the JSON-RPC invalid-params code, so the agent did receive the
                   // top-level text and refused it.
                   EXPECT_EQ(created.error().get_if<acp::AcpError::AgentError>()->code, -32602);
                 } else {
                   EXPECT_TRUE(created.has_value());
                 }
                 // Stays unset for every agent not named goose, and for goose when there is no
                 // prompt.
                 EXPECT_EQ(agent.goose_system_prompt, std::nullopt);
               });
    const auto sent = sdk.params_of("session/new");
    ASSERT_EQ(sent.size(), 1u);
    const json& params = sent[0];
    const bool appended = params.contains("_meta") && params["_meta"].contains("systemPrompt");
    EXPECT_EQ(appended, c.placement == "append");
    if (appended) {
      // On this heartbeat target only the [System] section is sent; the Workspace section of the
      // first test does not appear, although working_dir is set.
      EXPECT_EQ(params["_meta"]["systemPrompt"], (json{{"append", "[System]\nYou are Tavrel."}}));
    }
    EXPECT_EQ(params.contains("systemPrompt"), c.placement == "top");
    if (c.placement == "top") {
      EXPECT_EQ(params["systemPrompt"], "[System]\nYou are Tavrel.");
    }
    EXPECT_TRUE(sdk.params_of(std::string(kGooseSystemPromptMethod)).empty());
  }
}

TEST_F(SessionCreation, GooseGetsItsPromptThroughTheExtensionAndAnUnknownExtensionOnce) {
  PromptContext context = make_context();
  context.system_prompt = "You are Tavrel.";
  {
    // The extension is answered, so goose_system_prompt becomes true and the prompt goes through
    // the extension, keyed by the new session's id, rather than in session/new.
    SdkAgent sdk({"--answer", std::string(kGooseSystemPromptMethod), "{}"});
    with_agent(sdk, "goose", 2, [&](OwnedAgent& agent) -> runtime::awaitable<void> {
      auto created = co_await create_session_and_apply_model(agent, context, kHeartbeat, limits);
      SESSION_CO_ASSERT(created.has_value());
      EXPECT_EQ(agent.goose_system_prompt, true);
    });
    const auto sent = sdk.params_of("session/new");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_FALSE(sent[0].contains("systemPrompt"));
    EXPECT_FALSE(sent[0].contains("_meta"));
    EXPECT_EQ(sdk.params_of(std::string(kGooseSystemPromptMethod)),
              (std::vector<json>{{{"sessionId", "peer-session-1"},
                                  {"mode", "append"},
                                  {"key", "tavrel"},
                                  {"text", "[System]\nYou are Tavrel."}}}));
  }
  // The SDK answers an unknown extension with -32601: warned once, never asked again.
  SdkAgent sdk;
  // The default SdkAgent does not answer the extension: the first creation asks, gets the error
  // and records false; the second skips the call, giving one request and one warning over two
  // sessions.
  with_agent(sdk, "goose", 2, [&](OwnedAgent& agent) -> runtime::awaitable<void> {
    for (const char* expected : {"peer-session-1", "peer-session-2"}) {
      auto created = co_await create_session_and_apply_model(agent, context, kHeartbeat, limits);
      SESSION_CO_ASSERT(created.has_value());
      EXPECT_EQ(*created, expected);
      EXPECT_EQ(agent.goose_system_prompt, false);
    }
  });
  EXPECT_EQ(sdk.params_of(std::string(kGooseSystemPromptMethod)).size(), 1u);
  EXPECT_EQ(logs.find(Level::kWarn, kSessionLogTarget,
                      "Goose does not support its system-prompt extension; using user-message "
                      "framing")
                .size(),
            1u);
}

TEST_F(SessionCreation, ASlowSessionNewDiscardsTheWorkerAndEndsAsAnExitedAgent) {
  SdkAgent sdk({"--hang", "session/new"});
  PromptContext context = make_context();
  // The agent never answers session/new, so the 300ms limit always runs out.
  limits.session_new = 300ms;
  std::optional<pid_t> group;
  with_agent(sdk, "some-agent", 1, [&](OwnedAgent& agent) -> runtime::awaitable<void> {
    // The process group is kept so the test can check afterwards that no member of it is still
    // alive.
    group = agent.client.process_id();
    // Both sessions belong to the same worker, so discarding it must drop them too and not only
    // the session being created.
    agent.sessions.sessions[kOther] = "older-session";
    agent.sessions.heartbeat_session = "heartbeat-session";
    auto created = co_await create_session_and_apply_model(agent, context, kChannelTarget, limits);
    SESSION_CO_ASSERT(!created.has_value());
    // The timeout is reported with the same error as a worker that died.
    EXPECT_TRUE(created.error().is<acp::AcpError::AgentExited>());
    EXPECT_TRUE(agent.sessions.sessions.empty());
    EXPECT_FALSE(agent.sessions.heartbeat_session);
  });
  ASSERT_TRUE(group);
  EXPECT_TRUE(tavrel::test::live_group_members(*group).empty());
  const auto warned =
      logs.find(Level::kWarn, kSessionLogTarget,
                "ACP session creation timed out; discarding worker for clean retry");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].field("agent")->value, "3");
  EXPECT_NE(warned[0].field("timeout_seconds"), nullptr);
}

TEST_F(SessionCreation, OnlyTheFirstSessionStoresCapabilitiesAndAModelSwitchIsReported) {
  SdkAgent sdk({"--session", kLegacyModels.dump()});
  PromptContext context = make_context();
  with_agent(
      sdk, "some-agent", 1,
      [&](OwnedAgent& agent) -> runtime::awaitable<void> {
        auto first = co_await create_session_and_apply_model(agent, context, kHeartbeat, limits);
        SESSION_CO_ASSERT(first.has_value());
        SESSION_CO_ASSERT(agent.capabilities.has_value());
        // Taken before the model step changed the session's model.
        EXPECT_EQ(agent.capabilities->model_state->at("currentModelId"), "a");
        // The stored capabilities are changed and model_switched is set; the second creation must
        // leave config_options as changed, showing capabilities are taken from the first session
        // only.
        agent.capabilities->config_options = {json{{"id", "kept"}}};
        agent.model_switched = true;
        auto second = co_await create_session_and_apply_model(agent, context, kHeartbeat, limits);
        SESSION_CO_ASSERT(second.has_value());
        EXPECT_EQ(agent.capabilities->config_options, (std::vector<json>{json{{"id", "kept"}}}));
      },
      "b");
  EXPECT_EQ(sdk.params_of("session/set_model").size(), 2u);
  const auto captured = records("session_config_captured");
  ASSERT_EQ(captured.size(), 2u);
  EXPECT_EQ(captured[0]["modelOverridden"], false);
  // modelOverridden is false on the first record and true once model_switched is set; the second
  // record already shows "b" as the current model.
  EXPECT_EQ(captured[1]["modelOverridden"], true);
  EXPECT_EQ(captured[1]["models"]["currentModelId"], "b");
}

TEST_F(SessionCreation, RestoredHistoryIsLoggedOnlyForANonNegativeWholeCount) {
  const std::pair<json, std::optional<std::string>> cases[] = {
      {0, "0"}, {7, "7"}, {-1, std::nullopt}, {1.5, std::nullopt}, {"3", std::nullopt}};
  for (const auto& [items, logged] : cases) {
    SCOPED_TRACE(items.dump());
    logs.clear();
    // Puts restoredItems under _meta.tavrel.conversation in the session/new answer.
    const json overlay = {{"_meta", {{"tavrel", {{"conversation", {{"restoredItems", items}}}}}}}};
    SdkAgent sdk({"--session", overlay.dump()});
    PromptContext context = make_context();
    with_agent(sdk, "some-agent", 1, [&](OwnedAgent& agent) -> runtime::awaitable<void> {
      EXPECT_TRUE(co_await create_session_and_apply_model(agent, context, kHeartbeat, limits));
    });
    const auto lines = logs.find(Level::kInfo, kSessionLogTarget,
                                 "the agent restored this conversation's saved history");
    ASSERT_EQ(lines.size(), logged ? 1u : 0u);
    if (logged) {
      EXPECT_EQ(lines[0].field("items")->value, *logged);
    }
  }
}

TEST_F(SessionCreation, AContainedDirectoryThatCannotBeMadeFailsBeforeAnythingIsSent) {
  tavrel::test::BrokerDir root;
  // A regular file stands where the contained root should be, so the working directory cannot be
  // made beneath it.
  const auto file = root.path() / "not-a-directory";
  std::ofstream(file) << "x";
  SdkAgent sdk;
  PromptContext context = make_context();
  context.contained_root = file.string();
  with_agent(sdk, "some-agent", 1, [&](OwnedAgent& agent) -> runtime::awaitable<void> {
    auto created = co_await create_session_and_apply_model(agent, context, kChannelTarget, limits);
    SESSION_CO_ASSERT(!created.has_value());
    // rfind at position 0 is a prefix test on the error text.
    EXPECT_EQ(created.error().to_string().rfind("Protocol error: contained_workdir: ", 0), 0u)
        << created.error().to_string();
  });
  // The directory step comes before the request, so the agent received nothing.
  EXPECT_TRUE(sdk.params_of("session/new").empty());
}

// Managed sessions: the grant comes from a scripted broker running on a thread of its own.
class ManagedSessionCreation : public SessionCreation {
 protected:
  ManagedSessionCreation() {
    // A 32-byte key of one repeated byte; the tests only need a grant bound to the broker socket
    // and kGrantId.
    std::array<std::uint8_t, 32> secret{};
    secret.fill(0x42);
    grant = std::make_shared<const KeelbrookProcessGrant>(
        KeelbrookProcessGrant::make(dir.socket(), kGrantId,
                                    base::SecretBytes(std::span<const std::uint8_t>(secret)))
            .value());
  }
  ~ManagedSessionCreation() override {
    // The close is posted to ctx so it runs on the broker thread that owns the acceptor, before
    // that thread is joined; if serve() was never called, server is null and there is no thread to
    // join.
    if (server) asio::post(ctx, [s = server] { s->close(); });
    if (broker.joinable()) broker.join();
  }

  // Two scripted answers in order, opening the session and then granting; each request line goes
  // into asked, so a full managed creation leaves two.
  void serve(std::string expires_at) {
    auto grant_script = [expires_at](const std::string& line) {
      // The grant echoes the sessionId of its own request, so it matches whichever session the
      // agent opened.
      const json request = json::parse(line);
      const json grant = {{"grantToken", "orv-bearer-secret"},
                          {"grantId", kGrantId.to_string()},
                          {"expiresAt", expires_at},
                          {"audience", "orv-tavrel-v1"},
                          {"routeHash", "rh"},
                          {"sessionId", request["params"]["sessionId"]},
                          {"scope",
                           {{"tenantId", "t"},
                            {"accountId", "a"},
                            {"workspaceId", "w"},
                            {"communityId", "c"},
                            {"channelId", "ch"},
                            {"agentInstanceId", "ai"}}},
                          {"actor", {{"userId", "u"}}}};
      return tavrel::test::echo_answer(R"("ok":true,"code":"","message":"","data":)" +
                                       grant.dump())(line);
    };
    const std::string opened =
        R"("ok":true,"code":"","message":"","session_id":"11111111-2222-4333-8444-555555555555",)"
        R"("next_token":"session-token","scope":{"workspace_id":"w1","workspace_name":"Acme",)"
        R"("project_id":"pr1","project_name":"Rocket","access":"read_write","source":"channel",)"
        R"("source_id":null,"collaboration_session":"cs","knowledge_revision":"k1",)"
        R"("pack_revision":"p1","focus_digest":"d"})";
    server = tavrel::test::serve_sequence(
        ctx, dir.socket(), {tavrel::test::echo_answer(opened), grant_script}, &asked);
    // The broker runs on its own thread so it can answer while the test thread is blocked in
    // run().
    broker = std::thread([this] { ctx.run(); });
  }

  PromptContext managed_context() {
    // The seed makes kChannel a "dm" so the computer-link checks can pass; managed_provider with
    // process_grant sends creation down the grant path.
    PromptContext context = make_context({{kChannel, {"owner dm", "dm"}}});
    context.managed_provider = true;
    context.process_grant = grant;
    return context;
  }

  asio::io_context ctx;
  tavrel::test::BrokerDir dir;
  std::shared_ptr<asio::local::stream_protocol::acceptor> server;
  std::thread broker;
  std::vector<std::string> asked;
  std::shared_ptr<const KeelbrookProcessGrant> grant;
};

TEST_F(ManagedSessionCreation, TheGrantRidesInTheSessionAndNoSecretIsLoggedOrObserved) {
  tavrel::test::EnvGuard env;
  nostr::Keys owner = nostr::Keys::generate();
  env.set(computer_link::kChannelEnv, kChannelText);
  env.set(computer_link::kOwnerEnv, owner.public_key().to_hex());
  env.set(computer_link::kHelperEnv, "/opt/link/helper");
  env.set(computer_link::kTokenEnv, "link-secret-token");
  env.set(computer_link::kPortEnv, "4567");
  // Owner and agent as the only members, so the linked computer is added in this managed session.
  relay->set_events({signed_event(alice, 39002, kTime,
                                  {{"d", kChannelText},
                                   {"p", owner.public_key().to_hex()},
                                   {"p", agent_keys->public_key().to_hex()}},
                                  "")});
  // The +01:00 offset is converted to UTC, so the expiry kept below is one hour earlier, 09:00.
  serve("2026-12-14T10:00:00+01:00");
  SdkAgent sdk;
  PromptContext context = managed_context();
  context.owner_pubkey = owner.public_key();
  context.mcp_servers.push_back(keyed_server());
  // The agent is not the kClaudeAdapterName adapter, yet _meta.claudeCode still carries
  // allowedTools below.
  with_agent(sdk, "tavrel-agent", 1, [&](OwnedAgent& agent) -> runtime::awaitable<void> {
    auto created = co_await create_session_and_apply_model(agent, context, kDmTarget, limits);
    if (!created) ADD_FAILURE() << created.error().to_string();
    SESSION_CO_ASSERT(created.has_value());
    SESSION_CO_ASSERT(agent.sessions.grant_expiry.contains(kChannel));
    EXPECT_EQ(base::rfc3339_utc(agent.sessions.grant_expiry.at(kChannel)),
              "2026-12-14T09:00:00+00:00");
  });
  // Two exchanges with the broker: opening the session, then the grant.
  ASSERT_EQ(asked.size(), 2u);
  const auto sent = sdk.params_of("session/new");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["_meta"]["tavrel"]["orv"]["grantToken"], "orv-bearer-secret");
  // With the computer server added, its tool is listed in allowedTools.
  EXPECT_EQ(sent[0]["_meta"]["claudeCode"]["options"]["allowedTools"],
            json::array({"mcp__tavrel-computer__windows_computer"}));
  // The computer server comes after the caller's own server.
  ASSERT_EQ(sent[0]["mcpServers"].size(), 2u);
  EXPECT_EQ(sent[0]["mcpServers"][1]["name"], "tavrel-computer");

  // The wire copies were logged and observed, redacted.
  const std::string written = everything_written();
  // The session/new wire copy does reach the logs or observer records, so the secret checks below
  // run against real traffic.
  EXPECT_NE(written.find("session/new"), std::string::npos);
  for (const char* secret : {"orv-bearer-secret", "link-secret-token", "secret-agent-key"}) {
    EXPECT_EQ(written.find(secret), std::string::npos) << secret;
  }
}

TEST_F(ManagedSessionCreation, GrantFailuresEndCreationBeforeOrAfterTheRequestAsTheyCome) {
  // A heartbeat session never reaches the broker nor the agent.
  {
    SdkAgent sdk;
    PromptContext context = managed_context();
    with_agent(sdk, "tavrel-agent", 1, [&](OwnedAgent& agent) -> runtime::awaitable<void> {
      // No broker is served yet, so this fails on the route check before any exchange.
      auto created = co_await create_session_and_apply_model(agent, context, kHeartbeat, limits);
      SESSION_CO_ASSERT(!created.has_value());
      EXPECT_EQ(created.error().to_string(),
                "Protocol error: orv_scope_mismatch: managed Orv requires a channel route");
    });
    EXPECT_TRUE(sdk.params_of("session/new").empty());
  }
  // An unreadable expiry fails the creation although the agent already opened the session.
  serve("next tuesday");
  SdkAgent sdk;
  PromptContext context = managed_context();
  with_agent(sdk, "tavrel-agent", 1, [&](OwnedAgent& agent) -> runtime::awaitable<void> {
    // session/new was already sent when the expiry fails to parse; no expiry and no reasoning
    // state are kept for that session.
    auto created = co_await create_session_and_apply_model(agent, context, kDmTarget, limits);
    SESSION_CO_ASSERT(!created.has_value());
    EXPECT_EQ(created.error().to_string(),
              "Protocol error: orv_invalid_response: invalid grant expiry");
    EXPECT_TRUE(agent.sessions.grant_expiry.empty());
    EXPECT_TRUE(agent.sessions.reasoning.empty());
  });
  EXPECT_EQ(sdk.params_of("session/new").size(), 1u);
}

TEST_F(SessionCreation, TheRealClaudeCodeAdapterTakesOurFullParametersOffline) {
  // The test fails rather than skips when the peer packages are missing.
  ASSERT_TRUE(tavrel::test::peers_installed());
  tavrel::test::BrokerDir home;
  tavrel::test::BrokerDir work;
  tavrel::test::EnvGuard env;
  // HOME points at an empty directory, so the adapter finds no user configuration.
  env.set("HOME", home.path().string());
  // No credentials; and no IS_SANDBOX, with which the adapter asks its CLI to skip permission
  // checks, which the CLI refuses to do for root (as the tests may run).
  for (const char* name :
       {"ANTHROPIC_API_KEY", "CLAUDE_CODE_OAUTH_TOKEN", "CLAUDE_CONFIG_DIR", "XDG_CONFIG_HOME",
        "CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "DISABLE_TELEMETRY", "IS_SANDBOX"}) {
    env.unset(name);
  }
  // Passed to the spawned adapter as extra environment entries.
  const std::vector<config::EnvEntry> offline = {{"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"},
                                                 {"DISABLE_TELEMETRY", "1"}};
  const std::string program =
      (tavrel::test::peers_dir() / "node_modules" / ".bin" / "claude-code-acp").string();
  PromptContext context = make_context();
  context.working_dir = work.path().string();
  context.base_prompt = "Base rules.";
  context.system_prompt = "You are Tavrel.";
  context.session_title = "Tavrel";
  acp::McpServer server = keyed_server();
  // A command that exists and exits at once stands in for the key-carrying server's program.
  server.command = "/bin/true";
  context.mcp_servers.push_back(std::move(server));
  run([&]() -> runtime::awaitable<void> {
    const std::vector<std::string> no_args;
    auto client = co_await acp::AcpClient::spawn_with_process_group(
        program, no_args, offline, false, true, false, sdk_agent_limits());
    if (!client) ADD_FAILURE() << client.error().to_string();
    SESSION_CO_ASSERT(client.has_value());
    auto init = co_await client->initialize();
    SESSION_CO_ASSERT(init.has_value());
    // The installed package still reports its older name; the record takes the adapter's current
    // name so that the appended system prompt is sent as well.
    OwnedAgent agent(std::move(*client), 0, std::string(kClaudeAdapterName), 1, std::nullopt);
    SessionTarget target{
        .route = kChannel,
        .channel_name = "general",
        .channel_type = "stream",
        .conversation = keelbrook::conversation::ConversationMeta{.key = "conv-1"}};
    auto created = co_await create_session_and_apply_model(agent, context, target, limits);
    if (!created) ADD_FAILURE() << created.error().to_string();
    SESSION_CO_ASSERT(created.has_value());
    SESSION_CO_ASSERT(agent.capabilities.has_value());
    SESSION_CO_ASSERT(agent.capabilities->model_state.has_value());
    // The real adapter reports at least one available model.
    EXPECT_FALSE(agent.capabilities->model_state->at("availableModels").empty());
    // Reasoning state is kept under the session id the adapter returned.
    EXPECT_TRUE(agent.sessions.reasoning.contains(*created));
    co_await agent.client.shutdown();
  }());
}

}  // namespace
}  // namespace tavrel::pool
