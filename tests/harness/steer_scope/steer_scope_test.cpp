// Whether a message that arrives during a turn lies outside the running turn's conversation.
#include "steer_scope.hpp"

#include <gtest/gtest.h>

#include "base/ascii.hpp"
#include "harness/queue/prompt_fixture.hpp"

namespace tavrel::steer_scope {
namespace {

using queue::test::batch_of;
using queue::test::id_hex;
using queue::test::kAlice;
using queue::test::kBob;
using queue::test::kChannel;
using queue::test::make_event;

// Thread markers in the e tag's fourth field, with the third field left empty.
nostr::Tag root(const std::string& id) { return nostr::Tag{"e", id, "", "root"}; }
nostr::Tag reply(const std::string& id) { return nostr::Tag{"e", id, "", "reply"}; }

// Calling turn_started before and after each test keeps posts noted for kChannel in one test from
// reaching another. The last test shows that turn_started forgets them.
class SteerScope : public ::testing::Test {
 protected:
  SteerScope() { turn_started(kChannel); }
  ~SteerScope() override { turn_started(kChannel); }
};

// A root marker wins over a reply marker. A reply marker alone gives the reply id, and no thread
// tags give the event's own id. A root id is trimmed and lower-cased before it is returned.
TEST_F(SteerScope, ConversationOfAnEvent) {
  EXPECT_EQ(conversation_of(make_event("01", kAlice, "top")), id_hex("01"));
  EXPECT_EQ(
      conversation_of(make_event("02", kAlice, "r", {root(id_hex("aa")), reply(id_hex("bb"))})),
      id_hex("aa"));
  EXPECT_EQ(conversation_of(make_event("03", kAlice, "r", {reply(id_hex("bb"))})), id_hex("bb"));
  EXPECT_EQ(conversation_of(make_event("04", kAlice, "r", {root(" " + id_hex("AB") + " ")})),
            id_hex("ab"));
}

// scope returns nothing when the message's conversation is one the turn already covers. That means
// the id of a batch event, a root referenced by a batch event, or a root of the interrupted work.
// Otherwise it returns the conversation id, lower-cased, even when the tag was upper-case.
TEST_F(SteerScope, MessagesInsideTheRunningConversation) {
  // The running batch: a top-level request and a reply in another thread; interrupted work in
  // a third.
  auto batch = batch_of(
      {make_event("10", kAlice, "deploy"), make_event("11", kAlice, "also", {root(id_hex("20"))})},
      {make_event("12", kAlice, "earlier", {root(id_hex("30"))})});
  struct Case {
    const char* what;
    nostr::Event event;
    std::optional<std::string> scope;
  };
  const Case cases[] = {
      {"reply to a batch event", make_event("40", kBob, "ok", {root(id_hex("10"))}), std::nullopt},
      {"reply in a batch event's thread", make_event("41", kBob, "ok", {root(id_hex("20"))}),
       std::nullopt},
      {"reply in the interrupted thread", make_event("42", kBob, "ok", {root(id_hex("30"))}),
       std::nullopt},
      {"upper-case root", make_event("43", kBob, "ok", {root(base::ascii_uppercase(id_hex("2a")))}),
       id_hex("2a")},
      {"upper-case root of a batch thread",
       make_event("44", kBob, "ok", {root(base::ascii_uppercase(id_hex("20")))}), std::nullopt},
      {"new top-level message", make_event("45", kBob, "unrelated"), id_hex("45")},
      {"another thread", make_event("46", kBob, "ok", {root(id_hex("50"))}), id_hex("50")},
  };
  for (const Case& c : cases) EXPECT_EQ(scope(c.event, batch), c.scope) << c.what;
}

// Posts noted during the turn are kept lower-cased and per channel, and only the 32 newest count.
// A reply whose root is one of them stays inside the turn.
TEST_F(SteerScope, RepliesToTheTurnsOwnPostsUpToThe32Newest) {
  auto batch = batch_of({make_event("10", kAlice, "deploy")});
  const auto reply_to = [](int post) {
    return make_event("60", kBob, "thanks", {root(id_hex(std::to_string(10 + post)))});
  };
  note_post(kChannel, base::ascii_uppercase(id_hex("11")));  // kept lower-cased
  EXPECT_EQ(scope(reply_to(1), batch), std::nullopt);
  // Posts in another channel do not count.
  auto elsewhere = batch;
  // A fresh random channel, so nothing noted for kChannel applies to this batch.
  elsewhere.channel = base::Uuid::v4();
  EXPECT_EQ(scope(reply_to(1), elsewhere), id_hex("11"));

  // Posts 12 through 43 are 32 more notes, 33 in all, so the note for 11 falls out.
  for (int post = 2; post <= 33; ++post) note_post(kChannel, id_hex(std::to_string(10 + post)));
  EXPECT_EQ(scope(reply_to(1), batch), id_hex("11"));  // the oldest was dropped
  EXPECT_EQ(scope(reply_to(2), batch), std::nullopt);
  EXPECT_EQ(scope(reply_to(33), batch), std::nullopt);

  turn_started(kChannel);
  // Once a new turn starts in the channel, its noted posts are forgotten, so a reply to post 43 is
  // outside the turn again.
  EXPECT_EQ(scope(reply_to(33), batch), id_hex("43"));
}

}  // namespace
}  // namespace tavrel::steer_scope
