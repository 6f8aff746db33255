/*
 * Tests how the channel selection picks a filter for each channel the agent belongs to at start,
 * and for a channel it joins later. A filter is an optional kind list plus a mention requirement.
 * config_of builds a Config the way the harness does, by running try_parse_cli_args and
 * Config::from_args over a synthetic command line under an EnvGuard. It then sets the empty lists
 * that have no command-line spelling. resolve_channel_filters maps member channels to filters, and
 * resolve_dynamic_channel_filter answers for one channel. The tests expect the two to agree across
 * the mentions, all and rules-file modes.
 */
#include "config/channel_selection.hpp"

#include <gtest/gtest.h>

#include "harness/config/env_guard.hpp"

namespace tavrel::config {
namespace {

using Kinds = std::vector<std::uint32_t>;

// Three fixed channel ids. kX and kY are members at start (kMember), and kZ stands for a channel
// joined later.
const base::Uuid kX = *base::Uuid::parse("0f8e1c2a-3b4d-4e5f-8a9b-0c1d2e3f4a5b");
const base::Uuid kY = *base::Uuid::parse("1a2b3c4d-5e6f-4a0b-9c8d-7e6f5a4b3c2d");
const base::Uuid kZ = *base::Uuid::parse("22222222-3333-4444-8555-666666666666");
const std::vector<base::Uuid> kMember = {kX, kY};

// The options the selection reads.
struct Settings {
  SubscribeMode subscribe = SubscribeMode::Mentions;
  // Unset means the option is not given, and an empty vector means an empty list. config_of sets
  // the empty case after parsing.
  std::optional<Kinds> kinds;
  std::optional<std::vector<std::string>> channels;
  // Maps to --no-mention-filter.
  bool no_mention_filter = false;
};

// Joins items with commas, turning numbers into text with to_string, so {7, 1} becomes "7,1".
template <class T>
std::string joined(const std::vector<T>& items) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += ',';
    if constexpr (std::is_same_v<T, std::string>) {
      out += item;
    } else {
      out += std::to_string(item);
    }
  }
  return out;
}

// The configuration record the harness builds from these options on its command line.
expected<Config, ConfigError> config_of(const Settings& s) {
  // The guard is local to config_of. The key and any other variables are restored when it returns,
  // after the Config has been built from them.
  test::EnvGuard env;
  // Parsing fails without a private key (see options_test), so a fixed 64-character value is
  // supplied.
  env.set("TAVREL_PRIVATE_KEY", "0000000000000000000000000000000000000000000000000000000000000001");
  std::vector<std::string> args = {"tavrel-acp", "--subscribe",
                                   s.subscribe == SubscribeMode::Mentions ? "mentions"
                                   : s.subscribe == SubscribeMode::All    ? "all"
                                                                          : "config"};
  // No option text gives an empty list: those are set on the record afterwards.
  if (s.kinds && !s.kinds->empty()) args.insert(args.end(), {"--kinds", joined(*s.kinds)});
  if (s.channels && !s.channels->empty()) {
    args.insert(args.end(), {"--channels", joined(*s.channels)});
  }
  if (s.no_mention_filter) args.push_back("--no-mention-filter");
  std::vector<char*> argv;
  // The parser takes writable char pointers because it overwrites the key's text. args owns the
  // strings and must outlive the call.
  for (auto& a : args) argv.push_back(a.data());
  auto parsed = try_parse_cli_args(static_cast<int>(argv.size()), argv.data());
  // A parse refusal is wrapped as a ConfigError, so callers see one error type from both steps.
  if (!parsed)
    return unexpected(ConfigError::config_file("options refused: " + parsed.error().text));
  auto config = Config::from_args(std::move(*parsed));
  // A Config::from_args failure is passed through unchanged.
  if (!config) return config;
  if (s.kinds && s.kinds->empty()) config->kinds = Kinds{};
  if (s.channels && s.channels->empty()) config->channels = std::vector<std::string>{};
  return config;
}

// Builds a SubscriptionRule from its four parts for the rules-file tables.
filter::SubscriptionRule rule(std::string name, filter::ChannelScope scope, Kinds kinds,
                              bool require_mention) {
  filter::SubscriptionRule r;
  r.name = std::move(name);
  r.channels = std::move(scope);
  r.kinds = std::move(kinds);
  r.require_mention = require_mention;
  return r;
}

// The filter expected in mentions mode with no options: the default kinds, with a mention
// required.
const ChannelFilter kDefaultMentions{Kinds{9, 46010, 40007, 41013}, true};

// In mentions mode the default kinds apply unless --kinds replaces them, and a mention is required
// unless --no-mention-filter is given. In all mode there is no kind list unless --kinds is given,
// and a mention is never required. With no channel list every member gets the same filter, and so
// does a channel joined later.
TEST(ChannelSelection, MentionsAndAllModes) {
  EXPECT_EQ(default_mentions_kinds(), (Kinds{9, 46010, 40007, 41013}));
  // A rule list outside the rules-file mode is never consulted.
  const std::vector<filter::SubscriptionRule> ignored = {
      rule("r", filter::ChannelScope::list({}), {1}, false)};
  struct Case {
    const char* what;
    Settings settings;
    ChannelFilter expected;
  };
  const std::vector<Case> cases = {
      {"mentions", {}, kDefaultMentions},
      {"mentions, no mention filter",
       {SubscribeMode::Mentions, {}, {}, true},
       {Kinds{9, 46010, 40007, 41013}, false}},
      {"mentions, kinds", {SubscribeMode::Mentions, Kinds{7, 1}, {}, false}, {Kinds{7, 1}, true}},
      {"all", {SubscribeMode::All, {}, {}, false}, {std::nullopt, false}},
      {"all, no mention filter", {SubscribeMode::All, {}, {}, true}, {std::nullopt, false}},
      {"all, kinds", {SubscribeMode::All, Kinds{1}, {}, false}, {Kinds{1}, false}},
  };
  for (const auto& c : cases) {
    auto config = config_of(c.settings);
    ASSERT_TRUE(config) << c.what << ": " << config.error().to_string();
    auto map = resolve_channel_filters(*config, kMember, ignored);
    // Without a channel list both members are selected, so the map has exactly one entry each.
    ASSERT_EQ(map.size(), 2u) << c.what;
    EXPECT_EQ(map.at(kX), c.expected) << c.what;
    EXPECT_EQ(map.at(kY), c.expected) << c.what;
    EXPECT_EQ(resolve_dynamic_channel_filter(*config, kZ, ignored), c.expected) << c.what;
  }
}

// Channel texts are read as UUIDs in any case, braced or without hyphens, and texts that are not
// UUIDs are skipped. The start map holds only listed channels that are also members. X, listed
// twice, is therefore the only entry, and Z is missing because it is not yet a member.
TEST(ChannelSelection, ConfiguredChannelsInAnyUuidForm) {
  Settings s;
  s.channels = std::vector<std::string>{
      "0F8E1C2A-3B4D-4E5F-8A9B-0C1D2E3F4A5B",    // X in capitals
      "{0f8e1c2a-3b4d-4e5f-8a9b-0c1d2e3f4a5b}",  // X again, braced
      "general",                                 // not a UUID: skipped
      "22222222333344448555666666666666",        // Z without hyphens: not a member now
  };
  auto config = config_of(s);
  ASSERT_TRUE(config) << config.error().to_string();
  auto map = resolve_channel_filters(*config, kMember, {});
  ASSERT_EQ(map.size(), 1u);
  EXPECT_EQ(map.at(kX), kDefaultMentions);

  // Joined later: Z is configured, so it is subscribed; Y is not configured.
  EXPECT_EQ(resolve_dynamic_channel_filter(*config, kZ, {}), kDefaultMentions);
  EXPECT_EQ(resolve_dynamic_channel_filter(*config, kY, {}), std::nullopt);

  // An explicitly empty list selects nothing rather than everything, which is why config_of keeps
  // it apart from an absent list.
  s.channels = std::vector<std::string>{};
  config = config_of(s);
  ASSERT_TRUE(config) << config.error().to_string();
  EXPECT_TRUE(resolve_channel_filters(*config, kMember, {}).empty());
  EXPECT_EQ(resolve_dynamic_channel_filter(*config, kX, {}), std::nullopt);
}

// Every rule whose scope covers a channel contributes to it. A scope covers a channel through the
// exact keyword "all" or a list holding the channel's UUID in any form. The kinds of the covering
// rules are merged in first-seen order. If any covering rule has an empty kind list, the result
// has no kind restriction. A mention stays required only if every covering rule requires it, and a
// channel no rule covers gets no entry.
TEST(ChannelSelection, RulesFileModeCombinesCoveringRules) {
  using filter::ChannelScope;
  const std::string x_upper = "0F8E1C2A-3B4D-4E5F-8A9B-0C1D2E3F4A5B";
  Settings s;
  s.subscribe = SubscribeMode::Config;
  // Ignored in this mode.
  s.kinds = Kinds{1};
  s.channels = std::vector<std::string>{"22222222-3333-4444-8555-666666666666"};
  s.no_mention_filter = true;
  const auto config = config_of(s);
  ASSERT_TRUE(config) << config.error().to_string();

  struct Case {
    const char* what;
    std::vector<filter::SubscriptionRule> rules;
    std::optional<ChannelFilter> x;  // the selection of X
    std::optional<ChannelFilter> y;  // the selection of Y
    std::optional<ChannelFilter> z;  // the selection of Z, joined later
  };
  // Case one: X is covered by all three rules, so rule b's empty kinds and mention-free setting
  // give no kind list and no mention requirement. Y and Z are covered only by rule a, giving {9}
  // with a mention required. Case two: X merges {9,40002} with {40002,7} into {9,40002,7}. Case
  // four shows the keyword is case-sensitive, since "All" matches nothing.
  const std::vector<Case> cases = {
      {"an empty kind list wins and one rule without mention clears it",
       {rule("a", ChannelScope::keyword("all"), {9}, true),
        rule("b", ChannelScope::list({x_upper}), {}, false),
        rule("c", ChannelScope::list({x_upper}), {40002}, true)},
       ChannelFilter{std::nullopt, false},
       ChannelFilter{Kinds{9}, true},
       ChannelFilter{Kinds{9}, true}},
      {"kinds in first-seen order",
       {rule("a", ChannelScope::list({"{0f8e1c2a-3b4d-4e5f-8a9b-0c1d2e3f4a5b}"}), {9, 40002}, true),
        rule("b", ChannelScope::keyword("all"), {40002, 7}, true)},
       ChannelFilter{Kinds{9, 40002, 7}, true},
       ChannelFilter{Kinds{40002, 7}, true},
       ChannelFilter{Kinds{40002, 7}, true}},
      {"no rules", {}, std::nullopt, std::nullopt, std::nullopt},
      {"only texts that are not UUIDs, and a keyword other than all",
       {rule("a", ChannelScope::list({"general", ""}), {}, false),
        rule("b", ChannelScope::keyword("All"), {}, false)},
       std::nullopt,
       std::nullopt,
       std::nullopt},
      {"an empty list",
       {rule("a", ChannelScope::list({}), {}, false),
        rule("b", ChannelScope::list({"1a2b3c4d5e6f4a0b9c8d7e6f5a4b3c2d"}), {5}, false)},
       std::nullopt,
       ChannelFilter{Kinds{5}, false},
       std::nullopt},
  };
  for (const auto& c : cases) {
    auto map = resolve_channel_filters(*config, kMember, c.rules);
    // The expected size counts the member channels that have a selection.
    EXPECT_EQ(map.size(), (c.x ? 1u : 0u) + (c.y ? 1u : 0u)) << c.what;
    EXPECT_EQ(map.contains(kX) ? std::optional(map.at(kX)) : std::nullopt, c.x) << c.what;
    EXPECT_EQ(map.contains(kY) ? std::optional(map.at(kY)) : std::nullopt, c.y) << c.what;
    // At run time the same combination; configured channels play no part.
    EXPECT_EQ(resolve_dynamic_channel_filter(*config, kX, c.rules), c.x) << c.what;
    EXPECT_EQ(resolve_dynamic_channel_filter(*config, kY, c.rules), c.y) << c.what;
    EXPECT_EQ(resolve_dynamic_channel_filter(*config, kZ, c.rules), c.z) << c.what;
  }
}

TEST(ChannelSelection, ListedTwiceKeepsOneEntry) {
  // A member listed twice yields one map entry.
  const std::vector<base::Uuid> twice = {kX, kX};
  auto plain = config_of(Settings{});
  ASSERT_TRUE(plain) << plain.error().to_string();
  EXPECT_EQ(resolve_channel_filters(*plain, twice, {}).size(), 1u);
  Settings s;
  // The same channel in two spellings collapses to one entry as well.
  s.channels = std::vector<std::string>{"0f8e1c2a-3b4d-4e5f-8a9b-0c1d2e3f4a5b",
                                        "0f8e1c2a3b4d4e5f8a9b0c1d2e3f4a5b"};
  auto listed = config_of(s);
  ASSERT_TRUE(listed) << listed.error().to_string();
  EXPECT_EQ(resolve_channel_filters(*listed, kMember, {}).size(), 1u);
}

}  // namespace
}  // namespace tavrel::config
