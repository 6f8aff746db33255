// Inbound routing through `route_inbound` with the loop's collaborators recorded by a fake: the
// order of the steps (each stops where it should, with its log line), owner commands, membership
// notifications, the conversation reset, and the collapsing of warnings repeated per event.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <variant>

#include "gate_fixture.hpp"
#include "harness/routing/conversation_reset.hpp"
#include "harness/routing/owner_commands.hpp"
#include "harness/routing/route_event.hpp"
#include "relay/wire.hpp"
#include "support/temp_dir.hpp"

namespace tavrel {
namespace {

// Records every call the router makes in public containers. Tests seed `in_flight`,
// `idle_sessions` and `busy_sessions` to describe what the loop is running.
class FakePorts : public RoutingPorts {
 public:
  // Records the signal even when nothing runs on the channel. It returns true only for an
  // in-flight channel and then erases it, so a second signal to the same turn returns false.
  bool signal_in_flight_task(base::Uuid channel, pool::ControlSignal signal) override {
    signals.emplace_back(channel, signal);
    return in_flight.erase(channel) > 0;  // a turn's control channel is used once
  }
  // Returns 0 or 1, since each channel appears in the set at most once.
  std::size_t invalidate_idle_sessions(base::Uuid channel) override {
    return idle_sessions.erase(channel);
  }
  // Reports one deferred session for a busy channel without changing any state. Repeated resets
  // therefore keep finding the channel busy.
  std::size_t defer_channel_reset(base::Uuid channel) override {
    return busy_sessions.contains(channel) ? 1 : 0;
  }
  void forget_conversation(base::Uuid channel) override { forgotten.push_back(channel); }
  void request_shutdown() override { shutdown = true; }
  runtime::awaitable<expected<void, relay::RelayError>> subscribe_channel_from(
      base::Uuid channel, std::optional<std::vector<std::uint16_t>> kinds, bool mention,
      std::uint64_t since) override {
    subscribes.push_back({channel, std::move(kinds), mention, since});
    co_return expected<void, relay::RelayError>{};
  }
  runtime::awaitable<expected<void, relay::RelayError>> unsubscribe_channel(
      base::Uuid channel) override {
    unsubscribes.push_back(channel);
    co_return expected<void, relay::RelayError>{};
  }
  // Removes only this channel's queued events, keeps the others in order, and returns the removed
  // events' hex ids.
  std::vector<std::string> drain_queue(base::Uuid channel) override {
    std::vector<std::string> ids;
    for (auto it = queued.begin(); it != queued.end();) {
      if (it->channel == channel) {
        ids.push_back(it->event.id.to_hex());
        it = queued.erase(it);
      } else {
        ++it;
      }
    }
    return ids;
  }
  // The fake queue never refuses an event.
  bool push_event(queue::QueuedEvent event) override {
    queued.push_back(std::move(event));
    return true;
  }
  void stop_typing(base::Uuid channel) override { typing_stopped.push_back(channel); }
  // Ignores the channel and keeps only the ids, so tests can count them.
  void remove_eyes(base::Uuid, std::vector<std::string> ids) override {
    eyes_removed.insert(eyes_removed.end(), ids.begin(), ids.end());
  }
  // Only the id is recorded; tests check that a claim was started, not what it carries.
  void start_room_claim(relay::TavrelEvent, std::string id) override {
    room_claims.push_back(std::move(id));
  }

  struct Subscribe {
    base::Uuid channel;
    std::optional<std::vector<std::uint16_t>> kinds;
    bool mention;
    std::uint64_t since;
  };
  std::set<base::Uuid> in_flight, idle_sessions, busy_sessions;
  std::vector<std::pair<base::Uuid, pool::ControlSignal>> signals;
  std::vector<base::Uuid> forgotten, unsubscribes, typing_stopped;
  std::vector<Subscribe> subscribes;
  std::vector<queue::QueuedEvent> queued;
  std::vector<std::string> eyes_removed, room_claims;
  bool shutdown = false;
};

class RoutingTest : public GateFixture {
 protected:
  // One rule, "chat", over every channel and kind 9, tagged "@rule". Events routed by it carry
  // that tag, which tells them apart from events queued as "@mention".
  RoutingTest() {
    filter::SubscriptionRule rule;
    rule.name = "chat";
    rule.channels = filter::ChannelScope::keyword("all");
    rule.kinds = {9};
    rule.prompt_tag = "@rule";
    rules.push_back(std::move(rule));
  }

  nostr::Event event(const nostr::Keys& by, std::uint16_t kind, std::string content,
                     std::vector<nostr::Tag> tags = {}, std::uint64_t created_at = 1000) {
    return nostr::sign_event({kind, std::move(content), std::move(tags), created_at}, by).value();
  }
  // The p tag with the agent's hex key, which marks an event as naming the agent.
  nostr::Tag names_agent_tag() const { return {"p", agent_keys->public_key().to_hex()}; }

  // An empty subscription defaults to the channel's own string, as for a channel subscription. The
  // context is rebuilt from the fixture's current fields on each call. `rt.block_on` runs the
  // routing to its end.
  RouteResult route(nostr::Event e, base::Uuid channel, std::string subscription = {},
                    bool claimed = false, bool host_task = false) {
    if (subscription.empty()) subscription = channel.to_string();
    RoutingContext context{config,
                           agent_keys->public_key().to_hex(),
                           rules,
                           room_posts_on,
                           gate,
                           membership,
                           {subscribed, removed},
                           warned,
                           ports,
                           &asked,
                           &log_repeats};
    InboundEvent inbound{{std::move(e), channel, std::move(subscription)}, claimed, host_task};
    return rt.block_on(route_inbound(std::move(inbound), context));
  }

  config::Config config{nostr::Keys::generate()};
  std::vector<filter::SubscriptionRule> rules;
  // Only the owner passes the default gate; tests that need strangers to pass replace it.
  AuthorGate gate = make_gate(RespondTo::OwnerOnly);
  MembershipState membership;
  // Only `kStream` starts out subscribed, and nothing starts out removed.
  std::set<base::Uuid> subscribed{kStream}, removed;
  FakePorts ports;
  nostr::Keys stranger = nostr::Keys::generate();
  bool room_posts_on = false;
  room_posts::Asked asked;
  // The repeat collapser's clock. Tests move it forward by hand, then call `flush_due`.
  log::RepeatedLines::Instant repeats_now{};
  log::RepeatedLines log_repeats{[this] { return repeats_now; }};
};

TEST_F(RoutingTest, EachStepStopsWhereItShould) {
  const nostr::Keys& agent = *agent_keys;
  // The membership subscription id. Membership kinds are honoured only on events that arrive under
  // it.
  const std::string sub(relay::kMembershipSubId);
  struct Case {
    const char* name;
    nostr::Event event;
    base::Uuid channel;
    std::string subscription;
    bool claimed, host_task;
    RouteEnd end;
    Level level;
    std::string line;  // empty: no line to look for
  };
  const Case cases[] = {
      {"forged removal on a channel subscription",
       event(stranger, relay::kMembershipRemovedKind, "", {{"h", kStream.to_string()}}), kStream,
       "", false, false, RouteEnd::MembershipKindDropped, Level::kDebug,
       "membership kind outside the membership subscription — dropping"},
      {"self-authored", event(agent, 9, "hi"), kStream, "", false, false, RouteEnd::SelfAuthored,
       Level::kDebug, "dropping self-authored event"},
      {"own host task passes the gate", event(agent, 9, "task"), kStream, "", false, true,
       RouteEnd::Queued, Level::kDebug, ""},
      {"command from the owner", event(owner_keys, 9, " \n!cancel\t", {names_agent_tag()}), kStream,
       "", false, false, RouteEnd::Command, Level::kWarn,
       "!cancel received but no in-flight task — no-op"},
      {"command from a stranger is a message", event(stranger, 9, "!shutdown", {names_agent_tag()}),
       kStream, "", false, false, RouteEnd::AuthorGate, Level::kDebug,
       "inbound author gate — dropping event"},
      {"capitalised command", event(owner_keys, 9, "!Shutdown", {names_agent_tag()}), kStream, "",
       false, false, RouteEnd::Queued, Level::kDebug, ""},
      {"command with more words", event(owner_keys, 9, "!rotate now", {names_agent_tag()}), kStream,
       "", false, false, RouteEnd::Queued, Level::kDebug, ""},
      {"command without the p tag", event(owner_keys, 9, "!shutdown"), kStream, "", false, false,
       RouteEnd::Queued, Level::kDebug, ""},
      {"reset marker outside a DM", event(owner_keys, kConversationResetKind, ""), kStream, "",
       false, false, RouteEnd::ResetMarker, Level::kWarn,
       "conversation reset marker outside a DM — ignoring"},
      {"no rule", event(owner_keys, 7, "+"), kStream, "", false, false, RouteEnd::NoRule,
       Level::kDebug, "event matched no rule — dropping"},
      {"claimed skips the filter", event(owner_keys, 7, "+"), kStream, "", true, false,
       RouteEnd::Queued, Level::kDebug, ""},
      {"a rule matches", event(owner_keys, 9, "hello"), kDm, "", false, false, RouteEnd::Queued,
       Level::kDebug, ""},
      {"membership notification", event(stranger, relay::kMembershipAddedKind, ""), kDm, sub, false,
       false, RouteEnd::Membership, Level::kInfo,
       "membership notification: subscribing to new channel"},
  };
  // The cases share one fake, so queued events pile up across cases. Six cases end Queued: own
  // host task, capitalised, more words, no p tag, claimed, and a rule match.
  for (const Case& c : cases) {
    logs.clear();
    const RouteResult result = route(c.event, c.channel, c.subscription, c.claimed, c.host_task);
    EXPECT_EQ(result.end, c.end) << c.name;
    if (!c.line.empty()) {
      EXPECT_TRUE(logs.contains(c.level, kHarnessLogTarget, c.line)) << c.name;
    }
  }
  // The stranger's "!shutdown" was gated, and the owner's variants were routed as messages, so no
  // shutdown was requested.
  EXPECT_FALSE(ports.shutdown);
  EXPECT_TRUE(ports.unsubscribes.empty()) << "the forged removal changed nothing";
  // The forged removal left `kStream` subscribed.
  EXPECT_TRUE(subscribed.contains(kStream));
  // The claimed event is fifth in the queue, index 4, and carries "@mention" even though kind 7
  // matches no rule. The rule-matched DM is sixth, index 5.
  ASSERT_EQ(ports.queued.size(), 6u);
  EXPECT_EQ(ports.queued[4].prompt_tag, "@mention") << "claimed";
  EXPECT_EQ(ports.queued[5].prompt_tag, "@rule");
  EXPECT_EQ(ports.queued[5].channel, kDm);
}

// What anyone can send over and over to have it dropped with a warning (a reset marker outside a
// DM, an event in a channel whose type cannot be resolved, one that a broken rule filter fails):
// each warning is written once per interval, then counted.
TEST_F(RoutingTest, RepeatedDropWarningsAreWrittenOnceThenCounted) {
  // Anyone passes the gate, so the warnings come from later steps. The broken rule's filter is one
  // byte over `kMaxFilterBytes` and covers kind 7, which the chat rule does not.
  gate = make_gate(RespondTo::Anyone);
  filter::SubscriptionRule broken;
  broken.name = "broken";
  broken.channels = filter::ChannelScope::keyword("all");
  broken.kinds = {7};
  broken.filter = std::string(filter::kMaxFilterBytes + 1, 'x');
  rules.push_back(std::move(broken));
  constexpr std::size_t kEach = 20;
  for (std::size_t i = 0; i < kEach; ++i) {
    const std::string text = std::to_string(i);
    // Each round sends four events, made distinct by their text. The first is a reset marker
    // outside a DM. The second is a kind-9 event on `kUnknown`, whose channel type is unresolved,
    // so it is gated as a DM. The third is a kind 7 that the broken filter fails closed. The
    // fourth is a DM from a fresh key.
    EXPECT_EQ(route(event(stranger, kConversationResetKind, text), kStream).end,
              RouteEnd::ResetMarker);
    EXPECT_EQ(route(event(stranger, 9, text), kUnknown).end, RouteEnd::AuthorGate);
    EXPECT_EQ(route(event(stranger, 7, text), kStream).end, RouteEnd::NoRule);
    // A fresh key for every DM: a new pair each time, so only the collapsing bounds the lines.
    EXPECT_EQ(route(event(nostr::Keys::generate(), 9, text), kDm).end, RouteEnd::AuthorGate);
  }
  // `first` is the line written at the first occurrence, and `kind` is the text repeated in the
  // summary. The filter's summary names the broken rule as "[rule 1]", its index after the chat
  // rule.
  struct Line {
    std::string_view target;
    std::string first;
    std::string kind;
  };
  const std::string reset = "conversation reset marker outside a DM — ignoring";
  const std::string unresolved =
      "channel type unresolved — treating as DM for author gate (fail closed)";
  const std::string filter_error =
      "filter expression error; failing closed (no match for any rule)";
  const Line lines[] = {
      {kHarnessLogTarget, reset, reset},
      {kHarnessLogTarget, unresolved, unresolved},
      {"tavrel_acp::filter", filter_error, filter_error + " [rule 1]"},
  };
  // At 59s the 60s interval has not closed, so flushing writes no summaries and only the first
  // occurrences are present.
  repeats_now += 59s;
  log_repeats.flush_due();
  for (const Line& line : lines) {
    EXPECT_EQ(logs.find(Level::kWarn, line.target, line.first).size(), 1u) << line.first;
  }
  // The DM warning: once for the first pair; the stranger's own later DMs and the fresh keys'
  // are not written again within the interval.
  EXPECT_EQ(logs.find(Level::kWarn, kHarnessLogTarget, kDmWarning).size(), 1u);
  std::size_t warnings = 0;
  for (const log::Record& record : logs.records()) warnings += record.level == Level::kWarn;
  // Three first lines plus the one DM warning make four warnings in total.
  EXPECT_EQ(warnings, std::size(lines) + 1);

  // At 60s the interval closes. Each kind was seen 20 times and written once, so its summary
  // reports 19 more.
  repeats_now += 1s;
  log_repeats.flush_due();
  for (const Line& line : lines) {
    EXPECT_TRUE(logs.contains(
        Level::kWarn, line.target,
        "repeated " + std::to_string(kEach - 1) + " more time(s) within 60s: " + line.kind))
        << line.kind;
  }
  // The stranger's first DM (unknown channel type) and the fresh keys' first DMs are new pairs;
  // the stranger's later ones were never warned about.
  EXPECT_TRUE(logs.contains(Level::kWarn, kHarnessLogTarget,
                            "repeated " + std::to_string(kEach) +
                                " more time(s) within 60s: " + std::string(kDmWarning)));
}

TEST_F(RoutingTest, RoomPostsAreOfferedOnceAndRoutedOnlyWhenClaimed) {
  // With room posts on, a post that names nobody goes to a claim task instead of the queue.
  room_posts_on = true;
  const nostr::Event open_post = event(owner_keys, 9, "anyone around?");
  EXPECT_EQ(route(open_post, kStream).end, RouteEnd::RoomPost);
  EXPECT_EQ(route(open_post, kStream).end, RouteEnd::RoomPost) << "a second copy";
  // The second copy found its id already asked about, so only one claim was started.
  EXPECT_EQ(ports.room_claims, std::vector<std::string>{open_post.id.to_hex()});

  // A post naming someone else is dropped without a line; so is the agent's own room post under
  // --no-ignore-self.
  logs.clear();
  const nostr::Keys bob = nostr::Keys::generate();
  EXPECT_EQ(route(event(owner_keys, 9, "bob?", {{"p", bob.public_key().to_hex()}}), kStream).end,
            RouteEnd::RoomPost);
  // With self-ignoring off, the agent's own post passes the self check, yet it still ends as a
  // room post without a claim.
  config.ignore_self = false;
  EXPECT_EQ(route(event(*agent_keys, 9, "me?"), kStream).end, RouteEnd::RoomPost);
  // Neither the post naming bob nor the agent's own post started a claim.
  EXPECT_EQ(ports.room_claims.size(), 1u);
  for (const auto& record : logs.records()) EXPECT_NE(record.target, kHarnessLogTarget);

  // Handed back claimed: routed past the filter; a post naming the agent is routed as usual.
  EXPECT_EQ(route(open_post, kStream, {}, true).end, RouteEnd::Queued);
  EXPECT_EQ(route(event(owner_keys, 9, "you?", {names_agent_tag()}), kStream).end,
            RouteEnd::Queued);
  // The claimed post is queued as "@mention". The post naming the agent is queued as "@rule".
  ASSERT_EQ(ports.queued.size(), 2u);
  EXPECT_EQ(ports.queued[0].prompt_tag, "@mention");
  EXPECT_EQ(ports.queued[1].prompt_tag, "@rule");
}

TEST_F(RoutingTest, OwnerCommandsFromManagers) {
  // Every command carries the p tag naming the agent, and each call starts with empty logs.
  const auto command = [&](const nostr::Keys& by, std::string text, base::Uuid channel) {
    logs.clear();
    return route(event(by, 9, std::move(text), {names_agent_tag()}), channel).end;
  };
  // "!rotate" with a turn in flight rotates it; without one it invalidates idle sessions.
  ports.in_flight = {kStream};
  ports.idle_sessions = {kDm};
  // On `kStream`, the in-flight turn gets Rotate. On `kDm`, which has no turn, Rotate is still
  // sent and fails, so the idle session is invalidated instead. Both channels are forgotten.
  EXPECT_EQ(command(owner_keys, "!rotate", kStream), RouteEnd::Command);
  EXPECT_TRUE(logs.contains(Level::kInfo, kHarnessLogTarget,
                            "!rotate received — cancelling in-flight turn and rotating session"));
  // The trailing newline does not stop the text being read as a command.
  EXPECT_EQ(command(owner_keys, "!rotate\n", kDm), RouteEnd::Command);
  const auto idle = logs.find(Level::kInfo, kHarnessLogTarget,
                              "!rotate received — invalidated idle channel session(s)");
  ASSERT_EQ(idle.size(), 1u);
  EXPECT_EQ(ports.forgotten, (std::vector<base::Uuid>{kStream, kDm}));
  ASSERT_EQ(ports.signals.size(), 2u);
  EXPECT_EQ(ports.signals[0].second, pool::ControlSignal{pool::ControlSignal::Rotate{}});

  // "!cancel" reaches only its own channel's turn.
  ports.in_flight = {kDm};
  EXPECT_EQ(command(owner_keys, "!cancel", kStream), RouteEnd::Command);
  EXPECT_TRUE(ports.in_flight.contains(kDm)) << "the other channel's turn runs on";
  EXPECT_EQ(command(owner_keys, "!cancel", kDm), RouteEnd::Command);
  EXPECT_EQ(ports.signals.back(),
            std::make_pair(kDm, pool::ControlSignal{pool::ControlSignal::Cancel{}}));

  EXPECT_EQ(command(owner_keys, "!shutdown", kStream), RouteEnd::Command);
  EXPECT_TRUE(ports.shutdown);
  EXPECT_TRUE(logs.contains(Level::kInfo, kHarnessLogTarget,
                            "shutdown command from owner — exiting gracefully"));
  // None of the commands, from either channel, reached the queue.
  EXPECT_TRUE(ports.queued.empty()) << "commands never become turns";
}

TEST_F(RoutingTest, OwnerKeyInAnotherCaseIsAManagerButNoManagerWithoutOwner) {
  // The owner key stored in uppercase still matches the lowercase key. A cache without an owner
  // has no managers.
  const OwnerCache upper(base::ascii_uppercase(owner));
  EXPECT_TRUE(rt.block_on(upper.is_manager(owner)));
  const OwnerCache none(std::nullopt);
  EXPECT_FALSE(rt.block_on(none.is_manager(owner)));
  OwnerCache broker_decides(owner);
  // The broker's answer counts only with a broker grant, and this cache has none.
  broker_decides.set_manager_from_broker(true);
  EXPECT_FALSE(rt.block_on(broker_decides.is_manager(owner))) << "no broker: nobody";
}

TEST_F(RoutingTest, MembershipNotifications) {
  const std::string sub(relay::kMembershipSubId);
  const base::Uuid fresh = *base::Uuid::parse("44444444-4444-4444-8444-444444444444");
  // Each notification comes from a stranger, with an h tag naming the channel, under the
  // membership subscription. The event is returned so it can be replayed.
  const auto notify = [&](std::uint16_t kind, base::Uuid channel, std::uint64_t ts) {
    const nostr::Event e = event(stranger, kind, "", {{"h", channel.to_string()}}, ts);
    route(e, channel, sub);
    return e;
  };
  // An addition the rules cover subscribes from the notification's time.
  const nostr::Event added = notify(relay::kMembershipAddedKind, fresh, 500);
  ASSERT_EQ(ports.subscribes.size(), 1u);
  EXPECT_EQ(ports.subscribes[0].since, 500u);
  ASSERT_TRUE(ports.subscribes[0].kinds);
  EXPECT_TRUE(std::ranges::count(*ports.subscribes[0].kinds, 9)) << "the rule's kind";
  EXPECT_TRUE(subscribed.contains(fresh));
  // Replaying the same event is caught by its id before anything is applied.
  route(added, fresh, sub);
  EXPECT_TRUE(logs.contains(Level::kDebug, kHarnessLogTarget,
                            "skipping duplicate membership notification (same event_id)"));
  // A removal older than the addition is stale; one at the same time is applied.
  notify(relay::kMembershipRemovedKind, fresh, 499);
  EXPECT_TRUE(logs.contains(Level::kDebug, kHarnessLogTarget,
                            "skipping stale membership notification (older than newest)"));
  EXPECT_TRUE(ports.unsubscribes.empty());

  // One queued event on the removed channel and one on `kStream`. Only the first should be
  // drained, leaving its single id for eye removal.
  ports.queued.push_back({event(stranger, 9, "a"), "@rule", {}, fresh});
  ports.queued.push_back({event(stranger, 9, "b"), "@rule", {}, kStream});
  ports.idle_sessions = {fresh};
  // An equal time (500) is not stale, so this removal is applied.
  notify(relay::kMembershipRemovedKind, fresh, 500);
  EXPECT_EQ(ports.unsubscribes, std::vector<base::Uuid>{fresh});
  EXPECT_FALSE(subscribed.contains(fresh));
  EXPECT_TRUE(removed.contains(fresh));
  EXPECT_EQ(ports.eyes_removed.size(), 1u);
  EXPECT_EQ(ports.queued.size(), 1u) << "only the removed channel's queue drains";
  EXPECT_EQ(ports.forgotten, std::vector<base::Uuid>{fresh});
  EXPECT_EQ(ports.typing_stopped, std::vector<base::Uuid>{fresh});
  const auto cleaned =
      logs.find(Level::kInfo, kHarnessLogTarget, "cleaned up after membership removal");
  ASSERT_EQ(cleaned.size(), 1u);

  // An addition for a subscribed channel subscribes nothing but leaves the removed set.
  removed.insert(kStream);
  notify(relay::kMembershipAddedKind, kStream, 600);
  EXPECT_TRUE(logs.contains(Level::kDebug, kHarnessLogTarget,
                            "membership notification: channel already subscribed"));
  EXPECT_FALSE(removed.contains(kStream));
  EXPECT_EQ(ports.subscribes.size(), 1u);
}

TEST_F(RoutingTest, HostTaskCheckNeedsAScheduledTaskAndAnAnsweringBroker) {
  const std::string agent = agent_keys->public_key().to_hex();
  // A scheduled task by the agent, marked by its client and schedule tags. Without a broker grant
  // it is never a host task.
  const nostr::Event task =
      event(*agent_keys, 9, "run", {{"client", "tavrel-agent-run", "x", agent}, {"schedule", "d"}});
  EXPECT_FALSE(rt.block_on(is_host_task(task, agent, *owners))) << "no broker grant";

  // The grant points at a socket path in an empty temporary directory.
  test::TempDir dir;  // a broker socket nobody listens on
  OwnerCache with_broker =
      OwnerCache(owner).with_device_broker(std::make_shared<const pool::KeelbrookProcessGrant>(
          pool::KeelbrookProcessGrant::make((dir.path() / "broker.sock").string(), base::Uuid{},
                                            base::SecretBytes(std::size_t{32}))
              .value()));
  const auto failures = [&] {
    std::size_t n = 0;
    for (const auto& r : logs.records()) {
      n += r.level == Level::kWarn && r.message.starts_with("host task check failed: ");
    }
    return n;
  };
  // A plain event never reaches the broker check, so no failure is logged.
  EXPECT_FALSE(rt.block_on(is_host_task(event(*agent_keys, 9, "plain"), agent, with_broker)));
  EXPECT_EQ(failures(), 0u) << "not a scheduled task: no question";
  // The task does reach the broker, which cannot be reached; that writes one warning, and the
  // answer is no.
  EXPECT_FALSE(rt.block_on(is_host_task(task, agent, with_broker)));
  EXPECT_EQ(failures(), 1u) << "an unreachable broker: no mark";
}

TEST(MembershipIds, TwoGenerationsOfIds) {
  MembershipState state;
  // `seen_before` reports whether an id was recorded before, and records it.
  EXPECT_FALSE(state.seen_before("first"));
  for (int i = 1; i < 1000; ++i) state.seen_before("a" + std::to_string(i));
  // "first" plus 999 "a" ids make 1000 distinct ids, and "first" is still remembered. After 2000
  // more, it is forgotten.
  EXPECT_TRUE(state.seen_before("first")) << "after 1000 distinct ids";
  for (int i = 0; i < 2000; ++i) state.seen_before("b" + std::to_string(i));
  EXPECT_FALSE(state.seen_before("first")) << "after 2000 more";
  std::uint64_t newest = 0;
  const base::Uuid channel{};
  // `stale` keeps the newest time per channel in `newest`. 10 is not stale, 10 again is not, and 9
  // is, leaving `newest` at 10.
  EXPECT_FALSE(state.stale(channel, 10, &newest));
  EXPECT_FALSE(state.stale(channel, 10, &newest)) << "an equal time is not stale";
  EXPECT_TRUE(state.stale(channel, 9, &newest));
  EXPECT_EQ(newest, 10u);
}

TEST_F(RoutingTest, ConversationResetInADm) {
  // An idle session and two queued events on the DM channel, all of which the reset should clear.
  ports.idle_sessions = {kDm};
  ports.queued.push_back({event(owner_keys, 9, "a"), "@rule", {}, kDm});
  ports.queued.push_back({event(owner_keys, 9, "b"), "@rule", {}, kDm});
  EXPECT_EQ(route(event(owner_keys, kConversationResetKind, ""), kDm).end, RouteEnd::ResetMarker);
  EXPECT_EQ(ports.forgotten, std::vector<base::Uuid>{kDm});
  EXPECT_TRUE(ports.queued.empty());
  const auto reset =
      logs.find(Level::kInfo, kHarnessLogTarget, "conversation reset — rotating channel session");
  ASSERT_EQ(reset.size(), 1u);
  // The debug line appears only because queued events were dropped.
  EXPECT_TRUE(logs.contains(Level::kDebug, kHarnessLogTarget,
                            "conversation reset dropped queued DM events"));

  // While the channel's turn runs on a busy agent: the turn rotates, the reset is deferred; a
  // second reset finds the control channel used and nothing queued.
  logs.clear();
  ports.in_flight = {kDm};
  ports.busy_sessions = {kDm};
  // The first reset signals the in-flight turn, which erases it, and defers the reset for the busy
  // session. The second reset finds no turn to signal.
  route(event(owner_keys, kConversationResetKind, "", {}, 1001), kDm);
  route(event(owner_keys, kConversationResetKind, "", {}, 1002), kDm);
  EXPECT_EQ(
      logs.find(Level::kInfo, kHarnessLogTarget, "conversation reset — rotating channel session")
          .size(),
      2u);
  // The queue is empty this time, so neither reset writes the drop line.
  EXPECT_FALSE(logs.contains(Level::kDebug, kHarnessLogTarget,
                             "conversation reset dropped queued DM events"));
  EXPECT_TRUE(ports.in_flight.empty());
}

}  // namespace
}  // namespace tavrel
