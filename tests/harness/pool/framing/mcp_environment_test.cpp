/*
 * Tests how mcp_servers_with_git_origin adds git-origin and grant variables to the env of each MCP
 * server entry. The first test compares the resulting env lists directly, case by case. The second
 * runs end to end: it spawns the Node SDK test agent, which records each request, and reads back
 * the session/new params the agent received. Both tests share helpers that build a three-server
 * base list and flatten a server's env into plain name/value pairs with the secrets exposed. The
 * second test also applies contain_dev_tools after the git-origin step. It then checks that no log
 * record or observer snapshot contains either grant token or the agent's key.
 */
#include "pool/framing/mcp_environment.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "acp/client.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "observer.hpp"
#include "pool/framing/contained.hpp"
#include "runtime/kit_fixture.hpp"
#include "runtime/runtime.hpp"
#include "support/paths.hpp"
#include "support/peers_installed.hpp"
#include "support/temp_dir.hpp"

namespace tavrel::pool {
namespace {

using Env = std::vector<std::pair<std::string, std::string>>;

// kChannel and kChannelText must hold the same UUID, because the expectations compare the text
// form against what the code derives from the parsed value.
const base::Uuid kChannel = *base::Uuid::parse("0f8e1c2a-3b4d-4e5f-8a9b-0c1d2e3f4a5b");
const std::string kChannelText = "0f8e1c2a-3b4d-4e5f-8a9b-0c1d2e3f4a5b";
const base::Uuid kGrantId = *base::Uuid::parse("11111111-2222-4333-8444-555555555555");
// The agent's key is searched for verbatim in the captured logs in the second test, so it must not
// be shortened or altered here.
const std::string kAgentSecret(64, '7');

// The dereference assumes make succeeds. The socket path and kGrantId reappear unchanged as the
// broker-endpoint and grant-id values in the expected envs.
KeelbrookProcessGrant test_grant() {
  std::vector<std::uint8_t> secret(32, 0x5a);
  return *KeelbrookProcessGrant::make("/run/keelbrook.sock", kGrantId, base::SecretBytes(secret));
}

// Every server gets the command "mcp". Env values are wrapped as SecretString so the code under
// test handles them as secrets, just as it would in real use.
acp::McpServer server(std::string name, Env env = {}) {
  acp::McpServer s;
  s.name = std::move(name);
  s.command = "mcp";
  for (auto& [k, v] : env) s.env.push_back({k, base::SecretString(v)});
  return s;
}

// Exposes each secret so env lists can be compared with ==. Entry order is kept, so the
// comparisons also check the order in which variables are added.
Env env_of(const acp::McpServer& s) {
  Env out;
  for (const auto& e : s.env) out.emplace_back(e.name, std::string(e.value.expose()));
  return out;
}

// The base list: the project-context server, a server with the agent's key, a plain one.
std::vector<acp::McpServer> base_servers() {
  // The expectations index by position. Entry 0 is the one that receives the channel-scoped token,
  // entry 1 keeps its key ahead of any added variables, and entry 2 stands for a server with
  // unrelated env.
  std::vector<acp::McpServer> servers;
  servers.push_back(server("tavrel_keelbrook"));
  servers.push_back(server("tavrel", {{"TAVREL_PRIVATE_KEY", kAgentSecret}}));
  servers.push_back(server("files", {{"ROOT", "/srv"}}));
  return servers;
}

TEST(McpEnvironment, GitOriginThenTheGrantInTheirOrder) {
  const KeelbrookProcessGrant grant = test_grant();
  // The scoped token is bound to the channel and its type. The unscoped one, made with neither, is
  // what servers other than the first receive.
  const std::string scoped(grant.scoped_token(kChannelText, "stream").expose());
  const std::string unscoped(grant.scoped_token(std::nullopt, std::nullopt).expose());
  // A heartbeat has no channel or type, so its token for the first server is expected to equal the
  // unscoped one.
  const std::string heartbeat_scoped = unscoped;
  // If the two tokens were equal, the table could not tell which server received which token.
  ASSERT_NE(scoped, unscoped);
  const Env grant_env = {{"TAVREL_KEELBROOK_BROKER_ENDPOINT", "/run/keelbrook.sock"},
                         {"TAVREL_KEELBROOK_GRANT_ID", "11111111-2222-4333-8444-555555555555"}};
  // Appends b to a copy of a. Expected lists are built this way: a server's existing env first,
  // then origin, then grant variables, then the token and channel variables.
  auto with = [](Env a, const Env& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const Env origin = {{"TAVREL_GIT_ORIGIN_CHANNEL_ID", kChannelText}};
  const Env key = {{"TAVREL_PRIVATE_KEY", kAgentSecret}};

  // Each case gives whether a grant is passed, the channel, its type and title, and the expected
  // env of each base server in order.
  struct Case {
    const char* name;
    bool grant;
    std::optional<base::Uuid> channel;
    std::optional<std::string> type, title;
    std::vector<Env> expected;
  };
  // With a grant on a stream channel, every server gets the origin channel id. Only the first two
  // also get the grant variables, and only the first gets the scoped token plus channel id and
  // type. A direct message with no grant gets the trimmed title as the agent name; a blank title
  // adds nothing. A heartbeat gets grant variables but no origin or channel variables.
  const std::vector<Case> cases = {
      {"stream channel with a grant",
       true,
       kChannel,
       "stream",
       "Title",
       {with(with(origin, grant_env), {{"TAVREL_KEELBROOK_GRANT_TOKEN", scoped},
                                       {"TAVREL_KEELBROOK_CHANNEL_ID", kChannelText},
                                       {"TAVREL_KEELBROOK_CHANNEL_TYPE", "stream"}}),
        with(with(with(key, origin), grant_env), {{"TAVREL_KEELBROOK_GRANT_TOKEN", unscoped}}),
        with({{"ROOT", "/srv"}}, origin)}},
      {"direct message: the title, trimmed",
       false,
       kChannel,
       "dm",
       "  Ada's agent \n",
       {{{"TAVREL_GIT_ORIGIN_AGENT_NAME", "Ada's agent"}},
        with(key, {{"TAVREL_GIT_ORIGIN_AGENT_NAME", "Ada's agent"}}),
        {{"ROOT", "/srv"}, {"TAVREL_GIT_ORIGIN_AGENT_NAME", "Ada's agent"}}}},
      {"direct message without a title", false, kChannel, "dm", "  ", {{}, key, {{"ROOT", "/srv"}}}},
      {"heartbeat with a grant: no origin, no channel variables",
       true,
       std::nullopt,
       std::nullopt,
       "Title",
       {with(grant_env, {{"TAVREL_KEELBROOK_GRANT_TOKEN", heartbeat_scoped}}),
        with(with(key, grant_env), {{"TAVREL_KEELBROOK_GRANT_TOKEN", unscoped}}),
        {{"ROOT", "/srv"}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh base list per case lets the check below confirm that the input list was not changed.
    const auto base = base_servers();
    // A null grant pointer stands for a case without a grant.
    auto servers = mcp_servers_with_git_origin(base, c.grant ? &grant : nullptr, c.channel, c.type,
                                               c.title);
    // The count and the names of the servers must come through unchanged; only their env differs.
    ASSERT_EQ(servers.size(), c.expected.size());
    for (std::size_t i = 0; i < servers.size(); ++i) {
      EXPECT_EQ(servers[i].name, base[i].name);
      EXPECT_EQ(env_of(servers[i]), c.expected[i]) << servers[i].name;
    }
    // base[0] starts with an empty env. It staying empty shows the function builds new entries
    // rather than editing its input.
    EXPECT_EQ(env_of(base[0]), Env{}) << "the base list is left as it was";
  }
  // An empty server list stays empty even when a grant and a channel are given.
  EXPECT_TRUE(mcp_servers_with_git_origin({}, &grant, kChannel, "stream", "T").empty());
}

// What the agent receives, read back from the SDK test agent, which records each request.
TEST(McpEnvironment, TheSdkAgentReceivesTheEnvironmentInOrderAndNoLogOrRecordHoldsASecret) {
  // Fails rather than skips when the Node peers are absent.
  ASSERT_TRUE(test::peers_installed());
  test::TempDir dir{"tavrel-mcp-env"};
  // The agent appends each request it receives to this file as one JSON object per line. The
  // reading loop below depends on that format.
  const std::string record = (dir / "requests.ndjson").string();
  const KeelbrookProcessGrant grant = test_grant();
  const std::string scoped(grant.scoped_token(kChannelText, "stream").expose());
  const std::string unscoped(grant.scoped_token(std::nullopt, std::nullopt).expose());

  auto servers = mcp_servers_with_git_origin(base_servers(), &grant, kChannel, "stream", "T");
  auto workdir = contained_channel_dir(dir / "contained", kChannel);
  ASSERT_TRUE(workdir.has_value()) << workdir.error();
  // Per the checks at the end of this test, this appends TAVREL_DEV_MCP_CONTAINED as the last
  // entry of the third server but not of the first.
  contain_dev_tools(servers, *workdir);
  std::vector<Env> sent;
  // Snapshot taken before the servers are moved into session_new_in_conversation below.
  for (const auto& s : servers) sent.push_back(env_of(s));

  // Captures records at every level from trace up, so the secret search covers all logging during
  // the session.
  log::CaptureSink logs{"trace"};
  auto bus = observer::ObserverHandle::in_process();
  runtime::Runtime rt{runtime::test::small_runtime()};
  // Failures inside the coroutine use ADD_FAILURE and co_return, because ASSERT macros expand to a
  // plain return, which a coroutine cannot use.
  rt.block_on([&]() -> runtime::awaitable<void> {
    std::vector<std::string> args = {(test::peers_dir() / "acp_agent.mjs").string(),
                                     "--record-requests", record};
    auto started = co_await acp::AcpClient::spawn_with_process_group(
        "node", std::move(args), std::vector<config::EnvEntry>{}, false, true, false);
    if (!started) ADD_FAILURE() << started.error().to_string();
    if (!started) co_return;
    acp::AcpClient& client = *started;
    client.observer = bus;
    auto init = co_await client.initialize();
    if (!init) ADD_FAILURE() << init.error().to_string();
    auto session = co_await client.session_new_in_conversation(
        workdir->string(), std::move(servers), {}, std::nullopt, std::nullopt, std::nullopt);
    if (!session) ADD_FAILURE() << session.error().to_string();
    // The client is shut down even when initialize or session creation failed, before the record
    // file is read below.
    co_await client.shutdown();
  }());

  std::optional<nlohmann::json> received;
  std::ifstream in(record);
  // Only the params of the last session/new request are kept.
  for (std::string line; std::getline(in, line);) {
    auto request = base::parse_json_strict(line);
    // Strict parsing, so a malformed record line fails the test.
    ASSERT_TRUE(request.has_value());
    if ((*request)["method"] == "session/new") received = (*request)["params"];
  }
  ASSERT_TRUE(received);
  EXPECT_EQ((*received)["cwd"], workdir->string());
  const auto& got = (*received)["mcpServers"];
  ASSERT_EQ(got.size(), sent.size());
  for (std::size_t i = 0; i < sent.size(); ++i) {
    Env env;
    // The agent sees each env entry as a name/value object. Matching sent exactly shows that the
    // real values and their order survive the trip.
    for (const auto& e : got[i]["env"]) env.emplace_back(e["name"], e["value"]);
    EXPECT_EQ(env, sent[i]) << got[i]["name"];
  }
  // The contained directory goes to every server but the project-context one, last.
  EXPECT_EQ(sent[0].back().first, "TAVREL_KEELBROOK_CHANNEL_TYPE");
  EXPECT_EQ(sent[2].back(), (std::pair<std::string, std::string>{"TAVREL_DEV_MCP_CONTAINED",
                                                                  workdir->string()}));

  // Neither the grant tokens nor the agent's key show in a log line or an observer record.
  std::string seen;
  // Message text and every field value go into one string for the search.
  for (const auto& r : logs.records()) {
    seen += r.message;
    for (const auto& f : r.fields) seen += " " + f.value;
  }
  for (const auto& e : bus.snapshot()) seen += observer::to_json_text(e);
  // Guards against a vacuous pass: an empty string would contain no secret either.
  EXPECT_FALSE(seen.empty());
  for (const std::string& secret : {scoped, unscoped, kAgentSecret}) {
    EXPECT_EQ(seen.find(secret), std::string::npos) << secret;
  }
}

}  // namespace
}  // namespace tavrel::pool
