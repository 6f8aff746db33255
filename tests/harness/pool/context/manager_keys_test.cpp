// Manager keys of a batch: the owner rule, the broker's owner-device answers, and what a failed
// question does.
#include "pool/context/manager_keys.hpp"

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "keelbrook_protocol/fake_broker.hpp"

namespace tavrel::pool {
namespace {

using namespace std::chrono_literals;
using log::Level;
using nlohmann::json;
namespace asio = boost::asio;

const base::Uuid kGrantId = *base::Uuid::parse("0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0");
const std::string kWarning =
    "could not ask whether a sender is the agent's manager, so they are not treated as one: {}";

// Builds a key whose hex form is the given digit repeated 64 times, so the assertions can compare
// against std::string(64, digit); value() assumes the text is accepted as a key.
nostr::PublicKey key(char digit) {
  return nostr::PublicKey::from_hex(std::string(64, digit)).value();
}

// Only the author and some filler content are set, because the manager check is decided by the
// sender key.
queue::BatchEvent by(const nostr::PublicKey& author) {
  queue::BatchEvent e;
  e.event.pubkey = author;
  e.event.content = "hi";
  return e;
}

// Scripted broker reply in which data.sameAccount is a JSON boolean; the text has no outer braces
// for the reply object, and echo_answer receives it that way.
tavrel::test::BrokerScript same_account(bool same) {
  return tavrel::test::echo_answer(
      std::string(R"("ok":true,"code":"","message":"","data":{"sameAccount":)") +
      (same ? "true" : "false") + "}");
}

class ManagerKeys : public ::testing::Test {
 protected:
  // Defaults for every test: agent 'a', owner '0', a device broker grant on the test socket with a
  // 32-byte secret, and a 200ms limit on each broker exchange.
  ManagerKeys() {
    settings.agent_key = key('a');
    settings.owner = key('0');
    settings.device_broker = std::make_shared<const KeelbrookProcessGrant>(
        KeelbrookProcessGrant::make(dir.socket(), kGrantId, base::SecretBytes(std::size_t{32}))
            .value());
    settings.broker_limit = 200ms;
  }

  // Runs the check against a broker that answers the given connections in order (and refuses
  // any further one).
  queue::KeySet run(std::vector<tavrel::test::BrokerScript> scripts, queue::FlushBatch batch) {
    // Each request line the scripted server receives is appended to asked, which the assertions
    // parse afterwards.
    auto server = tavrel::test::serve_sequence(ctx, dir.socket(), std::move(scripts), &asked);
    // Runs ctx with the server alive and returns the KeySet that manager_keys produces for the
    // batch.
    return tavrel::test::run_serving(ctx, server, manager_keys(settings, std::move(batch)));
  }

  // Reads params.pubkey from each recorded request, in the order the questions were sent; a line
  // that is not JSON makes json::parse throw.
  std::vector<std::string> asked_pubkeys() const {
    std::vector<std::string> out;
    for (const std::string& line : asked) out.push_back(json::parse(line)["params"]["pubkey"]);
    return out;
  }

  // Provides the socket path that both the grant and the scripted server use.
  tavrel::test::BrokerDir dir;
  asio::io_context ctx;
  ManagerKeySettings settings;
  // Holds raw request lines across runs within one test, until it is cleared.
  std::vector<std::string> asked;
  log::CaptureSink logs{"warn"};
};

// With no owner configured, nobody is a manager, key '0' included, and no question is sent even
// though an answer is scripted.
TEST_F(ManagerKeys, NoOwnerMeansNoManagerAndNoQuestion) {
  settings.owner.reset();
  queue::FlushBatch batch;
  batch.events = {by(key('0')), by(key('b'))};
  EXPECT_TRUE(run({same_account(true)}, batch).empty());
  EXPECT_TRUE(asked.empty());
}

// Three events all by the owner. By default the owner counts without a question. With
// manager_from_broker set, a single question decides, and a sameAccount false answer drops the
// owner.
TEST_F(ManagerKeys, OwnerIsTheManagerWithoutAskingUnlessTheBrokerDecides) {
  queue::FlushBatch batch;
  batch.events = {by(key('0')), by(key('0')), by(key('0'))};
  // The three events collapse into one key in the set.
  EXPECT_EQ(run({}, batch), queue::KeySet{std::string(64, '0')});
  EXPECT_TRUE(asked.empty());

  // Settings carry over into later runs within this test.
  settings.manager_from_broker = true;
  EXPECT_EQ(run({same_account(true)}, batch), queue::KeySet{std::string(64, '0')});
  EXPECT_EQ(asked_pubkeys(), std::vector<std::string>{std::string(64, '0')});

  // Clearing asked means the count below covers only the third run.
  asked.clear();
  EXPECT_TRUE(run({same_account(false)}, batch).empty());
  EXPECT_EQ(asked.size(), 1u);
  // A plain "no" from the broker is an answer, not a failure, so nothing is logged.
  EXPECT_TRUE(logs.records().empty());
}

// Scripts answer in order: b true, c false, d true. That gives the managers {0, b, d}: the owner
// by rule, and b and d by the broker. Agent 'a' and owner '0' are never asked.
TEST_F(ManagerKeys, AsksEachOtherSenderOnceNeverTheAgent) {
  queue::FlushBatch batch;
  // b appears twice and c appears in both lists, yet each of them is asked only once.
  batch.events = {by(key('a')), by(key('b')), by(key('0')), by(key('c')), by(key('b'))};
  batch.interrupted = {by(key('d')), by(key('c'))};
  const queue::KeySet managers =
      run({same_account(true), same_account(false), same_account(true)}, batch);
  // New events first, then interrupted ones; the owner and the agent are never asked.
  EXPECT_EQ(asked_pubkeys(), (std::vector<std::string>{std::string(64, 'b'), std::string(64, 'c'),
                                                       std::string(64, 'd')}));
  EXPECT_EQ(managers,
            (queue::KeySet{std::string(64, '0'), std::string(64, 'b'), std::string(64, 'd')}));
  // The first request also names the owner key and leaves channel_id null in its auth block.
  const json request = json::parse(asked.at(0));
  EXPECT_EQ(request["params"]["owner"], std::string(64, '0'));
  EXPECT_TRUE(request["auth"]["channel_id"].is_null());
}

// The first answer carries sameAccount as a string and is rejected as invalid. There is no second
// script, so the connection for c is refused. Each failure leaves that sender out and logs one
// warning that names them.
TEST_F(ManagerKeys, FailedQuestionLeavesTheSenderOutWithOneWarning) {
  queue::FlushBatch batch;
  batch.events = {by(key('b')), by(key('c')), by(key('b'))};
  // The first question gets "sameAccount" as a text; the broker then stops listening.
  const queue::KeySet managers =
      run({tavrel::test::echo_answer(
              R"("ok":true,"code":"","message":"","data":{"sameAccount":"true"})")},
          batch);
  EXPECT_TRUE(managers.empty());
  const auto records = logs.records();
  // There are two records, not three, because the second event by b is not asked again.
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].level, Level::kWarn);
  EXPECT_EQ(records[0].target, "pool::prompt");
  EXPECT_EQ(records[0].message,
            "could not ask whether a sender is the agent's manager, so they are not treated as "
            "one: the broker returned an invalid owner device answer");
  // The ASSERT stops the test before the field pointer is dereferenced.
  ASSERT_NE(records[0].field("author"), nullptr);
  EXPECT_EQ(records[0].field("author")->value, std::string(64, 'b'));
  EXPECT_TRUE(records[1].message.starts_with(
      "could not ask whether a sender is the agent's manager, so they are not treated as one: "
      "could not connect to the local broker: "))
      << records[1].message;
  EXPECT_EQ(records[1].field("author")->value, std::string(64, 'c'));
}

// Without a device broker grant, the owner rule still holds, b is not a manager, and nothing is
// logged; no script is given.
TEST_F(ManagerKeys, WithoutADeviceBrokerOnlyTheOwnerCounts) {
  settings.device_broker.reset();
  queue::FlushBatch batch;
  batch.events = {by(key('b')), by(key('0'))};
  EXPECT_EQ(run({}, batch), queue::KeySet{std::string(64, '0')});
  EXPECT_TRUE(logs.records().empty());
}

// from_config copies the agent key and manager_from_broker from the config. Only 64-character hex
// text becomes an owner. Missing, empty, npub-style and 63-character texts all leave the owner
// empty.
TEST(ManagerKeySettings, OwnerComesFromTheConfiguredKeyText) {
  config::Config config(nostr::Keys::generate());
  config.manager_from_broker = true;
  struct Case {
    std::optional<std::string> owner;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt},
      {std::string(), std::nullopt},
      {std::string(64, 'e'), std::string(64, 'e')},
      {"npub1notakey", std::nullopt},
      {std::string(63, 'e'), std::nullopt},
  };
  for (const Case& c : cases) {
    config.agent_owner = c.owner;
    const ManagerKeySettings settings = ManagerKeySettings::from_config(config, nullptr);
    EXPECT_EQ(settings.agent_key, config.keys.public_key());
    EXPECT_TRUE(settings.manager_from_broker);
    // Compares the owner as hex text so that an absent owner matches an expected nullopt.
    EXPECT_EQ(settings.owner ? std::optional<std::string>(settings.owner->to_hex()) : std::nullopt,
              c.expected);
  }
}

}  // namespace
}  // namespace tavrel::pool
