// The router input of a batch and of a mid-turn message, who is who in a turn, and the tests
// around them (attachments, written to someone else, staying out, deferring the seen reaction).
#include "task_routing/input.hpp"

#include <gtest/gtest.h>

#include "base/ascii.hpp"
#include "harness/config/env_guard.hpp"
#include "harness/queue/prompt_fixture.hpp"
#include "task_routing/decide.hpp"

namespace tavrel::task_routing {
namespace {

using queue::test::batch_event;
using queue::test::batch_of;
using queue::test::id_hex;
using queue::test::kAgent;
using queue::test::kAlice;
using queue::test::kBob;
using queue::test::make_event;
using wire::Addressed;
using wire::Party;

// Keys of people tagged in the tests: "c1c1…", "c2c2…", …
std::string person(int i) { return id_hex("c" + std::to_string(i)); }

// Builds a profile with a display name, no NIP-05 and the given agent flag, using the field order
// that PromptProfile has throughout these tests.
queue::PromptProfile named(std::string name, bool agent = false) {
  return queue::PromptProfile{std::move(name), std::nullopt, agent};
}

// p names a person by key.
nostr::Tag p(const std::string& key) { return nostr::Tag{"p", key}; }
// root makes an "e" tag with an empty relay and the "root" marker, which places an event in a
// thread.
nostr::Tag root(const std::string& id) { return nostr::Tag{"e", id, "", "root"}; }

// Turn keeps a pointer to profiles, so entries a test adds afterwards are seen by any turn() made
// later. The agent is named "Builder" and flagged as an agent.
class TurnFixture : public ::testing::Test {
 protected:
  TurnFixture() {
    profiles[kAgent] = named("Builder", true);
    profiles[kAlice] = named("Alice");
  }
  Turn turn(bool dm = false) const { return Turn{kAgent, &profiles, dm}; }

  queue::ProfileLookup profiles;
};

// Display names are trimmed, inner newlines become spaces and the length is capped at 80, so 100
// 'n' with padding yields 80. A missing display name falls back to the trimmed NIP-05, and an
// unknown or unnamed key gives nullopt.
TEST_F(TurnFixture, NamesAndParties) {
  profiles[person(1)] = queue::PromptProfile{"", std::string("nip@x"), false};
  profiles[person(2)] = queue::PromptProfile{std::nullopt, std::string(" nip@x "), false};
  profiles[person(3)] = queue::PromptProfile{"  " + std::string(100, 'n') + " ", {}, false};
  profiles[person(4)] = queue::PromptProfile{"Ann\nLee", {}, false};
  profiles[person(5)] = queue::PromptProfile{std::string(79, 'x') + "\n", {}, true};
  profiles[person(6)] = queue::PromptProfile{std::nullopt, std::nullopt, true};
  const Turn t = turn();
  EXPECT_EQ(t.name(person(1)), std::nullopt);  // an empty display name wins over NIP-05
  EXPECT_EQ(t.name(person(2)), "nip@x");
  EXPECT_EQ(t.name(person(3)), std::string(80, 'n'));
  EXPECT_EQ(t.name(person(4)), "Ann Lee");
  EXPECT_EQ(t.name(person(5)), std::string(79, 'x'));
  EXPECT_EQ(t.name(person(6)), std::nullopt);
  // Keys are matched after trimming and case-folding, so a padded upper-case form of Alice's key
  // still finds her.
  EXPECT_EQ(t.name(" " + base::ascii_uppercase(kAlice) + "\n"), "Alice");
  EXPECT_EQ(t.name(kBob), std::nullopt);
  // party follows the profile's agent flag. An unknown key counts as a person, and so does any key
  // when there is no lookup.
  EXPECT_EQ(t.party(person(5)), Party::Agent);
  EXPECT_EQ(t.party(person(6)), Party::Agent);
  EXPECT_EQ(t.party(kAlice), Party::Person);
  EXPECT_EQ(t.party(kBob), Party::Person);
  const Turn no_lookup{kAgent, nullptr, false};
  EXPECT_EQ(no_lookup.name(kAlice), std::nullopt);
  EXPECT_EQ(no_lookup.party(kAgent), Party::Person);

  // said trims the text and puts "name: " in front when a name is known.
  EXPECT_EQ(said(std::string("Alice"), "  hi there \n"), "Alice: hi there");
  EXPECT_EQ(said(std::nullopt, "  hi \n"), "hi");
  // The 480 cap covers the whole line: "A: " takes 3 characters, which leaves 477 for the text.
  EXPECT_EQ(said(std::string("A"), std::string(600, 'z')), "A: " + std::string(477, 'z'));
  // With empty text only "A:" remains, with no trailing space.
  EXPECT_EQ(said(std::string("A"), " "), "A:");
}

// There is no input for an empty batch, or for a batch whose last event is a kind-7 reaction or
// blank text, even when an earlier event has words. The last event is the request.
TEST_F(TurnFixture, NoInputWithoutARequest) {
  EXPECT_FALSE(input(queue::FlushBatch{}, nullptr, turn()));
  auto reaction = make_event("01", kAlice, "+", {}, queue::test::kTime, 7);
  EXPECT_FALSE(input(batch_of({make_event("02", kAlice, "do it"), reaction}), nullptr, turn()));
  EXPECT_FALSE(input(batch_of({make_event("02", kAlice, "do it"), make_event("03", kAlice, " \n")}),
                     nullptr, turn()));
  // Kind 40002 counts like kind 9.
  auto alt = make_event("04", kAlice, "do it", {}, queue::test::kTime, 40002);
  EXPECT_TRUE(input(batch_of({alt}), nullptr, turn()));
}

// The request is trimmed, and the q tag sets quotes_message. Naming @Builder makes it a mention,
// although the root tag alone would make it a reply.
TEST_F(TurnFixture, WholeInputOfAThreadReply) {
  queue::ConversationContext conversation;
  conversation.messages = {{kAlice, "t", "  first  "},
                           {kBob, "t", "second"},
                           {kAgent, "t", "on it"},
                           {kAlice, "t", " please check @Builder "}};
  auto request = make_event("aa", kAlice, " please check @Builder ",
                            {root(id_hex("99")), nostr::Tag{"q", id_hex("AB")}});
  auto batch = batch_of({request});
  auto got = input(batch, &conversation, turn());
  ASSERT_TRUE(got);
  // History covers the conversation before its final message, which here repeats the request. Bob
  // has no profile, so his line has no prefix. The sender and agent names come from the profiles.
  EXPECT_EQ(wire::write_task_input(*got),
            R"({"request":"please check @Builder","related_requests":[],)"
            R"("history":["Alice: first","second","Builder: on it"],)"
            R"("has_attachments":false,"quotes_message":true,"agent":"Builder",)"
            R"("addressed":"mention","from":"person","sender":"Alice"})");
}

// Ten earlier events, a 1700-character request, one interrupted event with an imeta tag and
// thirteen conversation messages exercise every bound at once.
TEST_F(TurnFixture, RelatedRequestsAndHistoryAreBounded) {
  std::vector<nostr::Event> events;
  for (int i = 0; i < 10; ++i) {
    events.push_back(make_event("1" + std::to_string(i), kAlice, "earlier " + std::to_string(i)));
  }
  events.push_back(make_event("2f", kAlice, std::string(1700, 'r')));
  auto interrupted = make_event("30", kAlice, "cut short", {nostr::Tag{"imeta", "url x"}});
  auto batch = batch_of(events, {interrupted});

  queue::ConversationContext conversation;
  for (int i = 0; i < 12; ++i) {
    conversation.messages.push_back({kBob, "t", "line " + std::to_string(i)});
  }
  conversation.messages.push_back({kBob, "t", std::string(1700, 'r')});  // the request itself

  auto got = input(batch, &conversation, turn());
  ASSERT_TRUE(got);
  // The request is cut to 1600 characters.
  EXPECT_EQ(got->request, std::string(1600, 'r'));
  // Related requests are the interrupted events followed by the earlier batch events, and only the
  // last 8 are kept. Here 11 candidates leave "earlier 2" through "earlier 9".
  EXPECT_EQ(got->related_requests,
            (std::vector<std::string>{"earlier 2", "earlier 3", "earlier 4", "earlier 5",
                                      "earlier 6", "earlier 7", "earlier 8", "earlier 9"}));
  // History keeps the last 8 of the 12 messages before the request.
  EXPECT_EQ(got->history, (std::vector<std::string>{"line 4", "line 5", "line 6", "line 7",
                                                    "line 8", "line 9", "line 10", "line 11"}));
  // The interrupted event fell out of the last 8, so its attachment does not count.
  EXPECT_FALSE(got->has_attachments);

  // With fewer events the interrupted one comes first and its attachment counts; empty texts
  // are kept and long ones cut to 480 characters.
  auto small =
      batch_of({make_event("41", kAlice, "  "), make_event("42", kAlice, std::string(500, 'x')),
                make_event("43", kAlice, "now")},
               {interrupted});
  // With no conversation the history is empty. The blank "  " becomes an empty related entry, and
  // 500 'x' is cut to 480.
  got = input(small, nullptr, turn());
  ASSERT_TRUE(got);
  EXPECT_EQ(got->related_requests,
            (std::vector<std::string>{"cut short", "", std::string(480, 'x')}));
  EXPECT_TRUE(got->has_attachments);
  EXPECT_TRUE(got->history.empty());
}

TEST_F(TurnFixture, AlsoAddressedPeople) {
  // Besides eight profiled people, the tags name the agent, the author and a key that has no
  // profile.
  std::vector<nostr::Tag> tags = {p(kAgent), p(kAlice), p(person(0))};  // person 0: no profile
  for (int i = 1; i <= 8; ++i) {
    profiles[person(i)] = named("P" + std::to_string(i), i == 2);
    tags.push_back(p(i == 3 ? " " + base::ascii_uppercase(person(i)) + " " : person(i)));
  }
  tags.push_back(p(person(1)));  // already accounted for
  auto got = input(batch_of({make_event("aa", kAlice, "all hands", tags)}), nullptr, turn());
  ASSERT_TRUE(got);
  // The agent, the author, the key without a profile and the repeat add nothing. That leaves eight
  // names, and the list stops at six in tag order. The padded upper-case tag for person 3 still
  // matches.
  ASSERT_EQ(got->also_addressed.size(), 6u);
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(got->also_addressed[i].name, "P" + std::to_string(i + 1));
    // Only person 2 was made an agent, so only the second entry is an Agent.
    EXPECT_EQ(got->also_addressed[i].kind, i == 1 ? Party::Agent : Party::Person);
  }
  EXPECT_EQ(got->addressed, Addressed::Mention);  // it tags the agent
}

// A DM is Direct. A root or reply e tag makes a Reply, even when the event tags the agent. Naming
// the agent in the text makes a Mention anywhere, matched without regard to case. A top-level post
// that tags the agent is a Mention, and one tagging nobody or only others is Room.
TEST_F(TurnFixture, HowTheRequestReachedTheAgent) {
  struct Case {
    const char* what;
    std::string content;
    std::vector<nostr::Tag> tags;
    bool dm;
    Addressed addressed;
  };
  const Case cases[] = {
      {"direct message, agent tagged", "hi", {p(kAgent)}, true, Addressed::Direct},
      {"thread reply", "looks good", {root(id_hex("99"))}, false, Addressed::Reply},
      {"thread reply tagging the agent only",
       "looks good",
       {root(id_hex("99")), p(kAgent)},
       false,
       Addressed::Reply},
      {"thread reply naming the agent",
       "@builder see this",
       {root(id_hex("99"))},
       false,
       Addressed::Mention},
      {"reply tag alone is a thread",
       "ok",
       {nostr::Tag{"e", id_hex("98"), "", "reply"}},
       false,
       Addressed::Reply},
      {"top-level, tags nobody", "anyone around?", {}, false, Addressed::Room},
      {"top-level, tags the agent in upper case",
       "hi",
       {p(" " + base::ascii_uppercase(kAgent))},
       false,
       Addressed::Mention},
      {"top-level, names the agent", "hey @Builder", {}, false, Addressed::Mention},
      {"top-level, tags someone else", "hi", {p(kBob)}, false, Addressed::Room},
  };
  for (const Case& c : cases) {
    auto got = input(batch_of({make_event("aa", kAlice, c.content, c.tags)}), nullptr, turn(c.dm));
    ASSERT_TRUE(got) << c.what;
    EXPECT_EQ(got->addressed, c.addressed) << c.what;
  }
}

// The new text is trimmed and cut to 1600 characters ("and " plus 1596 'y'). The kb media tag sets
// has_attachments, and working_on is the first non-blank text in the running batch.
TEST(MidTurnInput, NewTextAndWhatTheTurnWorksOn) {
  std::vector<queue::BatchEvent> running = {batch_event(make_event("01", kAlice, "build it")),
                                            batch_event(make_event("02", kAlice, "  \n"))};
  auto event = make_event("03", kBob, "  and " + std::string(1700, 'y'),
                          {nostr::Tag{"kb", "media"}, nostr::Tag{"q", id_hex("0a")}, p(kAgent)});
  auto got = mid_turn_input(event, running);
  ASSERT_TRUE(got);
  // Unlike the batch input, no agent, addressed or sender member is written, even though the event
  // tags the agent.
  EXPECT_EQ(wire::write_task_input(*got),
            R"({"request":"and )" + std::string(1596, 'y') +
                R"(","related_requests":[],"history":[],"has_attachments":true,)"
                R"("quotes_message":true,"working_on":"build it"})");

  // A blank event, a kind-7 reaction, or a running batch with no text to work on each give no
  // mid-turn input.
  EXPECT_FALSE(mid_turn_input(make_event("04", kBob, " "), running));
  EXPECT_FALSE(mid_turn_input(make_event("05", kBob, "+", {}, queue::test::kTime, 7), running));
  std::vector<queue::BatchEvent> silent = {batch_event(make_event("06", kAlice, " "))};
  EXPECT_FALSE(mid_turn_input(make_event("07", kBob, "more"), silent));
}

// imeta and attachment tags count whatever their values. A kb tag counts only when its first value
// is exactly "media", and tag names are case-sensitive.
TEST(Attachments, TagsThatCarryOne) {
  struct Case {
    nostr::Tag tag;
    bool attachment;
  };
  const Case cases[] = {
      {nostr::Tag{"imeta"}, true},       {nostr::Tag{"attachment", "x"}, true},
      {nostr::Tag{"kb", "media"}, true}, {nostr::Tag{"kb", "media", "x"}, true},
      {nostr::Tag{"kb"}, false},         {nostr::Tag{"kb", "Media"}, false},
      {nostr::Tag{"Imeta", "x"}, false}, {nostr::Tag{"q", id_hex("0a")}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(has_attachment(make_event("01", kAlice, "x", {c.tag})), c.attachment) << c.tag.name();
  }
}

// Only lower-case q tags carrying a full id count. Ids are lowered, a relay hint is ignored and
// repeats are kept.
TEST(QuotedIds, OnlyValidIdsInTagOrder) {
  auto event = make_event("01", kAlice, "x",
                          {nostr::Tag{"q", id_hex("AB")}, nostr::Tag{"q", "abc"}, nostr::Tag{"q"},
                           nostr::Tag{"Q", id_hex("cd")}, nostr::Tag{"q", id_hex("0a"), "wss://r"},
                           nostr::Tag{"q", id_hex("AB")}});
  EXPECT_EQ(quoted_event_ids(event),
            (std::vector<std::string>{id_hex("ab"), id_hex("0a"), id_hex("ab")}));
}

TEST_F(TurnFixture, WrittenToAnother) {
  // Bob gets a profile so his name can be compared with the @-names in the text.
  profiles[kBob] = named("Bob");
  struct Case {
    const char* what;
    std::string content;
    std::vector<nostr::Tag> tags;
    bool another;
  };
  // A message is written to another when it @-addresses a tagged participant other than the
  // author, and does not address the agent. A tagged other with no profile matches any @-name,
  // while known others must match by name.
  const Case cases[] = {
      {"addresses a tagged participant", "@bob can you look", {p(kBob), p(kAgent)}, true},
      {"also addresses the agent", "@bob and @builder look", {p(kBob)}, false},
      {"names no one", "can you look", {p(kBob)}, false},
      {"no others tagged", "@bob look", {p(kAgent)}, false},
      {"unknown other, someone addressed", "@carol look", {p(person(7))}, true},
      {"unknown other, nobody addressed", "look", {p(person(7))}, false},
      {"known others only, another name addressed", "@carol look", {p(kBob)}, false},
      {"the author tagging themself", "@alice note", {p(kAlice)}, false},
  };
  for (const Case& c : cases) {
    auto event = make_event("01", kAlice, c.content, c.tags);
    EXPECT_EQ(written_to_another(event, turn()), c.another) << c.what;
  }
  // Without the agent's own profile name it is never written to another.
  profiles.erase(kAgent);
  EXPECT_FALSE(written_to_another(make_event("01", kAlice, "@bob look", {p(kBob)}), turn()));
}

// Only a single in-thread message of kind 9 or 40002, outside a DM, may stay out, and only if it
// holds no slash command after trimming. Empty text still qualifies.
TEST(StayingOut, OnlyASingleThreadMessageThatIsNoCommand) {
  const auto in_thread = [](std::string content, std::uint16_t kind = 9) {
    return make_event("01", kAlice, std::move(content), {root(id_hex("99"))}, queue::test::kTime,
                      kind);
  };
  struct Case {
    const char* what;
    queue::FlushBatch batch;
    bool dm;
    bool stays_out;
  };
  // The interrupted event counts as a second event, so that batch does not stay out.
  const Case cases[] = {
      {"thread message", batch_of({in_thread("thanks")}), false, true},
      {"empty content", batch_of({in_thread("")}), false, true},
      {"kind 40002", batch_of({in_thread("ok", 40002)}), false, true},
      {"direct message", batch_of({in_thread("thanks")}), true, false},
      {"slash command", batch_of({in_thread(" \n/status")}), false, false},
      {"top-level", batch_of({make_event("01", kAlice, "thanks")}), false, false},
      {"two events", batch_of({in_thread("a"), in_thread("b")}), false, false},
      {"interrupted events", batch_of({in_thread("a")}, {in_thread("b")}), false, false},
      {"reaction", batch_of({in_thread("+", 7)}), false, false},
  };
  for (const Case& c : cases) EXPECT_EQ(may_stay_out(c.batch, c.dm), c.stays_out) << c.what;
}

TEST(DefersSeen, FollowsTheSwitchAndTheMessage) {
  test::EnvGuard env;
  const auto thread_message = make_event("01", kAlice, "thanks", {root(id_hex("99"))});
  const auto command = make_event("02", kAlice, "  /help", {root(id_hex("99"))});
  const auto top_level = make_event("03", kAlice, "thanks");

  struct Switch {
    std::optional<std::string> value;
    bool on;
  };
  // The switch is on only for the exact string "true", with no case folding, no trimming and no
  // other truthy values.
  const Switch switches[] = {{std::nullopt, false}, {"true", true},   {"TRUE", false},
                             {" true", false},      {"true ", false}, {"1", false}};
  for (const Switch& s : switches) {
    if (s.value)
      env.set(kSwitchVar, *s.value);
    else
      env.unset(kSwitchVar);
    EXPECT_EQ(enabled(), s.on) << s.value.value_or("(unset)");
    // A plain thread message is deferred exactly when the switch is on.
    EXPECT_EQ(defers_seen(thread_message, false), s.on) << s.value.value_or("(unset)");
  }
  env.set(kSwitchVar, "true");
  // With the switch on, a DM, a slash command after leading spaces and a top-level post are still
  // not deferred.
  EXPECT_FALSE(defers_seen(thread_message, true));
  EXPECT_FALSE(defers_seen(command, false));
  EXPECT_FALSE(defers_seen(top_level, false));
}

}  // namespace
}  // namespace tavrel::task_routing
