// The author gate against the scripted local HTTP server standing in for the relay's search
// interface: the respond-to table, the fail-closed DM rule, the DM warning, siblings proved by an
// owner attestation made with nostr-tools, failed sibling checks, the linked-computer rule.
#include "harness/routing/author_gate.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "base/ascii.hpp"
#include "base/log.hpp"
#include "gate_fixture.hpp"
#include "harness/slots/agent_start.hpp"
#include "http/client.hpp"
#include "nostr/keys.hpp"
#include "runtime/kit_fixture.hpp"
#include "runtime/runtime.hpp"
#include "support/http_test_server.hpp"
#include "support/node_peer.hpp"

namespace tavrel {
namespace {

using namespace std::chrono_literals;
using config::RespondTo;
using log::Level;

// The fixture supplies the runtime, the scripted server, the owner keys, the owner cache, the DM
// warning set and the log capture.
class AuthorGateTest : public GateFixture {};

// Across the table, a host task passes whatever the mode, even Nobody. In a DM only the owner
// passes: allowlisted keys and Anyone strangers are dropped there. Allowlist mode lets the owner
// through even when unlisted.
TEST_F(AuthorGateTest, RespondToTable) {
  const std::string listed = nostr::Keys::generate().public_key().to_hex();
  const std::string stranger = nostr::Keys::generate().public_key().to_hex();
  struct Case {
    RespondTo mode;
    const std::string* author;
    base::Uuid channel;
    bool host_task;
    bool pass;
  };
  const Case cases[] = {
      {RespondTo::OwnerOnly, &owner, kStream, false, true},
      {RespondTo::OwnerOnly, &owner, kDm, false, true},
      {RespondTo::OwnerOnly, &stranger, kStream, false, false},
      {RespondTo::OwnerOnly, &stranger, kStream, true, true},  // host task: no author check
      {RespondTo::Allowlist, &listed, kStream, false, true},
      {RespondTo::Allowlist, &listed, kDm, false, false},
      {RespondTo::Allowlist, &owner, kStream, false, true},  // owner passes unlisted
      {RespondTo::Allowlist, &stranger, kStream, false, false},
      {RespondTo::Anyone, &stranger, kStream, false, true},
      {RespondTo::Anyone, &stranger, kDm, false, false},
      {RespondTo::Anyone, &owner, kDm, false, true},
      {RespondTo::Nobody, &owner, kStream, false, false},
      {RespondTo::Nobody, &owner, kDm, false, false},
      {RespondTo::Nobody, &owner, kDm, true, true},
  };
  for (const Case& c : cases) {
    // Each case builds a fresh gate but shares the fixture's server and owner cache, so
    // request_count adds up over all cases and sibling answers are reused.
    const AuthorGate gate = make_gate(c.mode, {listed});
    const GateVerdict verdict = pass(gate, c.channel, *c.author, c.host_task);
    EXPECT_EQ(verdict.pass, c.pass)
        << config::display(c.mode) << " " << (c.author == &owner ? "owner" : *c.author) << " "
        << (c.channel == kDm ? "dm" : "stream") << c.host_task;
    // is_dm follows the channel type alone, whether or not the event passed.
    EXPECT_EQ(verdict.is_dm, c.channel == kDm);
  }
  // The allowlisted key outside a DM passed without any relay call; the strangers' sibling
  // checks were answered once each and then cached.
  EXPECT_LE(server.request_count(), 2u);
}

// Under Anyone mode a stranger in a DM is still dropped. The warning is kept in the fixture's
// `warned` set, which persists between calls, so it appears once for the pair while the debug drop
// line appears on every call.
TEST_F(AuthorGateTest, StrangerDmWarnsOncePerPairAndUnresolvedChannelsFailClosed) {
  const AuthorGate gate = make_gate(RespondTo::Anyone);
  const std::string stranger = nostr::Keys::generate().public_key().to_hex();
  EXPECT_FALSE(pass(gate, kDm, stranger).pass);
  EXPECT_FALSE(pass(gate, kDm, stranger).pass);
  ASSERT_EQ(logs.find(Level::kWarn, kHarnessLogTarget, kDmWarning).size(), 1u);
  const auto drops = logs.find(Level::kDebug, kHarnessLogTarget, kDropLine);
  ASSERT_EQ(drops.size(), 2u) << "the debug line comes every time";

  // A channel whose metadata cannot be read counts as a DM: the stranger is dropped there too.
  const GateVerdict unknown = pass(gate, kUnknown, stranger);
  EXPECT_FALSE(unknown.pass);
  EXPECT_TRUE(unknown.is_dm);
  EXPECT_TRUE(logs.contains(Level::kWarn, kHarnessLogTarget,
                            "channel type unresolved — treating as DM for author gate (fail "
                            "closed)"));
  // The count reaches two because kUnknown with the same stranger is a different channel/author
  // pair, so the pair key includes the channel.
  EXPECT_EQ(logs.find(Level::kWarn, kHarnessLogTarget, kDmWarning).size(), 2u) << "a new pair";
  EXPECT_TRUE(pass(gate, kStream, stranger).pass) << "anyone mode outside a DM";
}

// The profile's tag list holds three bad tags and `upper`, the valid tag with its owner field
// uppercased; `good` itself is not in it. The sibling passing therefore proves the uppercased
// owner field is accepted, and that the others, naming another owner, being too short or carrying
// a zero signature, are not.
TEST_F(AuthorGateTest, AnOwnerAttestedSiblingPassesAndOnlyTheVerifiedTagCounts) {
  const nostr::Keys sibling = nostr::Keys::generate();
  const nostr::Keys other_owner = nostr::Keys::generate();
  nlohmann::json good = attestation_by_peer(owner_keys, sibling);
  ASSERT_TRUE(good.is_array());
  nlohmann::json upper = good;
  upper[1] = base::ascii_uppercase(owner);  // the owner named in another letter case still counts
  nlohmann::json tags = nlohmann::json::array({
      attestation_by_peer(other_owner, sibling),         // names another owner
      nlohmann::json::array({"auth", owner, "kind=9"}),  // too short
      nlohmann::json::array({"auth", owner, "kind=9", std::string(128, '0')}),  // bad signature
      upper,
  });
  // Only this one request gets the profile body; anything later gets the fixture's default "[]".
  server.script({.status = 200, .body = profile_with_tags(tags)});
  const AuthorGate gate = make_gate(RespondTo::OwnerOnly);
  const std::string author = sibling.public_key().to_hex();
  EXPECT_TRUE(pass(gate, kDm, author).pass);
  EXPECT_TRUE(logs.contains(Level::kDebug, kHarnessLogTarget, "sibling verified via NIP-OA"));
  // A single profile query settled the check, and the repeat below stays at one because the answer
  // is cached.
  EXPECT_EQ(server.request_count(), 1u);
  EXPECT_TRUE(pass(gate, kDm, author).pass) << "the answer is cached";
  EXPECT_EQ(server.request_count(), 1u);
}

// The delay of 1500 ms exceeds the 500 ms profile_query limit set in make_gate, so the first check
// times out and leaves no entry in the cache. The second scripted response then answers the retry.
TEST_F(AuthorGateTest, AFailedSiblingCheckIsNotStoredAndAnswersExpire) {
  const nostr::Keys sibling = nostr::Keys::generate();
  const std::string author = sibling.public_key().to_hex();
  const std::string profile =
      profile_with_tags(nlohmann::json::array({attestation_by_peer(owner_keys, sibling)}));
  // The first profile query outlasts its limit, the second is answered.
  server.script({.status = 200, .body = profile, .delay = 1500ms});
  server.script({.status = 200, .body = profile});
  const AuthorGate gate = make_gate(RespondTo::OwnerOnly);
  EXPECT_FALSE(pass(gate, kDm, author).pass) << "a timed-out check is no sibling for now";
  EXPECT_EQ(owners->is_known_sibling(author), std::nullopt) << "and is not stored";
  EXPECT_TRUE(pass(gate, kDm, author).pass) << "the next event asks again";

  // A real "no" is stored, and asked again once 10 minutes have passed.
  const std::string stranger = nostr::Keys::generate().public_key().to_hex();
  // The stranger's profile query gets the default "[]", which is a definite no and is stored as
  // false.
  EXPECT_FALSE(pass(gate, kDm, stranger).pass);
  EXPECT_EQ(owners->is_known_sibling(stranger), std::optional<bool>(false));
  const std::size_t asked = server.request_count();
  EXPECT_FALSE(pass(gate, kDm, stranger).pass);
  EXPECT_EQ(server.request_count(), asked);
  // OwnerCache reads the fixture's `now` through its clock lambda, so advancing it by 10 minutes
  // expires the stored no and the next pass queries the relay again.
  now += 10min;
  EXPECT_FALSE(pass(gate, kDm, stranger).pass);
  EXPECT_EQ(server.request_count(), asked + 1);
}

// With link_channel set, only link_owner can pass in that channel, and only once the member list
// confirms a 1:1 DM; drops there write nothing to the harness log target.
TEST_F(AuthorGateTest, LinkedComputerChannelDropsSilently) {
  const std::string stranger = nostr::Keys::generate().public_key().to_hex();
  AuthorGate gate = make_gate(RespondTo::Anyone);
  gate.link_channel = kDm;
  gate.link_owner = owner;
  // The logs are cleared so the silence check below sees only the two calls that follow.
  logs.clear();
  EXPECT_FALSE(pass(gate, kDm, stranger).pass) << "not the approved owner";
  // The member-list query gets the default "[]" reply, so the DM cannot be confirmed and even the
  // owner is dropped.
  EXPECT_FALSE(pass(gate, kDm, owner).pass) << "the member list does not show a 1:1 DM";
  for (const auto& record : logs.records()) {
    EXPECT_NE(record.target, kHarnessLogTarget) << "silent: " << record.message;
  }

  // The member list proves the DM with a d tag holding the channel id and p tags for exactly the
  // owner and the agent.
  const nlohmann::json members = nlohmann::json::array({{
      {"kind", 39002},
      {"tags", nlohmann::json::array({nlohmann::json::array({"d", kDm.to_string()}),
                                      nlohmann::json::array({"p", owner}),
                                      nlohmann::json::array({"p", gate.agent_hex})})},
  }});
  server.script({.status = 200, .body = members.dump()});
  EXPECT_TRUE(pass(gate, kDm, owner).pass) << "the approved owner in a verified DM";
  // The link rule applies only to link_channel, so in the stream Anyone mode admits the stranger.
  EXPECT_TRUE(pass(gate, kStream, stranger).pass) << "other channels skip the rule";
}

}  // namespace
}  // namespace tavrel
