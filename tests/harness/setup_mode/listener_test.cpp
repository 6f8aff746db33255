// The setup listener's handling of relay items, on a relay handle whose event and command
// channels the test holds: nudges in the right thread and only once per event, the events that
// get none, membership changes (from the membership subscription only), a nudge too large to
// build, a dropped connection, and a relay task that is gone.
#include "setup_mode/listener.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "relay/wire.hpp"
#include "runtime/kit_fixture.hpp"
#include "runtime/task.hpp"
#include "runtime/time.hpp"
#include "support/fake_transport.hpp"

namespace tavrel::setup_mode {
namespace {

using namespace std::chrono_literals;
using log::Level;
using relay::RelayCommand;

// Feeds relay items to a SetupListener and reads back the RelayCommands it queues, with no
// network. start() builds a HarnessRelay from channel halves whose other ends the fixture keeps,
// so a test can push events (or nullopt for a drop) and drain commands. handle() runs
// handle_setup_event for one item to completion. queued() drains every pending command and
// nudges() keeps only the publishes, so each check sees only what the latest steps produced.
// mention() signs a channel event from another person that tags the agent.
const base::Uuid kChannel = *base::Uuid::parse("5b8c7a2e-1f3d-4c6b-9a0e-2d4f6a8c0e1b");
const base::Uuid kJoined = *base::Uuid::parse("22222222-2222-4222-8222-222222222222");
// Each wait for a command is bounded, so a command that never comes fails the test instead of
// hanging it.
constexpr auto kCommandWait = 5s;

// Tags are flattened to plain string vectors so they can be compared with a literal.
std::vector<std::vector<std::string>> tags_of(const nostr::Event& event) {
  std::vector<std::vector<std::string>> out;
  for (const auto& tag : event.tags) out.push_back(tag.values());
  return out;
}

class SetupListenerTest : public ::testing::Test {
 protected:
  // The default payload has one env-key requirement, and by default anyone may trigger a nudge.
  void start(SetupPayload payload = {"Ada", "k", {{requirements::EnvKey{"KEY"}}}},
             config::RespondTo mode = config::RespondTo::Anyone) {
    // Events travel as optionals because nullopt is how a test signals a dropped connection.
    auto [etx, erx] = runtime::channel<std::optional<relay::TavrelEvent>>(16);
    auto [ctx, crx] = runtime::channel<RelayCommand>(relay::kCommandChannelCapacity);
    events.emplace(std::move(etx));
    commands.emplace(std::move(crx));
    // The REST transport answers 200 with "[]" to every call; there is no control channel, auth
    // tag or background task.
    relay::HarnessRelay relay(relay::HarnessRelay::Parts{
        .events = std::move(erx),
        .control = std::nullopt,
        .commands = std::move(ctx),
        .http = test::FakeTransport::answering(200, "[]"),
        .relay_url = "ws://relay.test",
        .keys = agent,
        .auth_tag = std::nullopt,
        .task = std::nullopt,
    });
    config::Config config(agent->clone());
    config.respond_to = mode;
    const relay::DiscoveredChannels discovered{{kChannel, {"general", "stream"}}};
    // The author gate resolves channel info from the one discovered channel. Its owner cache is
    // empty, which under OwnerOnly lets nobody through.
    AuthorGate gate{.channels = pool::ChannelInfoResolver(relay.rest_client(), discovered),
                    .rest = relay.rest_client(),
                    .owners = std::make_shared<const OwnerCache>(std::nullopt),
                    .mode = mode,
                    .agent_hex = agent->public_key().to_hex()};
    auto rules = build_setup_subscription_rules(config);
    listener = std::make_unique<SetupListener>(std::move(config), std::move(payload), agent,
                                               std::move(relay), std::move(gate), std::move(rules));
  }

  nostr::Event mention(std::vector<nostr::Tag> more = {}, std::uint16_t kind = 9,
                       const nostr::Keys* by = nullptr) {
    nostr::EventTemplate t;
    t.kind = kind;
    // The counter makes each event's content, and so its id, unique; the nudged record tracks
    // events by id.
    t.content = "hello " + std::to_string(++made);
    // Every mention starts with the channel tag and the agent's "p" tag; extra tags come after
    // them.
    t.tags = {{"h", kChannel.to_string()}, {"p", agent_hex()}};
    t.tags.insert(t.tags.end(), more.begin(), more.end());
    return *nostr::sign_event(std::move(t), by ? *by : person);
  }

  relay::TavrelEvent on_channel(nostr::Event event) {
    // Items arrive on the channel's own subscription id, which is what separates them from
    // membership notices.
    return {std::move(event), kChannel, relay::channel_sub_id(kChannel)};
  }

  void handle(relay::TavrelEvent event) {
    rt.block_on(handle_setup_event(*listener, std::move(event)));
  }

  // The commands queued so far.
  std::vector<RelayCommand> queued() {
    std::vector<RelayCommand> out;
    while (auto c = commands->try_recv()) out.push_back(std::move(*c));
    return out;
  }

  std::vector<nostr::Event> nudges() {
    std::vector<nostr::Event> out;
    for (auto& c : queued()) {
      if (auto* p = std::get_if<RelayCommand::PublishEvent>(&c.value)) out.push_back(p->event);
    }
    return out;
  }

  std::string agent_hex() const { return agent->public_key().to_hex(); }

  runtime::Runtime rt{runtime::test::small_runtime()};
  std::shared_ptr<const nostr::Keys> agent =
      std::make_shared<const nostr::Keys>(nostr::Keys::generate());
  nostr::Keys person = nostr::Keys::generate();
  std::optional<runtime::Sender<std::optional<relay::TavrelEvent>>> events;
  std::optional<relay::CommandReceiver> commands;
  std::unique_ptr<SetupListener> listener;
  log::CaptureSink logs{"trace"};
  int made = 0;
};

TEST_F(SetupListenerTest, OneNudgePerMentionInItsThread) {
  start();
  const std::string author = person.public_key().to_hex();
  // A valid nudge is a kind-9 event signed by the agent with the payload's nudge body. Its tags
  // are exactly the channel, an "e" reply to the thread and a "p" for the author, and its log
  // record names the channel and the triggering event.
  auto expect_nudge = [&](const nostr::Event& trigger, const std::string& thread) {
    auto sent = nudges();
    ASSERT_EQ(sent.size(), 1u);
    const nostr::Event& nudge = sent[0];
    EXPECT_EQ(nudge.kind, 9);
    EXPECT_EQ(nudge.pubkey, agent->public_key());
    EXPECT_TRUE(nostr::has_valid_id(nudge) && nostr::has_valid_signature(nudge));
    EXPECT_EQ(nudge.content, listener->payload.nudge_body());
    EXPECT_EQ(tags_of(nudge),
              (std::vector<std::vector<std::string>>{
                  {"h", kChannel.to_string()}, {"e", thread, "", "reply"}, {"p", author}}));
    auto published = logs.find(Level::kInfo, kSetupLogTarget, "setup-mode: nudge published");
    ASSERT_FALSE(published.empty());
    EXPECT_EQ(published.back().field("channel_id")->value, kChannel.to_string());
    EXPECT_EQ(published.back().field("event_id")->value, trigger.id.to_hex());
  };

  // In the channel's timeline: the thread is the mention itself.
  const nostr::Event timeline = mention();
  handle(on_channel(timeline));
  expect_nudge(timeline, timeline.id.to_hex());
  // The same event again gets none.
  handle(on_channel(timeline));
  EXPECT_TRUE(nudges().empty());
  EXPECT_EQ(
      logs.find(Level::kDebug, kSetupLogTarget, "setup-mode: skipping already-nudged event").size(),
      1u);

  // Inside a thread: the root, not the mention or its parent.
  const std::string root(64, 'a'), parent(64, 'b');
  // With both a reply and a root marker, the nudge replies to the root.
  const nostr::Event in_thread =
      mention({{"e", parent, "", "reply"}, {"e", root, "", "root"}}, 46010);
  handle(on_channel(in_thread));
  expect_nudge(in_thread, root);
  // Only a reply marker: that event stands for the root.
  const nostr::Event reply_only = mention({{"e", parent, "", "reply"}});
  handle(on_channel(reply_only));
  expect_nudge(reply_only, parent);

  // Events that get none: another kind, an upper-case "p" tag, the agent's own event.
  nostr::EventTemplate upper;
  upper.kind = 9;
  upper.tags = {{"h", kChannel.to_string()}, {"P", agent_hex()}};
  nostr::Event own = mention({}, 9, agent.get());
  own.tags.push_back({"p", agent_hex()});  // signing drops a self-mention
  for (auto event : {mention({}, 40002), *nostr::sign_event(upper, person), own}) {
    handle(on_channel(std::move(event)));
  }
  EXPECT_TRUE(nudges().empty());
}

TEST_F(SetupListenerTest, AFailedNudgeIsNotRetriedForTheSameEvent) {
  start();
  // A root id that is not hex makes building fail. The event is still recorded, so the second
  // delivery is only skipped, not tried again.
  const nostr::Event bad_root = mention({{"e", "not-hex", "", "root"}});
  handle(on_channel(bad_root));
  handle(on_channel(bad_root));
  EXPECT_TRUE(nudges().empty());
  bool warned = false;
  for (const auto& r : logs.records()) {
    warned |= r.level == Level::kWarn &&
              r.message.starts_with("setup-mode: failed to publish nudge: invalid root event id: ");
  }
  EXPECT_TRUE(warned);
  EXPECT_EQ(
      logs.find(Level::kDebug, kSetupLogTarget, "setup-mode: skipping already-nudged event").size(),
      1u);
}

TEST_F(SetupListenerTest, ANudgeTooLargeToBuildIsLoggedAndNothingIsPosted) {
  // A 70000-byte first payload field makes the nudge too large to build.
  start({std::string(70000, 'x'), "k", {}});
  handle(on_channel(mention()));
  EXPECT_TRUE(nudges().empty());
  bool warned = false;
  for (const auto& r : logs.records()) {
    warned |=
        r.level == Level::kWarn && r.message.starts_with(
                                       "setup-mode: failed to publish nudge: failed to build setup "
                                       "nudge: ");
  }
  EXPECT_TRUE(warned);
}

TEST_F(SetupListenerTest, ARefusedAuthorIsRefusedOnEveryDelivery) {
  // Owner-only with no owner resolved: nobody gets through.
  start({"Ada", "k", {}}, config::RespondTo::OwnerOnly);
  const nostr::Event event = mention();
  handle(on_channel(event));
  handle(on_channel(event));
  EXPECT_TRUE(nudges().empty());
  EXPECT_EQ(
      logs.find(Level::kDebug, kSetupLogTarget, "setup-mode: event filtered by author gate").size(),
      2u);
  // The refused event never enters the nudged record, so each delivery is judged again.
  EXPECT_TRUE(listener->nudged.empty());
}

TEST_F(SetupListenerTest, MembershipChangesComeOnlyFromTheMembershipSubscription) {
  start();
  // Membership notices name the joined channel and the agent, signed by the other person.
  auto notification = [&](std::uint16_t kind, std::string sub) {
    nostr::EventTemplate t;
    t.kind = kind;
    t.tags = {{"h", kJoined.to_string()}, {"p", agent_hex()}};
    return relay::TavrelEvent{*nostr::sign_event(t, person), kJoined, std::move(sub)};
  };
  const std::string membership(relay::kMembershipSubId);

  // Posted on a channel subscription, the same kinds change nothing.
  handle(notification(relay::kMembershipAddedKind, relay::channel_sub_id(kChannel)));
  handle(notification(relay::kMembershipRemovedKind, relay::channel_sub_id(kChannel)));
  EXPECT_TRUE(queued().empty());

  // On the membership subscription, an added notice queues one Subscribe for the channel, with the
  // mention filter and no since value.
  handle(notification(relay::kMembershipAddedKind, membership));
  auto sent = queued();
  ASSERT_EQ(sent.size(), 1u);
  const auto* subscribe = std::get_if<RelayCommand::Subscribe>(&sent[0].value);
  ASSERT_TRUE(subscribe);
  EXPECT_EQ(subscribe->channel, kJoined);
  EXPECT_TRUE(subscribe->mention_filter);
  EXPECT_FALSE(subscribe->since) << "the startup watermark applies";
  EXPECT_TRUE(logs.contains(Level::kInfo, kSetupLogTarget,
                            "setup-mode: subscribed to new channel " + kJoined.to_string()));

  // A removal unsubscribes, whether or not the channel was subscribed.
  handle(notification(relay::kMembershipRemovedKind, membership));
  sent = queued();
  ASSERT_EQ(sent.size(), 1u);
  const auto* unsubscribe = std::get_if<RelayCommand::Unsubscribe>(&sent[0].value);
  ASSERT_TRUE(unsubscribe);
  EXPECT_EQ(unsubscribe->channel, kJoined);
}

TEST_F(SetupListenerTest, ADropAsksForAReconnectAndALostRelayEndsWithAnError) {
  start();
  // Both items fit in the 16-slot event channel before the loop starts: first a drop, then a
  // mention.
  ASSERT_TRUE(events->try_send(std::nullopt));
  ASSERT_TRUE(events->try_send(on_channel(mention())));
  auto result = rt.block_on(runtime::owned([&]() -> runtime::awaitable<expected<void, FatalError>> {
    auto ex = co_await boost::asio::this_coro::executor;
    // The loop runs as its own task, so this coroutine can watch the commands it queues.
    auto loop = runtime::spawn(ex, run_setup_events(*listener));
    // The reconnect request, then the nudge: the listener went on after the drop.
    auto first = co_await runtime::with_timeout(kCommandWait, commands->recv());
    CO_ASSERT(first && *first && (*first)->is<RelayCommand::Reconnect>());
    auto second = co_await runtime::with_timeout(kCommandWait, commands->recv());
    CO_ASSERT(second && *second && (*second)->is<RelayCommand::PublishEvent>());
    // The background task is gone: both of its channels close.
    commands.reset();
    events.reset();
    auto outcome = co_await loop.join();
    // The loop must end on its own, and its result is moved out as this coroutine's value.
    CO_ASSERT(outcome.finished());
    co_return std::move(*outcome.value);
  }));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text, "setup-mode relay background task is gone: Connection closed");
  // Two stream-end warnings are expected: one for the pushed drop and one after the event channel
  // closes.
  EXPECT_EQ(logs.find(Level::kWarn, kSetupLogTarget,
                      "setup-mode: relay event stream ended — requesting reconnect")
                .size(),
            2u);
  EXPECT_TRUE(logs.contains(Level::kError, kSetupLogTarget,
                            "setup-mode: relay background task is gone: Connection closed — "
                            "exiting"));
}

}  // namespace
}  // namespace tavrel::setup_mode
