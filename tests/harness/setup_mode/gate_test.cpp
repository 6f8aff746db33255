// Which events get a nudge: the setup rules by subscribe mode, the candidate test, and the
// once-per-event decision.
#include "setup_mode/gate.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "base/log.hpp"
#include "support/temp_dir.hpp"

namespace tavrel::setup_mode {
namespace {

using log::Level;

// Tests the setup-mode gate functions directly, with no relay. build_setup_subscription_rules
// picks a rule set from the config and logs when it falls back. is_nudge_candidate checks kind,
// author and an exact-case mention. should_nudge_for_event combines the gate answers with the
// NudgedEvents record. event_of signs a kind-and-tags event with fixed content, and logs are
// captured at trace level so that counts of specific records can be asserted.
nostr::Event event_of(std::uint16_t kind, std::vector<nostr::Tag> tags, const nostr::Keys& author) {
  nostr::EventTemplate t;
  t.kind = kind;
  t.content = "hi";
  t.tags = std::move(tags);
  return *nostr::sign_event(std::move(t), author);
}

TEST(SetupRules, MentionsRuleUnlessTheRulesFileLoads) {
  log::CaptureSink logs{"trace"};
  test::TempDir dir("tavrel-setup-rules");
  {
    // The inner scope closes both streams, so the files are flushed before any rules are read.
    std::ofstream(dir / "empty.toml") << "";
    std::ofstream(dir / "one.toml") << "[[rules]]\nname = \"ops\"\nchannels = \"all\"\n"
                                       "kinds = [40002]\nrequire_mention = true\n";
  }
  // A default config yields a single mention rule on all channels for kinds 9 and 46010, with no
  // filter.
  config::Config config(nostr::Keys::generate());

  auto rules = build_setup_subscription_rules(config);
  ASSERT_EQ(rules.size(), 1u);
  EXPECT_EQ(rules[0].name, "setup-mentions");
  EXPECT_EQ(rules[0].channels, filter::ChannelScope::keyword("all"));
  EXPECT_EQ(rules[0].kinds, (std::vector<std::uint32_t>{9, 46010}));
  EXPECT_TRUE(rules[0].require_mention);
  EXPECT_EQ(rules[0].prompt_tag, "@mention");
  EXPECT_FALSE(rules[0].filter);

  // Configured kinds replace the default kinds of the mention rule.
  config.kinds = std::vector<std::uint32_t>{9, 1111};
  EXPECT_EQ(build_setup_subscription_rules(config)[0].kinds, *config.kinds);

  // In Config mode the rules come from the file. A file that parses but holds no rules gives an
  // empty list and no fallback warning.
  config.subscribe = config::SubscribeMode::Config;
  config.config_path = dir / "one.toml";
  rules = build_setup_subscription_rules(config);
  ASSERT_EQ(rules.size(), 1u);
  EXPECT_EQ(rules[0].name, "ops");
  config.config_path = dir / "empty.toml";
  EXPECT_TRUE(build_setup_subscription_rules(config).empty()) << "a file of no rules is kept";
  // The lambda counts the warn records for a failed load; the total must stay 0 until a load
  // actually fails.
  auto fallbacks = [&] {
    int n = 0;
    for (const auto& r : logs.records()) {
      n += r.level == Level::kWarn && r.target == kSetupLogTarget &&
           r.message.starts_with("setup-mode: could not load config rules (") &&
           r.message.ends_with("); falling back to mentions");
    }
    return n;
  };
  EXPECT_EQ(fallbacks(), 0);

  // A missing file fails to load, so the mention rule returns and exactly one warning is logged.
  config.config_path = dir / "missing.toml";
  rules = build_setup_subscription_rules(config);
  ASSERT_EQ(rules.size(), 1u);
  EXPECT_EQ(rules[0].name, "setup-mentions");
  EXPECT_EQ(fallbacks(), 1);
}

TEST(SetupCandidate, KindAuthorAndExactMention) {
  const auto agent = nostr::Keys::generate();
  const auto other = nostr::Keys::generate();
  const std::string me = agent.public_key().to_hex();
  std::string upper = me;
  // An upper-cased copy of the key checks that a mention must match in exact case.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    const char* name;
    nostr::Event event;
    bool candidate;
  };
  // Signing drops "p" tags naming the signer, so the agent's own mention is put back by hand.
  nostr::Event own = event_of(9, {}, agent);
  own.tags.push_back({"p", me});
  // Kind 46010 matches even when the agent's tag is the second "p" tag and carries a relay hint.
  // Kind 40002, a "P" tag name, an upper-cased key or no mention all fail, and so does the agent's
  // own event.
  const Case cases[] = {
      {"chat mention", event_of(9, {{"p", me}}, other), true},
      {"thread reply mention", event_of(46010, {{"p", "x"}, {"p", me, "wss://r"}}, other), true},
      {"other kind", event_of(40002, {{"p", me}}, other), false},
      {"upper-case tag name", event_of(9, {{"P", me}}, other), false},
      {"upper-case key", event_of(9, {{"p", upper}}, other), false},
      {"no mention", event_of(9, {{"h", "c"}}, other), false},
      {"the agent's own", own, false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_nudge_candidate(c.event, me), c.candidate) << c.name;
}

TEST(SetupGate, OncePerEventAndARefusedAuthorIsNeverRecorded) {
  log::CaptureSink logs{"trace"};
  NudgedEvents nudged;
  nostr::EventId a;
  a.bytes[0] = 1;
  nostr::EventId b;
  b.bytes[0] = 2;

  // A false second argument fails the author gate. It logs one debug record per call and records
  // nothing, so each later delivery is judged again.
  EXPECT_FALSE(should_nudge_for_event(a, false, true, nudged));
  EXPECT_FALSE(should_nudge_for_event(a, false, true, nudged));
  EXPECT_EQ(
      logs.find(Level::kDebug, kSetupLogTarget, "setup-mode: event filtered by author gate").size(),
      2u);
  // A false third argument also refuses without recording, which is why a later allowed delivery
  // of a still nudges.
  EXPECT_FALSE(should_nudge_for_event(a, true, false, nudged));
  EXPECT_TRUE(nudged.empty());

  // The first allowed delivery records a. The repeat is skipped with a debug record carrying a's
  // hex id, while b is tracked on its own.
  EXPECT_TRUE(should_nudge_for_event(a, true, true, nudged));
  EXPECT_FALSE(should_nudge_for_event(a, true, true, nudged));
  EXPECT_TRUE(should_nudge_for_event(b, true, true, nudged));
  auto skipped =
      logs.find(Level::kDebug, kSetupLogTarget, "setup-mode: skipping already-nudged event");
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(skipped[0].field("event_id")->value, a.to_hex());
}

}  // namespace
}  // namespace tavrel::setup_mode
