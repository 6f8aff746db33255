// The author gate's fixture, shared by the routing tests: a runtime, the scripted local HTTP
// server as the relay's search interface (answering "[]" unless scripted), a resolver seeded with
// one DM and one stream channel, an owner with keys, an owner cache on a test clock.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "base/ascii.hpp"
#include "base/log.hpp"
#include "harness/routing/author_gate.hpp"
#include "harness/slots/agent_start.hpp"
#include "http/client.hpp"
#include "nostr/keys.hpp"
#include "runtime/kit_fixture.hpp"
#include "runtime/runtime.hpp"
#include "support/http_test_server.hpp"
#include "support/node_peer.hpp"

namespace tavrel {

using namespace std::chrono_literals;
using config::RespondTo;
using log::Level;

// make_gate seeds the resolver with kDm and kStream only; kUnknown is absent, so its type lookup
// goes to the server, gets "[]", and stays unresolved.
inline const base::Uuid kDm = *base::Uuid::parse("11111111-1111-4111-8111-111111111111");
inline const base::Uuid kStream = *base::Uuid::parse("22222222-2222-4222-8222-222222222222");
inline const base::Uuid kUnknown = *base::Uuid::parse("33333333-3333-4333-8333-333333333333");

// Tests match these messages by their exact text, so they must equal the gate's log lines
// character for character.
inline constexpr std::string_view kDropLine = "inbound author gate — dropping event";
inline constexpr std::string_view kDmWarning =
    "inbound author gate — dropping DM: author is neither the resolved owner, one of the owner's "
    "devices, nor a verified same-owner sibling";

// An owner attestation of `agent` signed by `owner`, made by nostr-tools' curve library.
inline nlohmann::json attestation_by_peer(const nostr::Keys& owner, const nostr::Keys& agent) {
  // The peer is an external process given the owner's secret key as hex. Its answer is optional:
  // on failure the EXPECT records a test failure and a null JSON is returned instead of the "tag"
  // field.
  auto answer = test::run_nostr_peer({{"op", "attest"},
                                      {"sk", std::string(owner.secret_key().to_hex().expose())},
                                      {"agent", agent.public_key().to_hex()},
                                      {"conditions", "kind=9"}});
  EXPECT_TRUE(answer);
  return answer ? (*answer)["tag"] : nlohmann::json();
}

inline std::string profile_with_tags(const nlohmann::json& tags) {
  // The tags are wrapped as one kind 0 event with "{}" content, inside an array, as the reply to a
  // profile query.
  return nlohmann::json::array({{{"kind", 0}, {"tags", tags}, {"content", "{}"}}}).dump();
}

class GateFixture : public ::testing::Test {
 protected:
  // Any request not scripted is answered with 200 and "[]", an empty result, which the gate reads
  // as "not found" rather than as a failure.
  GateFixture() { server.set_default_response({.status = 200, .body = "[]"}); }

  // Each call builds a new REST client and resolver, while the owner cache and agent keys stay
  // those of the fixture.
  AuthorGate make_gate(RespondTo mode, std::set<std::string> allowlist = {}) {
    http::ClientOptions limits;
    limits.connect_timeout = 2s;
    limits.request_timeout = 5s;
    relay::RestClientOptions rest_options;
    // Jitter is fixed at 1 ms so retry waits stay short and predictable.
    rest_options.jitter = [](std::chrono::nanoseconds) { return std::chrono::nanoseconds(1ms); };
    relay::RestClient rest(http::Client::create(limits).value(),
                           "ws://127.0.0.1:" + std::to_string(server.port()), agent_keys,
                           std::nullopt, rest_options);
    pool::ContextLimits context;
    // A 2 s attempt limit with a 1 ms pause keeps failed channel lookups, such as kUnknown's,
    // quick.
    context.attempt = 2s;
    context.retry_pause = 1ms;
    pool::ChannelInfoSeed seed{{kDm, {"dm", "dm"}}, {kStream, {"general", "stream"}}};
    AuthorGate gate{.channels = pool::ChannelInfoResolver(rest, seed, context),
                    .rest = rest,
                    .owners = owners,
                    .mode = mode,
                    .allowlist = std::move(allowlist),
                    .agent_hex = agent_keys->public_key().to_hex()};
    // These 500 ms limits are what the 1500 ms scripted delay in the tests is set to exceed.
    gate.limits.profile_query = 500ms;
    gate.limits.member_list_query = 500ms;
    return gate;
  }

  GateVerdict pass(const AuthorGate& gate, base::Uuid channel, const std::string& author,
                   bool host_task = false) {
    // The call blocks on the runtime until the gate coroutine ends, and it passes the fixture's
    // `warned`, so warnings are remembered across calls and gates.
    return rt.block_on(run_author_gate(channel, author, host_task, gate, warned));
  }

  runtime::Runtime rt{runtime::test::small_runtime()};
  test::HttpTestServer server;
  std::shared_ptr<const nostr::Keys> agent_keys =
      std::make_shared<const nostr::Keys>(nostr::Keys::generate());
  nostr::Keys owner_keys = nostr::Keys::generate();
  std::string owner = owner_keys.public_key().to_hex();
  // The test clock starts at 1000 s; the OwnerCache lambda captures `this` and reads `now` on
  // every call, so tests move time by assigning to it.
  runtime::Clock::time_point now = runtime::Clock::time_point(1000s);
  std::shared_ptr<OwnerCache> owners = std::make_shared<OwnerCache>(owner, [this] { return now; });
  DmWarningSet warned;
  // Capture starts at trace level so debug lines such as the drop line can be found.
  log::CaptureSink logs{"trace"};
};

}  // namespace tavrel
