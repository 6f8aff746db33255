// The workspace pulse and the workroom repositories of a turn over a fake relay: who asks, which
// channels the turn's context knows, when nothing is searched, and what running out of time logs.
#include <gtest/gtest.h>

#include <chrono>

#include "harness/pool/pool_fixture.hpp"
#include "pool/context/workroom_repositories.hpp"
#include "pool/context/workspace_pulse.hpp"

namespace tavrel::pool {
namespace {

using namespace test;

// Seeded in context() as the private channel "secret", whose messages must stay out of a stream
// turn's pulse.
const base::Uuid kPrivate = *base::Uuid::parse("22222222-3333-4444-8555-666666666666");

// Wall-clock Unix seconds, used to date chat messages relative to now.
std::uint64_t now_seconds() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

json tag(std::string a, std::string b) { return json::array({std::move(a), std::move(b)}); }

// A kind 39002 member list for a channel, built raw and unsigned, with a "d" tag first and then
// the given member tags.
json member_list(const base::Uuid& channel, json members) {
  json tags = json::array({tag("d", channel.to_string())});
  for (const json& m : members) tags.push_back(m);
  return {{"kind", 39002}, {"created_at", 1}, {"tags", tags}, {"pubkey", std::string(64, 'f')}};
}

// Signed kind 9 chat, dated 30 seconds before now so it counts as recent.
json chat(const nostr::Keys& author, const base::Uuid& channel, std::string text) {
  return signed_event(author, 9, now_seconds() - 30, {{"h", channel.to_string()}}, std::move(text));
}

// A kind 30633 event whose content is a JSON policy document listing the repositories; it is
// always tagged "d" and "h" with kChannel's text.
json policy(const nostr::Keys& author, std::vector<std::string> repos) {
  json document = {{"v", 1},
                   {"dispatch", "anyone"},
                   {"approvals", "owners"},
                   {"read", json::object()},
                   {"repositories", std::move(repos)}};
  return {{"kind", 30633},
          {"pubkey", author.public_key().to_hex()},
          {"created_at", 5},
          {"content", document.dump()},
          {"tags", json::array({tag("d", kChannelText), tag("h", kChannelText)})}};
}

class ContextSections : public PoolFixture {
 protected:
  // Seeds two channels, one stream and one private, so the pulse has known channels to look over.
  std::shared_ptr<PromptContext> context() {
    return make_context(
        ChannelInfoSeed{{kChannel, {"general", "stream"}}, {kPrivate, {"secret", "private"}}});
  }
  // A given type becomes channel info named "here"; nullopt stands for a channel not yet resolved.
  std::optional<std::string> pulse(queue::FlushBatch batch, std::optional<std::string> type,
                                   SharedPromptContext c) {
    std::optional<queue::PromptChannelInfo> info;
    if (type) info = queue::PromptChannelInfo{"here", *type};
    return run(fetch_workspace_pulse(std::move(batch), std::move(info), std::move(c)));
  }
  // Always reads for a batch holding one alice chat in kChannel, with a fresh context each call.
  std::optional<std::string> workroom(std::optional<std::string> type) {
    std::optional<queue::PromptChannelInfo> info;
    if (type) info = queue::PromptChannelInfo{"here", *type};
    return run(fetch_workroom_repositories(batch_of({chat(alice, kChannel, "hi")}), std::move(info),
                                           context()));
  }
  std::string alice_hex() const { return alice.public_key().to_hex(); }
};

TEST_F(ContextSections, PulseOfTheLastSenderOverTheChannelsTheContextKnows) {
  // Alice is a member of both seeded channels and has spoken in each.
  relay->set_events({member_list(kChannel, json::array({tag("p", alice_hex())})),
                     member_list(kPrivate, json::array({tag("p", alice_hex())})),
                     chat(alice, kChannel, "status is green"),
                     chat(alice, kPrivate, "private words")});
  auto section = pulse(batch_of({chat(alice, kChannel, "how are we doing?")}), "stream", context());
  ASSERT_TRUE(section);
  EXPECT_TRUE(section->starts_with("[Workspace Pulse]\nNow: "));
  // A channel is listed by its seeded name and its id in parentheses.
  EXPECT_NE(section->find("#general (" + kChannelText + ")"), std::string::npos);
  EXPECT_NE(section->find("status is green"), std::string::npos);
  EXPECT_EQ(section->find("private words"), std::string::npos);

  // The person's settings date the header.
  auto with_display = context();
  // Only the last part of the display settings is set, the 24-hour clock.
  with_display->date_time_display =
      core::DateTimeDisplay::from_parts(std::nullopt, std::nullopt, std::nullopt, "24h");
  auto dated = pulse(batch_of({chat(alice, kChannel, "x")}), "stream", with_display);
  ASSERT_TRUE(dated);
  // Takes the 40 characters starting at the "Now:" line.
  const auto now_line = dated->substr(dated->find("\nNow: "), 40);
  // Weekday names end in "day", so "day, " shows the weekday leads the date.
  EXPECT_NE(now_line.find("day, "), std::string::npos) << now_line;  // the weekday comes first

  // In a one-to-one direct message with the agent, private channels count too.
  const base::Uuid dm = *base::Uuid::parse("33333333-4444-4555-8666-777777777777");
  // The DM's members are exactly alice and the agent.
  relay->add(member_list(
      dm, json::array({tag("p", alice_hex()), tag("p", agent_keys->public_key().to_hex())})));
  // The batch is built for the DM channel, which the turn's read follows.
  queue::FlushBatch in_dm = batch_of({chat(alice, dm, "and the secret one?")}, dm);
  auto private_too = pulse(in_dm, "dm", context());
  ASSERT_TRUE(private_too);
  EXPECT_NE(private_too->find("private words"), std::string::npos);
}

TEST_F(ContextSections, NoPulseAndNoSearchWhenTheSwitchIsOffOrTheAgentAsks) {
  relay->set_events(
      {member_list(kChannel, json::array({tag("p", alice_hex())})), chat(alice, kChannel, "x")});
  auto off = context();
  off->workspace_pulse = false;
  // Each of these gives nullopt: the switch turned off, an empty batch, a batch whose last sender
  // is the agent, and a context with no known channels.
  EXPECT_EQ(pulse(batch_of({chat(alice, kChannel, "x")}), "stream", off), std::nullopt);
  EXPECT_EQ(pulse(queue::FlushBatch{}, "stream", context()), std::nullopt);
  EXPECT_EQ(pulse(batch_of({chat(alice, kChannel, "x"), chat(*agent_keys, kChannel, "mine")}),
                  "stream", context()),
            std::nullopt);
  auto unknown_channels = make_context();
  EXPECT_EQ(pulse(batch_of({chat(alice, kChannel, "x")}), "stream", unknown_channels),
            std::nullopt);
  // None of those cases reached the relay.
  EXPECT_TRUE(relay->requests().empty());
}

TEST_F(ContextSections, PulseOutOfTimeIsLoggedAndLeftOut) {
  relay->set_events(
      {member_list(kChannel, json::array({tag("p", alice_hex())})), chat(alice, kChannel, "x")});
  relay->script("/query", slow_reply());
  auto c = context();
  // A 60ms budget runs out on the slow reply.
  c->limits.workspace_pulse = 60ms;
  EXPECT_EQ(pulse(batch_of({chat(alice, kChannel, "x")}), "stream", c), std::nullopt);
  auto timed_out =
      logs.find(Level::kDebug, "tavrel_acp::pool", "workspace pulse timed out; omitted");
  ASSERT_EQ(timed_out.size(), 1u);
  ASSERT_NE(timed_out[0].field("channel"), nullptr);
  EXPECT_EQ(timed_out[0].field("channel")->value, kChannelText);
}

TEST_F(ContextSections, WorkroomRepositoriesOfAStreamOrUnresolvedChannelOnly) {
  // The member tag marks alice as "owner" in its fourth element, and her policy names one
  // repository.
  relay->set_events(
      {member_list(kChannel, json::array({json::array({"p", alice_hex(), "", "owner"})})),
       policy(alice, {"acme/app"})});
  auto stream = workroom("stream");
  ASSERT_TRUE(stream);
  EXPECT_TRUE(
      stream->starts_with("[Workroom Repositories]\nGitHub repository this workroom's "
                          "managers set up for it: `acme/app`.\n"));
  // Unresolved channel info gets the same section as a stream, found by a search of its own.
  EXPECT_EQ(workroom(std::nullopt), stream);  // not yet resolved: searched all the same
  // Two calls, one /query each; the fresh context per call keeps nothing between them.
  const auto searches = relay->requests("/query").size();
  EXPECT_EQ(searches, 2u);
  EXPECT_EQ(workroom("private"), std::nullopt);
  EXPECT_EQ(workroom("dm"), std::nullopt);
  // Private and DM channels give nothing and are not searched at all.
  EXPECT_EQ(relay->requests("/query").size(), searches);

  relay->script("/query", error_reply());
  // A failed search leaves the section out with no debug line.
  EXPECT_EQ(workroom("stream"), std::nullopt);  // silently
  EXPECT_TRUE(messages(Level::kDebug, "tavrel_acp::pool").empty());
}

TEST_F(ContextSections, WorkroomOutOfTimeIsLoggedAndLeftOut) {
  // Here the member's role is in the tag's third element; only the timeout is checked.
  relay->set_events({member_list(kChannel, json::array({json::array({"p", alice_hex(), "admin"})})),
                     policy(alice, {"acme/app"})});
  relay->script("/query", slow_reply());
  auto c = context();
  c->limits.workroom_repositories = 60ms;
  EXPECT_EQ(
      run(fetch_workroom_repositories(batch_of({chat(alice, kChannel, "hi")}), std::nullopt, c)),
      std::nullopt);
  auto timed_out =
      logs.find(Level::kDebug, "tavrel_acp::pool", "workroom repositories timed out; omitted");
  ASSERT_EQ(timed_out.size(), 1u);
  EXPECT_EQ(timed_out[0].field("channel")->value, kChannelText);
}

}  // namespace
}  // namespace tavrel::pool
