/*
 * Tests verify_event, the two kind accessors, the agent audience tag and the hosted-agent dispatch
 * and schedule checks. Each works on events signed by signed_event with freshly generated keys.
 * Failure cases copy a good event and change one field, so the error text shows which check fired
 * first.
 */
#include "core/verification.hpp"

#include <gtest/gtest.h>

#include "core/agent_audience.hpp"
#include "core/hosted_agent.hpp"
#include "core/kind.hpp"

namespace tavrel::core {
namespace {

// Signs a template with fixed content and created_at, so only the keys, tags and kind vary between
// events; value() assumes signing succeeds.
nostr::Event signed_event(const nostr::Keys& keys, std::vector<nostr::Tag> tags = {},
                          std::uint16_t kind = 9) {
  return nostr::sign_event(nostr::EventTemplate{kind, "hello", std::move(tags), 1700000000}, keys)
      .value();
}

TEST(VerifyEvent, AcceptsAGoodEventAndReportsFaultsInCheckOrder) {
  const nostr::Keys keys = nostr::Keys::generate();
  const nostr::Event good = signed_event(keys);
  EXPECT_TRUE(verification::verify_event(good));

  // Content changed after signing: the id is wrong and the signature is never examined (it is
  // also broken here, yet the id error is the one reported).
  nostr::Event changed = good;
  changed.content = "hellO";
  changed.sig.bytes[0] ^= 1;
  auto bad_id = verification::verify_event(changed);
  ASSERT_FALSE(bad_id);
  // The expected text pairs the id recomputed from the changed event with the stored id, which is
  // still good's.
  const std::string computed = nostr::compute_event_id(changed).to_hex();
  EXPECT_EQ(bad_id.error().to_string(),
            "invalid event id: computed " + computed + ", got " + good.id.to_hex());

  // Correct id, signature by another key.
  nostr::Event forged = good;
  // Signs the unchanged id with a new key, so the id check passes and only the signature check can
  // fail.
  forged.sig = nostr::Keys::generate().sign_schnorr(good.id.bytes);
  EXPECT_EQ(verification::verify_event(forged).error().to_string(), "invalid schnorr signature");

  // Author key that is not a curve point: recompute the id so only the key is at fault.
  nostr::Event off_curve = good;
  off_curve.pubkey =
      nostr::PublicKey::from_hex("eefdea4cdb677750a420fee807eacf21eb9898ae79b9768766e4faa04a2d4a34")
          .value();
  off_curve.id = nostr::compute_event_id(off_curve);
  // A key that is not a curve point gives the same error text as a wrong signature.
  EXPECT_EQ(verification::verify_event(off_curve).error().to_string(), "invalid schnorr signature");
}

TEST(EventKind, BothWidthsGiveTheSameValue) {
  const nostr::Keys keys = nostr::Keys::generate();
  // Covers both ends of the 16-bit range; every value fits in int32, so both widths must agree.
  for (std::uint16_t k : {0, 9, 24200, 65535}) {
    const nostr::Event ev = signed_event(keys, {}, k);
    EXPECT_EQ(kind::event_kind_u32(ev), k);
    EXPECT_EQ(kind::event_kind_i32(ev), static_cast<std::int32_t>(k));
  }
}

TEST(AgentAudience, IsExactlyTheTwoValues) {
  EXPECT_EQ(agent_audience::agent_audience_tag().values(),
            (std::vector<std::string>{"audience", "agent"}));
}

TEST(HostedAgent, DispatchAndScheduleTests) {
  const nostr::Keys agent = nostr::Keys::generate();
  const nostr::Keys other = nostr::Keys::generate();
  const std::string key = agent.public_key().to_hex();
  std::string upper = key;
  // An upper-case copy of the hex key, used to show that key comparisons ignore case.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const nostr::Tag dispatch{"client", "tavrel-agent-run", "", key};
  const nostr::Tag schedule{"schedule", "daily"};

  struct Case {
    const char* what;
    std::vector<nostr::Tag> tags;
    std::string agent_key;
    bool dispatched;
  };
  // A dispatch needs a client tag with exactly four values, "tavrel-agent-run" second and the
  // agent key fourth, compared without case. The third value is not checked. Any matching tag
  // among several counts.
  const std::vector<Case> dispatch_cases = {
      {"four values, empty third", {dispatch}, key, true},
      {"third value ignored",
       {nostr::Tag{"client", "tavrel-agent-run", "whatever", key}},
       key,
       true},
      {"upper-case agent key in tag",
       {nostr::Tag{"client", "tavrel-agent-run", "", upper}},
       key,
       true},
      {"upper-case agent key asked", {dispatch}, upper, true},
      {"only three values", {nostr::Tag{"client", "tavrel-agent-run", key}}, key, false},
      {"key with an extra character",
       {nostr::Tag{"client", "tavrel-agent-run", "", key + "0"}},
       key,
       false},
      {"other run name", {nostr::Tag{"client", "tavrel-agent-runs", "", key}}, key, false},
      {"later tag matches", {nostr::Tag{"client", "x"}, dispatch}, key, true},
  };
  for (const auto& c : dispatch_cases) {
    EXPECT_EQ(hosted_agent::dispatched_to(signed_event(agent, c.tags), c.agent_key), c.dispatched)
        << c.what;
  }

  // A schedule task also needs a schedule tag with a non-empty second value, and an author equal
  // to the asked key: the same tags signed by another key fail.
  EXPECT_TRUE(hosted_agent::is_schedule_task(signed_event(agent, {dispatch, schedule}), key));
  EXPECT_TRUE(hosted_agent::is_schedule_task(signed_event(agent, {dispatch, schedule}), upper));
  EXPECT_FALSE(hosted_agent::is_schedule_task(
      signed_event(agent, {dispatch, nostr::Tag{"schedule", ""}}), key));
  EXPECT_FALSE(
      hosted_agent::is_schedule_task(signed_event(agent, {dispatch, nostr::Tag{"schedule"}}), key));
  EXPECT_FALSE(hosted_agent::is_schedule_task(signed_event(other, {dispatch, schedule}), key))
      << "authored under another key";
  EXPECT_FALSE(hosted_agent::is_schedule_task(signed_event(agent, {schedule}), key))
      << "not dispatched";
}

}  // namespace
}  // namespace tavrel::core
