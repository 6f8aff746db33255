/*
 * Runs AcpClient against the scripted test agent: how the agent's environment is built from
 * inherited and configured entries (with harness secrets dropped), refusals before any process
 * starts, ending or abandoning the agent's whole process group, write timeouts and whole-line
 * writes mirrored to an observer, answers to permission requests, and keeping the secrets of a
 * session request out of observer records and log lines. Each test runs one coroutine on the
 * fixture's runtime through block_on. It starts the agent with start(), which records a failure
 * and ends the coroutine if the spawn fails, and it mostly reads the agent's first line, the
 * agent's description of its own arguments and environment, before anything else. The fixture's
 * env sets and unsets variables of this process, which the spawned agent inherits.
 */
#include "acp/client.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <string>

#include "acp/environment.hpp"
#include "acp/wire.hpp"
#include "acp_test_support.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/time_text.hpp"
#include "harness/config/env_guard.hpp"
#include "mcp_servers.hpp"
#include "runtime/runtime.hpp"
#include "runtime/time.hpp"
#include "support/processes.hpp"

namespace tavrel::acp {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

using namespace test_support;

// A path where no program exists, used where the spawn must fail or must be refused before any
// process is started.
const std::string kMissingProgram = "/nonexistent/agent";
// Named lists: g++ 12 cannot take a braced list of texts inside a co_await expression.
const std::vector<std::string> kNoArgs;
const std::vector<std::string> kGrandchild = {"--grandchild"};
const std::vector<std::string> kNoRead = {"--no-read"};
const std::vector<config::EnvEntry> kNoEnv;

class AcpClientTest : public ::testing::Test {
 protected:
  runtime::Runtime rt{small_runtime()};
  test::EnvGuard env;
};

// Reads one line and parses it strictly; a closed stream ends the coroutine through CO_ASSERT, and
// a line that is not JSON throws from value().
runtime::awaitable<json> read_json(AcpClient& client) {
  auto line = co_await client.read_line();
  CO_ASSERT(line.has_value());
  co_return base::parse_json_strict(*line).value();
}

// Works like ScriptedAgent::start, but passes the environment entries and both flags through so
// that each test can choose them.
runtime::awaitable<AcpClient> start(std::string command, std::vector<std::string> args,
                                    std::vector<config::EnvEntry> env = kNoEnv,
                                    bool codex_network = false, bool clean_env = false) {
  auto client = co_await AcpClient::spawn_with_process_group(
      std::move(command), std::move(args), std::move(env), codex_network, true, clean_env,
      short_limits());
  if (!client) ADD_FAILURE() << client.error().to_string();
  CO_ASSERT(client.has_value());
  co_return std::move(*client);
}

// The agent's own description of itself (its first line): its arguments and environment.
struct Described {
  std::vector<std::string> argv;
  std::map<std::string, std::string> env;
};

// Starts the agent, reads its self-description, shuts it down, and returns argv and env; at()
// throws if either key is missing.
runtime::awaitable<Described> describe(std::string command, std::vector<std::string> args,
                                       std::vector<config::EnvEntry> env, bool codex_network,
                                       bool clean_env) {
  auto client = co_await start(std::move(command), std::move(args), std::move(env),
                               codex_network, clean_env);
  auto self = co_await read_json(client);
  co_await client.shutdown();
  co_return Described{self.at("argv").get<std::vector<std::string>>(),
                      self.at("env").get<std::map<std::string, std::string>>()};
}

// A link named `name` to the scripted agent, so that it has that command identity.
class AgentLink {
 public:
  // The directory is per test process (named by its pid). Any stale link of the same name is
  // removed first, because create_symlink fails on an existing path; the destructor removes only
  // the link.
  explicit AgentLink(const std::string& name) {
    dir_ = fs::temp_directory_path() / ("tavrel-acp-test-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    path_ = dir_ / name;
    fs::remove(path_);
    fs::create_symlink(kAgent, path_);
  }
  ~AgentLink() { fs::remove(path_); }
  std::string path() const { return path_.string(); }

 private:
  fs::path dir_, path_;
};

// The configured entries include a secret name, and the inherited set holds three secret TAVREL_
// names plus a lower-case copy of one. Worked case: FOO is inherited as 1 and configured as 2, so
// the agent sees 1; BAR exists only in the configuration, so it comes through as 3.
TEST_F(AcpClientTest, InheritedEnvironmentLosesHarnessSecretsAndKeepsItsOwnValues) {
  env.set("FOO", "1");
  env.set("TAVREL_ROUTER_MODEL", "router-model");
  env.set("TAVREL_LINK_AGENT_TOKEN", "link-token");
  env.set("TAVREL_KEELBROOK_GRANT_TOKEN", "broker-grant");
  env.set("tavrel_router_model", "lower-case");
  const std::vector<config::EnvEntry> configured = {
      {"FOO", "2"}, {"BAR", "3"}, {"TAVREL_KEELBROOK_GRANT_TOKEN", "configured"}};
  log::CaptureSink logs;
  rt.block_on([&]() -> runtime::awaitable<void> {
    const std::vector<std::string> args = {"acp", "--flag"};
    auto agent = co_await describe(kAgent, args, configured, false, false);
    EXPECT_EQ(agent.argv, (std::vector<std::string>{"acp", "--flag"}));
    EXPECT_EQ(agent.env["FOO"], "1");  // configured entries never override inherited ones
    EXPECT_EQ(agent.env["BAR"], "3");
    // Name matching is case-sensitive: the lower-case copy of a secret name is an ordinary
    // variable and is passed on.
    EXPECT_EQ(agent.env["tavrel_router_model"], "lower-case");
    for (const char* gone : {"TAVREL_ROUTER_MODEL", "TAVREL_LINK_AGENT_TOKEN",
                             "TAVREL_KEELBROOK_GRANT_TOKEN"}) {
      EXPECT_EQ(agent.env.count(gone), 0u) << gone;
    }

    // The platform's own agent keeps the broker keys it needs, and only those.
    AgentLink own("tavrel-agent");
    // The link gives the same binary a different command identity; that identity alone changes
    // which broker key the agent may keep.
    auto platform = co_await describe(own.path(), kNoArgs, configured, false, false);
    EXPECT_EQ(platform.env["TAVREL_KEELBROOK_GRANT_TOKEN"], "broker-grant");
    EXPECT_EQ(platform.env.count("TAVREL_ROUTER_MODEL"), 0u);
    EXPECT_EQ(platform.env.count("TAVREL_LINK_AGENT_TOKEN"), 0u);
  }());
  // The count of two covers both starts together.
  EXPECT_EQ(logs.find(log::Level::kWarn, kLogTarget,
                      "ignoring secret environment variable for ACP runtime")
                .size(),
            2u);
}

// In a clean environment every key, inherited or configured, must pass
// auth_adapter_environment_key_is_allowed. The inherited HOME still wins over the configured one;
// TZ is unset in this process, so the configured UTC fills it; "home" and MY_TOKEN are dropped.
TEST_F(AcpClientTest, CleanEnvironmentKeepsOnlyTheAllowedKeys) {
  env.set("HOME", "/home/agent");
  env.set("SECRET_THING", "s");
  env.set("TAVREL_PRIVATE_KEY", "k");
  env.unset("TZ");
  const std::vector<config::EnvEntry> configured = {
      {"TZ", "UTC"}, {"MY_TOKEN", "t"}, {"HOME", "/elsewhere"}, {"home", "/x"}};
  rt.block_on([&]() -> runtime::awaitable<void> {
    auto agent = co_await describe(kAgent, kNoArgs, configured, false, true);
    for (const auto& [name, value] : agent.env) {
      EXPECT_TRUE(auth_adapter_environment_key_is_allowed(name)) << name;
    }
    EXPECT_EQ(agent.env["HOME"], "/home/agent");
    EXPECT_EQ(agent.env["TZ"], "UTC");
    EXPECT_EQ(agent.env.count("home"), 0u);
    EXPECT_EQ(agent.env.count("MY_TOKEN"), 0u);
    // PATH reaches the agent only when this process has one to inherit.
    EXPECT_EQ(agent.env.count("PATH"), ::getenv("PATH") ? 1u : 0u);
  }());
}

// With the network flag set, the configured document gains sandbox_workspace_write.network_access
// = true. The expected text has its keys in sorted order, the order nlohmann's object dump
// produces.
TEST_F(AcpClientTest, CodexDocumentReplacesTheConfiguredValue) {
  env.unset("CODEX_CONFIG");
  rt.block_on([&]() -> runtime::awaitable<void> {
    const std::vector<config::EnvEntry> codex = {{"CODEX_CONFIG", R"({"model":"a"})"}};
    auto agent = co_await describe(kAgent, kNoArgs, codex, true, false);
    EXPECT_EQ(agent.env["CODEX_CONFIG"],
              R"({"model":"a","sandbox_workspace_write":{"network_access":true}})");

    // A document that cannot be built stops the start before any process: the program below
    // does not exist, yet the error is the document's.
    const std::vector<config::EnvEntry> not_an_object = {{"CODEX_CONFIG", "[1]"}};
    // "[1]" parses as JSON but is not an object, so the spawn is refused with that protocol error
    // before the missing program is ever tried.
    auto refused = co_await AcpClient::spawn(kMissingProgram, kNoArgs, not_an_object, true,
                                             short_limits());
    CO_ASSERT(!refused.has_value());
    EXPECT_EQ(refused.error().to_string(),
              "Protocol error: CODEX_CONFIG persona value is valid JSON but not an object");
    // With no document to build, the same path reaches the spawn and fails with the operating
    // system's error for the missing file.
    auto missing = co_await AcpClient::spawn(kMissingProgram, kNoArgs, kNoEnv, false,
                                             short_limits());
    CO_ASSERT(!missing.has_value());
    EXPECT_EQ(missing.error().to_string(),
              "IO error: /nonexistent/agent: No such file or directory");
  }());
}

// The agent started with --grandchild reports a second process in its group as its second line. In
// the shutdown pass the client is shut down and its process_id cleared; in the discard pass the
// client is only destroyed at the end of the block. Both passes poll for up to 1000 × 2ms ≈ 2s
// until the group is empty.
TEST_F(AcpClientTest, ShutdownAndDiscardEndTheWholeProcessGroup) {
  rt.block_on([&]() -> runtime::awaitable<void> {
    for (bool discard : {false, true}) {
      pid_t leader = 0;
      pid_t grandchild = 0;
      {
        auto client = co_await start(kAgent, kGrandchild);
        leader = *client.process_id();
        (void)co_await read_json(client);
        grandchild = (co_await read_json(client)).at("grandchild").get<pid_t>();
        EXPECT_EQ(test::live_group_members(leader).size(), 2u);
        if (!discard) {
          co_await client.shutdown();
          EXPECT_FALSE(client.process_id().has_value());  // reaped
        }
      }
      for (int i = 0; i < 1000 && !test::live_group_members(leader).empty(); ++i) {
        co_await runtime::sleep(2ms);
      }
      EXPECT_TRUE(test::live_group_members(leader).empty()) << "discard=" << discard;
      auto state = test::process_state(grandchild);
      // The grandchild may linger only as a zombie ('Z' in the process state), not as a running
      // process.
      EXPECT_TRUE(!state || *state == 'Z');
    }
  }());
}

// An agent that cannot be reaped after SIGKILL (here one held by a tracer that never collects
// it) is abandoned after the wait, and the shutdown returns.
TEST_F(AcpClientTest, ShutdownAbandonsAnAgentThatDoesNotExitInTime) {
  // A second copy of the agent traces the first. Its second output line must report "traced"
  // before the shutdown, so SIGKILL cannot be reaped within the 300ms exit_wait of short_limits;
  // the shutdown therefore takes at least 300ms but stays under 3s.
  log::CaptureSink logs;
  rt.block_on([&]() -> runtime::awaitable<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    pid_t agent_pid = 0;
    {
      auto client = co_await start(kAgent, kNoRead);
      agent_pid = *client.process_id();
      (void)co_await read_json(client);

      runtime::Command trace(kAgent);
      trace.arg("--trace").arg(std::to_string(agent_pid)).kill_on_drop(true);
      auto tracer = runtime::spawn(ex, std::move(trace));
      CO_ASSERT(tracer.has_value());
      auto tracer_lines = runtime::spawn_line_reader(ex, *tracer->take_stdout(),
                                                     {.max_line_bytes = 1 << 20});
      (void)co_await tracer_lines.next();
      auto traced = co_await tracer_lines.next();
      CO_ASSERT(traced && traced->has_value());
      CO_ASSERT(base::parse_json_strict(**traced)->contains("traced"));

      const auto started = runtime::Clock::now();
      co_await client.shutdown();
      const auto took = runtime::Clock::now() - started;
      EXPECT_GE(took, 300ms);
      EXPECT_LT(took, 3s);
      EXPECT_TRUE(logs.contains(log::Level::kWarn, kLogTarget,
                                "child did not exit within 300ms after SIGKILL \u2014 abandoning"));
      // Once the tracer is gone the agent can be reaped; the discarded client leaves that to
      // the background reaper.
      EXPECT_TRUE(co_await tracer->kill_and_wait(5s));
    }
    // Polls for up to about 2s while the background reaper collects the agent after its tracer is
    // gone.
    for (int i = 0; i < 1000 && test::process_state(agent_pid); ++i) {
      co_await runtime::sleep(2ms);
    }
    EXPECT_FALSE(test::process_state(agent_pid).has_value());
  }());
  // Checks that kExitWaitAfterKill renders as "5s" in the abandon warning.
  EXPECT_EQ("child did not exit within " + base::duration_text(kExitWaitAfterKill) +
                " after SIGKILL \u2014 abandoning",
            "child did not exit within 5s after SIGKILL \u2014 abandoning");
}

// The agent is started with --no-read. A 1 MiB line cannot fit in the pipe, so the write blocks
// and fails after the 150ms write_timeout of short_limits.
TEST_F(AcpClientTest, WriteTimesOutWhenTheAgentStopsReading) {
  rt.block_on([&]() -> runtime::awaitable<void> {
    auto bus = observer::ObserverHandle::in_process();
    auto client = co_await start(kAgent, kNoRead);
    client.observer = bus;
    (void)co_await read_json(client);
    const json big = {{"blob", std::string(1024 * 1024, 'x')}};  // far more than a pipe holds
    auto written = co_await client.write_ndjson(big);
    CO_ASSERT(!written.has_value());
    EXPECT_EQ(written.error().to_string(),
              "Write timeout \u2014 agent stopped reading stdin (blocked for 150ms)");

    // After the shutdown the pipe has no reader, so a later write fails as a broken pipe and a
    // read reports the agent's exit. Neither failed write reached the observer.
    co_await client.shutdown();
    const json after = {{"after", "exit"}};
    auto broken = co_await client.write_ndjson(after);
    CO_ASSERT(!broken.has_value());
    EXPECT_EQ(broken.error().to_string(), "IO error: Broken pipe");
    EXPECT_TRUE(bus.snapshot().empty());  // failed writes are not mirrored
    auto end = co_await client.read_line();
    CO_ASSERT(!end.has_value());
    EXPECT_EQ(end.error().to_string(), "Agent process exited unexpectedly");
  }());
}

// The agent echoes what it reads. The echo shows the line was written whole, with keys in sorted
// order and the non-ASCII letter passed through unescaped; the one observer event takes
// agent_index and session_id from the client's fields.
TEST_F(AcpClientTest, LinesAreWrittenWholeAndMirroredToTheObserver) {
  rt.block_on([&]() -> runtime::awaitable<void> {
    auto bus = observer::ObserverHandle::in_process();
    auto client = co_await start(kAgent, kNoArgs);
    client.observer = bus;
    client.agent_index = 2;
    client.observer_context.session_id = "s-1";
    (void)co_await read_json(client);
    const json message = {{"jsonrpc", "2.0"}, {"method", "x"}, {"params", {{"b", 1}, {"a", "é"}}}};
    CO_ASSERT(co_await client.write_ndjson(message));
    auto echoed = co_await client.read_line();
    EXPECT_EQ(echoed.value(), R"({"jsonrpc":"2.0","method":"x","params":{"a":"é","b":1}})");
    auto events = bus.snapshot();
    CO_ASSERT(events.size() == 1u);
    EXPECT_EQ(events[0].kind, "acp_write");
    EXPECT_EQ(events[0].agent_index, 2u);
    EXPECT_EQ(events[0].session_id, "s-1");
    EXPECT_EQ(events[0].payload, message);

    // Text that is not valid UTF-8 cannot be serialised, so the write fails with AcpError::Json.
    const json invalid = {{"text", std::string("\xc3\x28")}};
    auto refused = co_await client.write_ndjson(invalid);
    CO_ASSERT(!refused.has_value());
    EXPECT_TRUE(refused.error().is<AcpError::Json>());
    co_await client.shutdown();
  }());
}

// Builds a permission request for an execute tool call with the given id and options; the failure
// cases below pass nulls or omit parts.
json permission_request(json id, json options) {
  json params = {{"options", std::move(options)},
                 {"toolCall", {{"kind", "execute"}, {"rawInput", {{"command", "tavrel list"}}}}}};
  return {{"id", std::move(id)},
          {"jsonrpc", "2.0"},
          {"method", "session/request_permission"},
          {"params", std::move(params)}};
}

TEST_F(AcpClientTest, PermissionRequestsAreAnsweredOnTheWire) {
  rt.block_on([&]() -> runtime::awaitable<void> {
    auto client = co_await start(kAgent, kNoArgs);
    (void)co_await read_json(client);
    // With allow_once and reject_once both offered, the answer written for p-1 selects the
    // allow_once option "yes".
    const json options = json::array({{{"kind", "allow_once"}, {"optionId", "yes"}},
                                       {{"kind", "reject_once"}, {"optionId", "no"}}});
    CO_ASSERT(co_await client.handle_permission_request(permission_request("p-1", options)));
    EXPECT_EQ((co_await client.read_line()).value(),
              R"({"id":"p-1","jsonrpc":"2.0","result":{"outcome":{"optionId":"yes","outcome":"selected"}}})");
    EXPECT_TRUE(client.permission_answered);
    EXPECT_FALSE(client.pending_permission_id.has_value());

    struct Case {
      json request;
      const char* error;
    };
    // Each request fails on a different missing part: the id, an options array, and a reject_once
    // option's optionId.
    const Case failures[] = {
        {json{{"method", "session/request_permission"}, {"params", {{"options", options}}}},
         "Protocol error: permission request missing id"},
        {json{{"id", 7}, {"params", {{"options", "none"}}}},
         "Protocol error: permission request missing options"},
        {permission_request(nullptr, json::array({{{"kind", "reject_once"}}})),
         "Protocol error: reject_once option missing optionId"},
    };
    for (const auto& c : failures) {
      auto failed = co_await client.handle_permission_request(c.request);
      CO_ASSERT(!failed.has_value());
      EXPECT_EQ(failed.error().to_string(), c.error);
    }
    // The id of the last failed request stays recorded, unanswered; nothing was written.
    EXPECT_EQ(client.pending_permission_id, json(nullptr));
    EXPECT_FALSE(client.permission_answered);
    // The agent echoes lines in order, so reading the marker as the next line proves that none of
    // the failed requests wrote an answer.
    CO_ASSERT(co_await client.write_ndjson(json("marker")));
    EXPECT_EQ((co_await client.read_line()).value(), "\"marker\"");
    co_await client.shutdown();
  }());
}

// The whole road of a "session/new" line with every MCP server the harness hands out: the agent
// gets the real values, while no observer record and no log line holds any of them.
TEST_F(AcpClientTest, NoSecretOfTheSessionRequestLeavesTheClient) {
  // An auth tag built from a fixed hex field and a 128-character filler, so that a leak of any
  // part of it into captured text can be found.
  const std::string auth_tag =
      R"(["auth","79be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798","kind=9",")" +
      std::string(128, 'c') + R"("])";
  env.set("TAVREL_AUTH_TAG", auth_tag);
  env.set("TAVREL_ACP_DISPLAY_NAME", "Helper");
  config::Config config(
      nostr::Keys::parse("0000000000000000000000000000000000000000000000000000000000000003")
          .value());
  config.relay_url = "wss://relay.example";
  config.mcp_command = "/usr/local/bin/tavrel";
  config.keelbrook_mcp_command = "keelbrook-mcp";
  const std::string nsec(config.keys.secret_key().to_bech32().expose());
  const std::string secret_hex(config.keys.secret_key().to_hex().expose());
  const std::string link_token = "link-token-0123456789abcdef";
  const std::string grant_token = "grant-token-fedcba9876543210";

  // The request carries the harness's MCP servers, one extra server with a link token, and a grant
  // in _meta. The five texts in `secrets` must reach the agent but must not appear in any observer
  // record, any log line, or the request after zeroization.
  auto servers = build_mcp_servers(config);
  servers.push_back(acp::McpServer{"tavrel-computer", "tavrel", {"computer", "mcp"}, {}});
  servers.back().env.push_back(EnvVar{"TAVREL_LINK_AGENT_TOKEN", base::SecretString(link_token)});
  json server_list = json::array();
  for (const auto& s : servers) server_list.push_back(s.to_json());
  json grant = {{"grantToken", grant_token}, {"grantId", "g-1"}, {"scope", "read"}};
  json request = {{"id", 1},
                  {"jsonrpc", "2.0"},
                  {"method", "session/new"},
                  {"params",
                   {{"cwd", "/work"},
                    {"mcpServers", std::move(server_list)},
                    {"_meta", {{"tavrel", {{"orv", std::move(grant)}}}}}}}};
  const std::vector<std::string> secrets = {nsec, secret_hex, auth_tag, link_token, grant_token};

  log::CaptureSink logs;
  auto bus = observer::ObserverHandle::in_process();
  rt.block_on([&]() -> runtime::awaitable<void> {
    auto client = co_await start(kAgent, kNoArgs);
    client.observer = bus;
    (void)co_await read_json(client);
    // Logs the request through the wire log text first, then writes it, which mirrors it to the
    // observer. zeroize_wire_secrets then rewrites the request in place, so the later checks see
    // the zeroized copy.
    LOG_DEBUG("acp::wire", outgoing_wire_log_text(request));
    CO_ASSERT(co_await client.write_ndjson(request));
    zeroize_wire_secrets(request);
    const std::string received = (co_await client.read_line()).value();
    for (const auto& secret : {nsec, link_token, grant_token}) {
      EXPECT_NE(received.find(secret), std::string::npos);  // the agent got the real values
    }
    co_await client.shutdown();
  }());

  const auto events = bus.snapshot();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, "acp_write");
  const auto records = logs.records();
  const bool logged_the_line = std::any_of(records.begin(), records.end(), [](const auto& r) {
    // The wire log line for an outgoing request starts with the arrow and an opening brace;
    // finding one proves the request was logged, so the secret check below covers that line.
    return r.target == "acp::wire" && r.message.starts_with("\u2192 {");
  });
  ASSERT_TRUE(logged_the_line);
  std::vector<std::string> captured;
  for (const auto& e : events) captured.push_back(observer::to_json_text(e));
  for (const auto& r : records) captured.push_back(log::render(r));
  captured.push_back(base::dump_compact(request));
  for (const auto& text : captured) {
    for (const auto& secret : secrets) {
      EXPECT_EQ(text.find(secret), std::string::npos) << "secret in: " << text.substr(0, 200);
    }
  }
  // Zeroization keeps ordinary values, such as the relay URL at env[0], and writes [ZEROIZED] over
  // secret ones. The observer payload carries [REDACTED] in the same places, and in the env entry
  // of another server.
  const auto& env_list = request["params"]["mcpServers"][0]["env"];
  EXPECT_EQ(env_list[0]["value"], "wss://relay.example");
  EXPECT_EQ(env_list[1]["value"], "[ZEROIZED]");
  EXPECT_EQ(request["params"]["_meta"]["tavrel"]["orv"]["grantToken"], "[ZEROIZED]");
  const auto& payload = events[0].payload["params"];
  EXPECT_EQ(payload["mcpServers"][0]["env"][1]["value"], "[REDACTED]");
  EXPECT_EQ(payload["mcpServers"][2]["env"][0]["value"], "[REDACTED]");
  EXPECT_EQ(payload["_meta"]["tavrel"]["orv"]["grantToken"], "[REDACTED]");
}

}  // namespace
}  // namespace tavrel::acp
