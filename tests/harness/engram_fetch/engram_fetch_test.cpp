// The memory core section: choosing among the relay's candidates, each failure text, and the
// section built over a fake relay (the search it sends, the onboarding text, no section on
// failure).
#include "engram_fetch.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "base/log.hpp"
#include "core/engram.hpp"
#include "nostr/nip44.hpp"
#include "runtime/kit_fixture.hpp"
#include "runtime/runtime.hpp"
#include "support/fake_transport.hpp"

namespace tavrel::engram_fetch {
namespace {

namespace engram = core::engram;
using log::Level;
using nlohmann::json;

// The undecryptable-candidates failure text has exactly this run of spaces between the count and
// the parenthesised last error. The expected strings below must reproduce it byte for byte.
const std::string kEighteenSpaces(18, ' ');

class CoreRecords : public ::testing::Test {
 protected:
  // Builds the d tag the agent side searches for. It takes the conversation key from the agent's
  // secret and the owner's public key and hashes it with the slug "core". The search test compares
  // it with the "#d" value the section sends to the relay.
  std::string core_address() const {
    auto key = engram::conversation_key(agent->secret_key(), owner.public_key()).value();
    return engram::d_tag(key, "core");
  }

  // A core record signed by `author`, sealed between the agent and the owner.
  // `tweak` changes the record before it is signed.
  json record(std::string_view profile, std::uint64_t created_at,
              const nostr::Keys* author = nullptr,
              const std::function<void(nostr::EventTemplate&)>& tweak = {}) const {
    // The key comes from the opposite pair to core_address: the owner's secret and the agent's
    // public key. Decoding on the agent side succeeds in these tests only because both pairs give
    // the same key.
    auto key = engram::conversation_key(owner.secret_key(), agent->public_key()).value();
    const json body = {{"slug", "core"}, {"profile", profile}};
    nostr::EventTemplate t;
    t.kind = engram::kEngramKind;
    t.created_at = created_at;
    t.tags = {nostr::Tag{"d", engram::d_tag(key, "core")},
              nostr::Tag{"p", owner.public_key().to_hex()}};
    t.content = nostr::nip44::encrypt(key, body.dump()).value();
    // The tweak runs after the content is sealed but before signing. A changed record, such as one
    // with another p tag, is still validly signed with a matching id, so only the decoder's
    // envelope checks can refuse it.
    if (tweak) tweak(t);
    // The agent signs unless another author is passed. A stranger's record verifies but fails the
    // decoder's author check.
    return nostr::sign_event(std::move(t), author ? *author : *agent).value().to_json_value();
  }

  // The decoder gets the agent's full keys to open the content and check the author, and the
  // owner's public key to check the p tag.
  CoreBody decode(const std::vector<json>& candidates) const {
    return decode_core_body(candidates, *agent, owner.public_key());
  }

  // Kept behind a shared_ptr to const because RestClient and build_core_section take the agent
  // keys in that form.
  std::shared_ptr<const nostr::Keys> agent =
      std::make_shared<const nostr::Keys>(nostr::Keys::generate());
  nostr::Keys owner = nostr::Keys::generate();
};

// An empty candidate list is a success carrying nullopt, not an error. CoreSection shows that it
// becomes the onboarding text.
TEST_F(CoreRecords, EmptyAnswerMeansNoCore) {
  auto body = decode({});
  ASSERT_TRUE(body);
  EXPECT_EQ(*body, std::nullopt);
}

TEST_F(CoreRecords, NewestValidRecordWinsLowestIdOnEqualTimes) {
  auto older = record("older", 100);
  auto newer = record("newer", 200);
  auto body = decode({older, newer});
  ASSERT_TRUE(body) << body.error();
  EXPECT_EQ(*body, "newer");
  EXPECT_EQ(*decode({newer, older}), "newer");

  auto a = record("first", 300);
  auto b = record("second", 300);
  // Signatures are fresh on each run, so the test works out from the two ids which record has the
  // lower hex id. That record must win with equal created_at, in either input order.
  const std::string lower = a["id"] < b["id"] ? "first" : "second";
  EXPECT_EQ(*decode({a, b}), lower);
  EXPECT_EQ(*decode({b, a}), lower);

  // Invalid candidates beside a valid one do not matter, even newer ones.
  nostr::Keys stranger = nostr::Keys::generate();
  auto forged = record("forged", 900);
  // Putting in another record's ciphertext keeps the old signature and id. The id then no longer
  // hashes to the content, so this candidate fails verification.
  forged["content"] = record("other", 900)["content"];  // id no longer matches
  // The three invalid candidates all carry time 900 against 100 for the valid one. The valid one
  // still wins because invalid candidates are dropped before times are compared.
  auto body2 = decode({json::object(), forged, record("by a stranger", 900, &stranger), older});
  ASSERT_TRUE(body2) << body2.error();
  EXPECT_EQ(*body2, "older");
}

TEST_F(CoreRecords, FailureTexts) {
  nostr::Keys stranger = nostr::Keys::generate();
  auto bad_signature = record("x", 100);
  std::string sig = bad_signature["sig"];
  // Flipping the first hex digit between '0' and '1' keeps the signature well-formed hex but makes
  // verification fail.
  sig[0] = sig[0] == '0' ? '1' : '0';
  bad_signature["sig"] = sig;
  auto other_owner = record("x", 100, nullptr, [](nostr::EventTemplate& t) {
    // Index 1 is the p tag set in record, so this event verifies but names an owner the decoder
    // does not expect.
    t.tags[1] = nostr::Tag{"p", nostr::Keys::generate().public_key().to_hex()};
  });

  struct Case {
    const char* what;
    std::vector<json> candidates;
    std::string error;
  };
  // There are two failure texts. If some candidates verify but none opens, the text counts those
  // and keeps the error of the last one tried. If none verifies, a fixed text without a count is
  // returned. In the second case four candidates go in but the count is 2: the kind-1 object and
  // the bad signature drop out, and other_owner, tried last, supplies the p tag error.
  const Case cases[] = {
      {"well-signed record by another key",
       {record("x", 100, &stranger)},
       "1 core candidate(s) returned but none decryptable" + kEighteenSpaces +
           "(last error: invalid envelope: pubkey != expected_agent)"},
      {"the last error is kept",
       {record("x", 100, &stranger), json{{"kind", 1}}, bad_signature, other_owner},
       "2 core candidate(s) returned but none decryptable" + kEighteenSpaces +
           "(last error: invalid envelope: p tag != expected_owner)"},
      {"an object that is no event",
       {json{{"hello", "world"}}},
       "relay returned core candidate(s) that could not be parsed or verified"},
      {"bad signature only",
       {bad_signature, json("text")},
       "relay returned core candidate(s) that could not be parsed or verified"},
  };
  for (const Case& c : cases) {
    auto body = decode(c.candidates);
    ASSERT_FALSE(body) << c.what;
    EXPECT_EQ(body.error(), c.error) << c.what;
  }
}

class CoreSection : public CoreRecords {
 protected:
  // The transport is kept in transport_ so a test can read the requests afterwards.
  // build_core_section runs to completion on the test runtime.
  std::optional<std::string> section(std::shared_ptr<test::FakeTransport> transport) {
    transport_ = transport;
    relay::RestClient client(transport, "wss://relay.example.com", agent, std::nullopt);
    return rt.block_on(build_core_section(client, agent, owner.public_key()));
  }

  // The fake transport answers every request with this status and the body serialized as text.
  static std::shared_ptr<test::FakeTransport> relay_answering(unsigned status, json body) {
    return test::FakeTransport::answering(status, body.dump());
  }

  // Returns the message only when exactly one record was captured and it is a warning from
  // engram::core. Otherwise it returns a placeholder such as "<0 records>", so a failed comparison
  // shows how many records there were.
  std::string warning() const {
    auto found = logs.records();
    return found.size() == 1 && found[0].level == Level::kWarn && found[0].target == "engram::core"
               ? found[0].message
               : "<" + std::to_string(found.size()) + " records>";
  }

  runtime::Runtime rt{runtime::test::small_runtime()};
  // Capturing engram::core down to trace lets the empty-answer test assert that nothing at all was
  // logged, not only that no warning was.
  log::CaptureSink logs{"engram::core=trace"};
  std::shared_ptr<test::FakeTransport> transport_;
};

TEST_F(CoreSection, OnboardingOnAnEmptyAnswerAndTheSearchItSends) {
  auto text = section(relay_answering(200, json::array()));
  ASSERT_TRUE(text);
  EXPECT_EQ(
      *text,
      "[Agent Memory \u2014 core]\nNo core memory found. Use `tavrel mem set core \"\u2026\"` "
      "to create one (it will hold your identity, rules, and goals across sessions). Ask "
      "your user about yourself.");
  EXPECT_TRUE(logs.records().empty());

  // Exactly one request is sent. Its body is a one-element filter array: the engram kind, the
  // agent as sole author, the core d tag from core_address, the owner as p tag and a limit of 16.
  // It goes to the relay's https /query URL derived from the wss address.
  const auto requests = transport_->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].url, "https://relay.example.com/query");
  EXPECT_EQ(json::parse(requests[0].body),
            json::array({{{"kinds", {30174}},
                          {"authors", {agent->public_key().to_hex()}},
                          {"#d", {core_address()}},
                          {"#p", {owner.public_key().to_hex()}},
                          {"limit", 16}}}));
}

TEST_F(CoreSection, CoreTextShownWholeUnderTheHeading) {
  std::string big;
  // The core text grows past 20,000 bytes to show that the section holds it whole, with no
  // truncation.
  for (int i = 0; big.size() < 20'000; ++i) big += "Rule " + std::to_string(i) + ": be careful.\n";
  auto text = section(relay_answering(200, json::array({record(big, 100)})));
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "[Agent Memory \u2014 core]\n" + big);
}

TEST_F(CoreSection, FailuresEmitNoSectionAndOneWarning) {
  nostr::Keys stranger = nostr::Keys::generate();
  // Every failure warning ends with this tail, whatever the cause.
  const std::string tail =
      " \u2014 emitting no section to avoid confusing a relay outage with an absent core";
  struct Case {
    const char* what;
    unsigned status;
    json body;
    std::string message;  // exact, or a prefix when it ends with ": "
  };
  const Case cases[] = {
      {"object instead of array", 200, json{{"events", json::array()}},
       "core fetch failed: relay query returned non-array" + tail},
      {"unreadable candidates", 200, json::array({json{{"kind", 30174}}}),
       "core fetch failed: relay returned core candidate(s) that could not be parsed or "
       "verified" +
           tail},
      {"another author", 200, json::array({record("x", 100, &stranger)}),
       "core fetch failed: 1 core candidate(s) returned but none decryptable" + kEighteenSpaces +
           "(last error: invalid envelope: pubkey != expected_agent)" + tail},
      {"relay error", 400, json("bad request"), "core fetch failed: relay query failed: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    logs.clear();
    // Each failure gives nullopt, never the onboarding text, so a relay or decoding failure is not
    // shown as an absent core.
    EXPECT_EQ(section(relay_answering(c.status, c.body)), std::nullopt);
    // The relay-error case is checked only by prefix and tail, because the middle carries the
    // client's own error text for the 400 answer.
    if (c.message.ends_with(": ")) {
      EXPECT_TRUE(warning().starts_with(c.message)) << warning();
      EXPECT_TRUE(warning().ends_with(tail)) << warning();
    } else {
      EXPECT_EQ(warning(), c.message);
    }
  }
}

}  // namespace
}  // namespace tavrel::engram_fetch
