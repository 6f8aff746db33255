// The values start-up reads or decides before the main loop: the look-back and the startup
// watermark, the attestation tag, the managed provider, the owner and its
// cache, the resumed events that must not run again, and the fatal error's report.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "core/nip_oa.hpp"
#include "harness/startup/entry.hpp"
#include "harness/startup/owner.hpp"
#include "harness/startup/resume_inbox.hpp"
#include "harness/startup/startup_env.hpp"
#include "nostr/hash.hpp"

namespace tavrel {
namespace {

using namespace std::chrono_literals;
using log::Level;

// Per the cases, parse_lookback accepts an optional leading plus sign and then digits only. It
// rejects signs alone, spaces on either side, and values past the 64-bit maximum. An unset
// variable also gives no lookback.
TEST(StartupValues, LookbackAndWatermark) {
  struct Case {
    std::optional<std::string_view> text;
    std::optional<std::uint64_t> lookback;
  };
  const Case cases[] = {
      {"600", 600},
      {"+600", 600},
      {"0", 0},
      {"-5", std::nullopt},
      {"abc", std::nullopt},
      {"", std::nullopt},
      {" 600", std::nullopt},
      {"600 ", std::nullopt},
      {"+", std::nullopt},
      {"18446744073709551616", std::nullopt},
      {"18446744073709551615", 18446744073709551615ULL},
      {std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_lookback(c.text), c.lookback) << c.text.value_or("<unset>");
  }
  // 700 ms past a whole second shows that the watermark drops sub-second time. The lookback is
  // subtracted in whole seconds, and the result stops at zero instead of wrapping. A clock before
  // the epoch also yields zero.
  const auto now = std::chrono::system_clock::time_point(1'700'000'000s + 700ms);
  EXPECT_EQ(startup_watermark(now, std::nullopt), 1'700'000'000u);
  EXPECT_EQ(startup_watermark(now, 600), 1'699'999'400u);
  EXPECT_EQ(startup_watermark(now, 1'800'000'000), 0u) << "saturates at the epoch";
  EXPECT_EQ(startup_watermark(std::chrono::system_clock::time_point(-10s), std::nullopt), 0u);
}

// Per the cases, the process value is trimmed and matched without regard to letter case, and a
// near-miss such as an extra letter is not managed. When the process value is unset, the last
// TAVREL_AGENT_PROVIDER entry in the agent environment decides. A set process value wins over the
// agent environment even when the environment would say managed.
TEST(StartupValues, ManagedProvider) {
  using Env = std::vector<config::EnvEntry>;
  struct Case {
    std::optional<std::string> process;
    Env agent_env;
    bool managed;
  };
  const Case cases[] = {
      {" Orv ", {}, true},
      {"VANTRELLE", {}, true},
      {"orvx", {}, false},
      {std::nullopt, {{"TAVREL_AGENT_PROVIDER", "other"}, {"TAVREL_AGENT_PROVIDER", "orv"}}, true},
      {std::nullopt, {{"TAVREL_AGENT_PROVIDER", "orv"}, {"TAVREL_AGENT_PROVIDER", "other"}}, false},
      {"other", {{"TAVREL_AGENT_PROVIDER", "orv"}}, false},
      {std::nullopt, {}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_managed_provider(c.process, c.agent_env), c.managed)
        << c.process.value_or("<unset>");
  }
}

// An owner attestation tag for `agent`, signed by `owner`, as JSON text.
std::string attestation(const nostr::Keys& owner, const nostr::Keys& agent) {
  // The digest is SHA-256 over the nip_oa preimage of the agent's public key and the conditions.
  // The owner's Schnorr signature over it goes into a four-element JSON array, headed "auth", that
  // also holds the owner key and the conditions.
  const std::string conditions = "kind=9";
  const auto digest = nostr::sha256(core::nip_oa::build_preimage(agent.public_key(), conditions));
  return R"(["auth",")" + owner.public_key().to_hex() + R"(",")" + conditions + R"(",")" +
         owner.sign_schnorr(digest).to_hex() + R"("])";
}

// A tag that verifies for config.keys overrides the configured owner and logs the owner at info
// level. An empty or absent tag returns the configured owner without checking anything. A tag
// signed for another agent, or text that is not JSON, falls back with one warning each. With no
// configured owner, that fallback is no owner.
TEST(StartupValues, OwnerResolution) {
  log::CaptureSink logs;
  const auto owner = nostr::Keys::generate();
  const auto stranger = nostr::Keys::generate();
  config::Config config(nostr::Keys::generate());
  // 64 repeated characters, just distinct from any generated key, so a fallback is easy to tell
  // from a tag result.
  const std::string configured(64, 'c');
  config.agent_owner = configured;
  const std::string good = attestation(owner, config.keys);
  const std::string foreign = attestation(owner, stranger);

  EXPECT_EQ(resolve_agent_owner(config, good), owner.public_key().to_hex())
      << "a verified attestation beats --agent-owner";
  EXPECT_TRUE(logs.contains(Level::kInfo, "tavrel_acp",
                            "owner resolved from TAVREL_AUTH_TAG: " + owner.public_key().to_hex()));
  EXPECT_TRUE(read_auth_tag(good));

  // Cleared so that the record count below sees only the fallback calls.
  logs.clear();
  EXPECT_EQ(resolve_agent_owner(config, std::string()), configured);
  EXPECT_EQ(resolve_agent_owner(config, std::nullopt), configured);
  EXPECT_TRUE(logs.records().empty()) << "no tag: no verification and no log";

  EXPECT_EQ(resolve_agent_owner(config, foreign), configured) << "a tag for another agent";
  // Without a configured owner, the unparseable tag shows that the fallback is empty.
  config.agent_owner.reset();
  EXPECT_EQ(resolve_agent_owner(config, std::string("not json")), std::nullopt);
  const auto warnings = logs.records();
  ASSERT_EQ(warnings.size(), 2u);
  for (const auto& w : warnings) {
    EXPECT_EQ(w.level, Level::kWarn);
    EXPECT_TRUE(w.message.starts_with("TAVREL_AUTH_TAG verification failed: ")) << w.message;
    EXPECT_TRUE(w.message.ends_with(" — falling back")) << w.message;
  }
  EXPECT_FALSE(read_auth_tag(std::string("not json"))) << "a tag that does not parse is none";
  EXPECT_FALSE(read_auth_tag(std::string()));
}

// The clock is injected by reference, so moving `now` ages the entries. Device answers stay valid
// for less than 60 s, and sibling answers for less than 10 minutes. Caching a name again restarts
// its age. Lookups compare names exactly.
TEST(StartupValues, OwnerCacheAnswers) {
  auto now = runtime::Clock::time_point(1000s);
  OwnerCache cache(std::string("owner"), [&now] { return now; });
  EXPECT_EQ(cache.owner(), std::optional<std::string>("owner"));
  EXPECT_FALSE(cache.device_broker());

  cache.cache_device("sender", true);
  now += 59900ms;
  EXPECT_EQ(cache.is_known_device("sender"), std::optional<bool>(true)) << "valid at 59.9 s";
  now += 100ms;
  EXPECT_EQ(cache.is_known_device("sender"), std::nullopt) << "gone at 60 s";
  cache.cache_device("sender", false);
  EXPECT_EQ(cache.is_known_device("sender"), std::optional<bool>(false))
      << "a new answer, new time";
  EXPECT_EQ(cache.is_known_device("SENDER"), std::nullopt) << "keys keep their letter case";

  cache.cache_sibling("gone", true);
  now += 10min;
  EXPECT_EQ(cache.is_known_sibling("gone"), std::nullopt) << "a sibling answer lasts 10 minutes";
  cache.cache_sibling("author", true);
  now += 599s;
  EXPECT_EQ(cache.is_known_sibling("author"), std::optional<bool>(true)) << "valid at 9:59";

  // The loop adds 254 names to the two sibling names cached earlier, reaching the 256 the next
  // message names.
  for (int i = 2; i < 256; ++i) cache.cache_sibling("s" + std::to_string(i), false);
  EXPECT_EQ(cache.is_known_sibling("author"), std::optional<bool>(true)) << "256 entries fit";
  cache.cache_sibling("newest", true);
  // Going past the cap clears every entry before storing the new one, so the old names vanish
  // together while the newest stays.
  EXPECT_EQ(cache.is_known_sibling("author"), std::nullopt) << "the 257th empties the map";
  EXPECT_EQ(cache.is_known_sibling("s2"), std::nullopt);
  EXPECT_EQ(cache.is_known_sibling("newest"), std::optional<bool>(true));
}

// Per the cases, an event is withheld only when all of these hold: it is kind 9; its trimmed
// content is exactly a known command; and it has a p tag equal to the agent's key in the same
// letter case. Extra fields after the key do not matter. The drop pass keeps the other five events
// in order and logs one warning per dropped event, carrying its event_id.
TEST(StartupValues, ResumedOwnerCommandsAreNotReplayed) {
  log::CaptureSink logs;
  const std::string agent(64, 'a');
  struct Case {
    std::uint16_t kind;
    const char* content;
    std::vector<nostr::Tag> tags;
    bool replayed;
  };
  const Case cases[] = {
      {9, "!shutdown", {{"p", agent}}, false},
      {9, "  !cancel\n", {{"h", "x"}, {"p", agent}}, false},
      {9, "!rotate", {{"p", agent, "wss://relay"}}, false},
      {9, "!shutdown", {}, true},
      {9, "!shutdown", {{"p", std::string(64, 'A')}}, true},
      {9, "!shutdown now", {{"p", agent}}, true},
      {40002, "!shutdown", {{"p", agent}}, true},
      {9, "hello", {{"p", agent}}, true},
  };
  std::vector<relay::TavrelEvent> fetched;
  for (const auto& c : cases) {
    relay::TavrelEvent e;
    e.event.kind = c.kind;
    e.event.content = c.content;
    e.event.tags = c.tags;
    // created_at is set to the event's position so the order can be checked after filtering.
    e.event.created_at = fetched.size();
    EXPECT_EQ(resume_replayable(e.event, agent), c.replayed) << c.content;
    fetched.push_back(std::move(e));
  }
  // Cleared so only warnings from the drop pass are counted.
  logs.clear();
  auto kept = drop_resumed_control_commands(fetched, agent);
  ASSERT_EQ(kept.size(), 5u);
  for (std::size_t i = 1; i < kept.size(); ++i) {
    EXPECT_LT(kept[i - 1].event.created_at, kept[i].event.created_at) << "order is kept";
  }
  auto dropped =
      logs.find(Level::kWarn, "tavrel_acp", "resume event is a control command — not replaying it");
  EXPECT_EQ(dropped.size(), 3u);
  ASSERT_FALSE(dropped.empty());
  EXPECT_NE(dropped[0].field("event_id"), nullptr);
}

// A single cause sits on one line indented four spaces; two or more causes are numbered from 0.
TEST(StartupValues, FatalErrorReport) {
  EXPECT_EQ((FatalError{"relay connect error: Connection closed", {}}).report(),
            "Error: relay connect error: Connection closed\n");
  EXPECT_EQ((FatalError{"a", {"b"}}).report(), "Error: a\n\nCaused by:\n    b\n");
  EXPECT_EQ((FatalError{"a", {"b", "c"}}).report(), "Error: a\n\nCaused by:\n    0: b\n    1: c\n");
  // The configuration error prefixes its text and keeps the key-parse detail as its only cause.
  const auto config = configuration_error(config::ConfigError::key_parse("bad hex"));
  EXPECT_EQ(config.text, "configuration error: failed to parse nostr keys: bad hex");
  EXPECT_EQ(config.causes, std::vector<std::string>{"bad hex"});

  // A relay that accepted the connection and then stayed silent: the closed connection's text,
  // and the time limit named as its cause.
  EXPECT_EQ(relay_fatal("relay connect error", relay::RelayError::connect_timed_out()).report(),
            "Error: relay connect error: Connection closed\n\nCaused by:\n    the connection "
            "attempt timed out: the relay did not open the websocket in time\n");
  // A plain closed connection has the same headline as the time-out but no cause section.
  EXPECT_EQ(relay_fatal("relay connect error", relay::RelayError::connection_closed()).report(),
            "Error: relay connect error: Connection closed\n");
}

}  // namespace
}  // namespace tavrel
