// Managed Orv grants against a scripted Keelbrook broker on a temporary Unix socket: the two
// requests, every precondition and failure text, the grant checks, the expiry and the reuse
// boundary on an injected clock.
#include "pool/session/orv_grant.hpp"

#include <gtest/gtest.h>

#include <array>

#include "keelbrook_protocol/fake_broker.hpp"

namespace tavrel::pool {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using tavrel::test::BrokerScript;
using tavrel::test::echo_answer;

// The process grant's id, handed to KeelbrookProcessGrant::make and expected back as grant_id in
// the open_session auth.
const base::Uuid kOrvGrantId = *base::Uuid::parse("0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0");
// The route channel; the scoped token is derived from it and the channel type "dm".
const base::Uuid kChannel = *base::Uuid::parse("5f0c8a5e-0f5a-4d53-9a55-2f2b7d1e3c4a");
// The broker session that open_session returns. The grant request authenticates with it, and a
// grant naming it as sessionId is rejected as mismatched.
const base::Uuid kBrokerSession = *base::Uuid::parse("11111111-2222-4333-8444-555555555555");
// Spliced raw into the open answer as its "scope" member.
const std::string kScope =
    R"({"workspace_id":"w1","workspace_name":"Acme","project_id":"pr1","project_name":"Rocket",)"
    R"("access":"read_write","source":"channel","source_id":null,"collaboration_session":"cs",)"
    R"("knowledge_revision":"k1","pack_revision":"p1","focus_digest":"d"})";

// Builds the members of a successful open_session answer. Each flag drops one field, so the
// failure cases can omit the session id, the token or the scope.
std::string opened_members(bool id = true, bool token = true, bool scope = true) {
  std::string members = R"("ok":true,"code":"","message":"")";
  if (id) members += R"(,"session_id":")" + kBrokerSession.to_string() + "\"";
  if (token) members += R"(,"next_token":"session-token")";
  if (scope) members += R"(,"scope":)" + kScope;
  return members;
}

// A refusal with ok false. An empty code is expected to surface as a protocol error carrying the
// message, not as a BrokerError.
BrokerScript refused(std::string code, std::string message) {
  return echo_answer(R"("ok":false,"code":")" + code + R"(","message":")" + message + "\"");
}

// A grant for the Orv session id the request asked for, changed by `edit`.
BrokerScript grant_answer(std::function<void(json&)> edit = {}) {
  return [edit](const std::string& line) {
    const json request = json::parse(line);
    json grant = {{"grantToken", "orv-bearer-secret"},
                  {"grantId", "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0"},
                  {"expiresAt", "2026-12-14T10:00:00+01:00"},
                  {"audience", "orv-tavrel-v1"},
                  {"routeHash", "rh"},
                  {"sessionId", request["params"]["sessionId"]},
                  {"scope",
                   {{"tenantId", "t"},
                    {"accountId", "a"},
                    {"workspaceId", "w"},
                    {"projectId", nullptr},
                    {"communityId", "c"},
                    {"channelId", "ch"},
                    {"agentInstanceId", "ai"}}},
                  {"actor", {{"userId", "u"}}}};
    if (edit) edit(grant);
    return echo_answer(R"("ok":true,"code":"","message":"","data":)" + grant.dump())(line);
  };
}

class OrvGrants : public ::testing::Test {
 protected:
  // A 32-byte secret filled with 0x42 backs the process grant, bound to the broker socket; value()
  // throws if make fails.
  OrvGrants() {
    std::array<std::uint8_t, 32> secret{};
    secret.fill(0x42);
    base::SecretBytes bytes{std::span<const std::uint8_t>(secret)};
    process_grant = std::make_shared<const KeelbrookProcessGrant>(
        KeelbrookProcessGrant::make(dir.socket(), kOrvGrantId, std::move(bytes)).value());
  }

  // The default request passes every precondition: the platform agent name, a route, the "dm"
  // type, a process grant and a 2s exchange limit.
  OrvGrantRequest request() const {
    return OrvGrantRequest{.agent_name = "tavrel-agent",
                           .route = kChannel,
                           .channel_type = "dm",
                           .process_grant = process_grant,
                           .exchange_limit = 2s};
  }

  // Runs the request against a broker answering the given connections in order.
  expected<keelbrook::OrvGrant, acp::AcpError> run(std::vector<BrokerScript> scripts,
                                                   OrvGrantRequest req) {
    // Each script answers one connection in turn, and every line the broker reads is appended to
    // `received`.
    auto server = tavrel::test::serve_sequence(ctx, dir.socket(), std::move(scripts), &received);
    // Runs ctx until the request completes, with the server serving alongside it.
    return tavrel::test::run_serving(ctx, server, request_orv_grant(std::move(req)));
  }
  expected<keelbrook::OrvGrant, acp::AcpError> run(std::vector<BrokerScript> scripts) {
    return run(std::move(scripts), request());
  }

  boost::asio::io_context ctx;
  tavrel::test::BrokerDir dir;
  std::shared_ptr<const KeelbrookProcessGrant> process_grant;
  std::vector<std::string> received;
};

TEST_F(OrvGrants, AGrantIsAskedUnderTheSessionTheScopedTokenOpensAndChecked) {
  auto grant = run({echo_answer(opened_members()), grant_answer()});
  ASSERT_TRUE(grant) << grant.error().to_string();
  // Two lines are expected, one per connection: open_session, then orv_grant.
  ASSERT_EQ(received.size(), 2u);

  const json open = json::parse(received[0]);
  EXPECT_EQ(open["version"], 1);
  EXPECT_EQ(open["action"], "open_session");
  // The scoped_grant auth carries the token derived for this channel and "dm", not the process
  // grant's secret.
  EXPECT_EQ(open["auth"],
            (json{{"kind", "scoped_grant"},
                  {"grant_id", kOrvGrantId.to_string()},
                  {"token",
                   std::string(process_grant->scoped_token(kChannel.to_string(), "dm").expose())},
                  {"channel_id", kChannel.to_string()},
                  {"channel_type", "dm"}}));
  EXPECT_TRUE(open["params"].is_null());
  // The process grant's secret itself never travels.
  EXPECT_EQ(received[0].find(std::string(64, '4')), std::string::npos);

  const json ask = json::parse(received[1]);
  EXPECT_EQ(ask["action"], "orv_grant");
  EXPECT_EQ(ask["auth"], (json{{"kind", "session"},
                               {"session_id", kBrokerSession.to_string()},
                               {"token", "session-token"}}));
  // Each of the two requests carries its own request id.
  EXPECT_NE(ask["request_id"], open["request_id"]);
  // The Orv session id is a UUID the client picks; the grant returned must carry that same id.
  const auto orv_session = base::Uuid::parse(ask["params"]["sessionId"].get<std::string>());
  ASSERT_TRUE(orv_session);
  EXPECT_EQ(ask["params"]["sessionId"], orv_session->to_string());
  EXPECT_EQ(grant->session_id, *orv_session);
  EXPECT_EQ(grant->grant_token.expose(), "orv-bearer-secret");

  // Every request draws a new Orv session id.
  received.clear();
  // A second run against fresh scripts must ask for a different Orv session id.
  ASSERT_TRUE(run({echo_answer(opened_members()), grant_answer()}));
  EXPECT_NE(json::parse(received[1])["params"]["sessionId"], ask["params"]["sessionId"]);
}

// Precondition failures return a protocol error before any connection is made, so the broker reads
// nothing.
TEST_F(OrvGrants, PreconditionsFailBeforeTheBrokerIsAsked) {
  struct Case {
    const char* name;
    std::function<void(OrvGrantRequest&)> edit;
    std::string_view text;
  };
  // The agent-name check comes first and is case-sensitive: "Tavrel-Agent" without a route fails
  // as not the platform agent, not as missing a route.
  const Case cases[] = {
      {"another agent", [](OrvGrantRequest& r) { r.agent_name = "goose"; },
       orv_text::kNotPlatformAgent},
      {"another agent even without a route",
       [](OrvGrantRequest& r) {
         r.agent_name = "Tavrel-Agent";
         r.route.reset();
       },
       orv_text::kNotPlatformAgent},
      {"heartbeat", [](OrvGrantRequest& r) { r.route.reset(); }, orv_text::kNoRoute},
      {"no process grant", [](OrvGrantRequest& r) { r.process_grant.reset(); },
       orv_text::kNoProcessGrant},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    received.clear();
    OrvGrantRequest req = request();
    c.edit(req);
    // A broker ready to answer open_session is served, yet `received` must stay empty.
    auto grant = run({echo_answer(opened_members())}, std::move(req));
    ASSERT_FALSE(grant);
    EXPECT_EQ(grant.error().to_string(), acp::AcpError::protocol(std::string(c.text)).to_string());
    EXPECT_TRUE(received.empty());
  }
}

// Each open or grant failure maps to its own error kind and text, compared through debug().
TEST_F(OrvGrants, EveryBrokerFailureEndsTheRequestWithItsOwnError) {
  using E = acp::AcpError;
  // Answers with an empty string, which the test labels a closed connection; it is expected to
  // yield the invalid-frame protocol error.
  const BrokerScript silent_close = [](const std::string&) { return std::string(); };
  struct Case {
    const char* name;
    std::vector<BrokerScript> scripts;
    E error;
  };
  // A refusal with a code becomes a BrokerError; the omissions and mismatches become protocol
  // errors. A grant missing "actor" or having no "data" is invalid, while another audience or
  // session is mismatched.
  const Case cases[] = {
      {"open: broker closes",
       {silent_close},
       E::protocol(std::string(keelbrook::kInvalidFrameText))},
      {"open: refused",
       {refused("denied", "not for this channel")},
       E(E::BrokerError{"denied", "not for this channel"})},
      {"open: refused without a code",
       {refused("", "broker is closing")},
       E::protocol("broker is closing")},
      {"open: no session id",
       {echo_answer(opened_members(false, true, true))},
       E::protocol("the broker omitted the scoped session id")},
      {"open: no token",
       {echo_answer(opened_members(true, false, true))},
       E::protocol("the broker omitted the scoped session token")},
      {"open: no scope",
       {echo_answer(opened_members(true, true, false))},
       E::protocol("the broker omitted the scoped project context")},
      {"grant: refused",
       {echo_answer(opened_members()), refused("quota", "no grants left")},
       E(E::BrokerError{"quota", "no grants left"})},
      {"grant: not a grant",
       {echo_answer(opened_members()), grant_answer([](json& g) { g.erase("actor"); })},
       E::protocol(std::string(orv_text::kInvalidGrant))},
      {"grant: no data",
       {echo_answer(opened_members()), echo_answer(R"("ok":true,"code":"","message":"")")},
       E::protocol(std::string(orv_text::kInvalidGrant))},
      {"grant: another audience",
       {echo_answer(opened_members()), grant_answer([](json& g) { g["audience"] = "orv-other"; })},
       E::protocol(std::string(orv_text::kMismatchedGrant))},
      {"grant: another session",
       {echo_answer(opened_members()),
        grant_answer([](json& g) { g["sessionId"] = kBrokerSession.to_string(); })},
       E::protocol(std::string(orv_text::kMismatchedGrant))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto grant = run(c.scripts);
    ASSERT_FALSE(grant);
    EXPECT_EQ(grant.error().debug(), c.error.debug());
  }
}

// A script returning nullopt never answers, so the 100ms exchange limit ends the request with the
// timed-out protocol error.
TEST_F(OrvGrants, ASilentBrokerTimesOutUnderTheExchangeLimit) {
  OrvGrantRequest req = request();
  req.exchange_limit = 100ms;
  const BrokerScript silent = [](const std::string&) { return std::nullopt; };
  auto grant = run({silent}, std::move(req));
  ASSERT_FALSE(grant);
  EXPECT_EQ(grant.error().debug(),
            acp::AcpError::protocol(std::string(keelbrook::kTimedOutText)).debug());
}

TEST(OrvGrantExpiry, TheExpiryIsReadAsUtcAndReusedOnlyBeyond285Seconds) {
  keelbrook::OrvGrant grant;
  // 10:00 at a +01:00 offset is expected to read 09:00 in UTC.
  grant.expires_at = "2026-12-14T10:00:00+01:00";
  auto expiry = orv_grant_expiry(grant);
  ASSERT_TRUE(expiry);
  EXPECT_EQ(base::rfc3339_utc(*expiry), "2026-12-14T09:00:00+00:00");

  // Empty, free text, no offset and an out-of-range month all fail with the same invalid-expiry
  // text.
  for (const char* bad : {"", "tomorrow", "2026-12-14T10:00:00", "2026-13-14T10:00:00Z"}) {
    grant.expires_at = bad;
    auto refused = orv_grant_expiry(grant);
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error().to_string(),
              "Protocol error: orv_invalid_response: invalid grant expiry");
  }

  // The boundary: at exactly 285s before expiry the grant is not usable, at 286s it is, and at
  // 284s it is not; a missing expiry is never usable.
  const base::SystemTime now = *expiry - 285s;
  EXPECT_FALSE(orv_grant_usable(*expiry, now));
  EXPECT_TRUE(orv_grant_usable(*expiry, now - 1s));
  EXPECT_FALSE(orv_grant_usable(*expiry, now + 1s));
  EXPECT_FALSE(orv_grant_usable(std::nullopt, now - 1h));
}

}  // namespace
}  // namespace tavrel::pool
