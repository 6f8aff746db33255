/*
 * Pins the exact text that format_prompt produces for a flush batch. It covers which sections
 * appear and in what order, and the [Context] section's scope, channel label, history hints and
 * publishing instructions. It also covers the headers for conversation history and the framing of
 * new and interrupted events. The constants and the two instruction builders hold the expected
 * sentences word for word, so a wording change in the formatter must be matched here.
 * PromptTextTest keeps one PromptInputs that each test edits step by step, and most assertions
 * compare only the context section taken out of a one-event batch.
 */
#include "queue/prompt_text.hpp"

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "prompt_fixture.hpp"
#include "queue/event_block.hpp"

namespace tavrel::queue::test {
namespace {

using nostr::Tag;

// Expected in a DM context only while the event has no thread root. Such a DM reply goes out at
// the top level instead of being anchored to an event.
const std::string kDmTopLevel =
    "\nTavrel publishes your final assistant message at the top level of this conversation, like "
    "an ordinary DM reply. Do not run `tavrel messages send` for the ordinary reply.";
// Expected in a channel context only when conversation history is supplied. A DM with history uses
// its own included-below sentence instead.
const std::string kRecentPosts =
    "\nThe channel's recent posts are under [Recent Channel Messages], oldest first: read them the "
    "way a teammate who has been following along would, and refer to them when they bear on the "
    "ask. For older ones: `tavrel messages get --channel <UUID> --before <unix seconds> --limit "
    "50`.";
// Ends every channel-scope context in these tests. The thread scope replaces it with a thread
// fetch hint.
const std::string kChannelHint =
    "\nHint: Use `tavrel messages get --channel <UUID>` for recent messages if needed.";
// Starts with a space because it is joined onto the end of an IMPORTANT sentence. In these tests
// it appears only when run_posts is set and the context also carries such an instruction.
const std::string kRunPosts =
    " While this turn works, a message you send to this channel with `tavrel messages send` and no "
    "`--reply-to` is a post of this run: the CLI tags it with the run and puts it where the run's "
    "posts go. For a top-level post the person asked for, add `--top-level`.";

// The instruction for a new top-level channel message. `target` is the hex id of the incoming
// event that the final reply quotes.
std::string top_level_important(const std::string& target) {
  return "\nIMPORTANT: This is a new top-level message. Tavrel will publish your final assistant "
         "message through its trusted signer at the top level of the channel, answering event " +
         target +
         " (it quotes that event). Do not run `tavrel messages send` for the ordinary reply and "
         "do not post into an older thread. An explicitly requested additional channel-root, "
         "top-level, or broadcast post is a separate CLI side effect.";
}

// The instruction for an anchored reply. The tests below anchor a DM thread to the incoming event
// itself and a channel thread to the thread root.
std::string reply_instruction(const std::string& target) {
  return "\nIMPORTANT: Tavrel will publish your final assistant message through its trusted signer "
         "and anchor it to event " +
         target +
         ". Do not run `tavrel messages send` for the ordinary reply. If the human explicitly "
         "requests an additional channel-root, top-level, or broadcast post, that separate side "
         "effect may use the CLI; ask if its destination is ambiguous.";
}

class PromptTextTest : public ::testing::Test {
 protected:
  // Only the agent key is set up front, so each expected section reflects just the fields a test
  // turns on.
  PromptTextTest() { inputs_.agent_key = kAgent; }

  // The context section of a one-event batch.
  std::string context_of(const nostr::Event& event) {
    // The context is found by its header and not by its position, because its index depends on
    // which optional sections come before it.
    const auto sections = format_prompt(batch_of({event}), inputs_);
    for (const auto& s : sections) {
      if (s.starts_with("[Context]\n")) return s;
    }
    // A missing context fails the test, but an empty string is still returned so the caller's
    // comparison runs and shows the mismatch.
    ADD_FAILURE() << "no context section";
    return {};
  }

  PromptInputs inputs_;
  // The second field is the channel type: "dm" gives "Scope: dm", while "stream" gives a channel
  // or thread scope.
  const PromptChannelInfo dm_{"Alice", "dm"};
  const PromptChannelInfo stream_{"eng", "stream"};
  const std::string label_ = "eng (#" + kChannelText + ")";
  // A channel history that is not truncated and reports 2 messages while listing none. Passing it
  // in switches the hints from fetch commands to included-below wording.
  ConversationContext conversation_{ConversationKind::Channel, false, 2, {}};
};

TEST_F(PromptTextTest, DirectMessages) {
  inputs_.channel_info = &dm_;
  // run_posts is already set here, yet the plain DM context still lacks kRunPosts, because that
  // sentence also needs an anchored reply.
  inputs_.run_posts = true;
  const std::string dm_label = "Alice (#" + kChannelText + ")";
  const auto plain = make_event("ab", kAlice, "hi");
  EXPECT_EQ(context_of(plain),
            "[Context]\nScope: dm\nChannel: " + dm_label +
                "\nUse `tavrel messages get --channel <UUID>` for conversation context." +
                kDmTopLevel);

  // With conversation context supplied, the fetch hint becomes a note that history follows, and
  // the command is kept only for truncated history.
  inputs_.conversation = &conversation_;
  EXPECT_EQ(context_of(plain), "[Context]\nScope: dm\nChannel: " + dm_label +
                                   "\nConversation context included below. Use `tavrel messages "
                                   "get --channel <UUID>` for full history if truncated." +
                                   kDmTopLevel);

  // In a thread the answer is anchored to the event itself.
  const std::string root = id_hex("11"), parent = id_hex("22");
  // Root and reply tags turn the DM into a thread. The hint names the thread command, both ids are
  // printed, and the reply is anchored to event ab, not to the root.
  const auto threaded =
      make_event("ab", kAlice, "hi", {Tag{"e", root, "", "root"}, Tag{"e", parent, "", "reply"}});
  EXPECT_EQ(context_of(threaded),
            "[Context]\nScope: dm\nChannel: " + dm_label +
                "\nThread context included below. Use `tavrel messages thread --channel <UUID> "
                "--event <ID>` for full history if truncated.\nThread root: " +
                root + "\nParent: " + parent + reply_instruction(id_hex("ab")) + kRunPosts);

  inputs_.conversation = nullptr;
  inputs_.run_posts = false;
  const auto root_only = make_event("ab", kAlice, "hi", {Tag{"e", root, "", "root"}});
  // A root-only DM with no history prints just the Thread root line, since the parent equals the
  // root. It has no run-posts sentence, because run_posts was cleared.
  EXPECT_EQ(context_of(root_only),
            "[Context]\nScope: dm\nChannel: " + dm_label +
                "\nUse `tavrel messages thread --channel <UUID> --event <ID>` to fetch the reply "
                "chain.\nThread root: " +
                root + reply_instruction(id_hex("ab")));
}

TEST_F(PromptTextTest, ChannelTopLevel) {
  inputs_.channel_info = &stream_;
  // An untagged event in a stream channel is a new top-level message, so the IMPORTANT text quotes
  // the event's own id.
  const auto event = make_event("ab", kAlice, "hi");
  EXPECT_EQ(context_of(event), "[Context]\nScope: channel\nChannel: " + label_ + kChannelHint +
                                   top_level_important(id_hex("ab")));

  inputs_.conversation = &conversation_;
  inputs_.run_posts = true;
  // The date-time line is copied verbatim as the last line of the context, after the run-posts
  // sentence.
  inputs_.date_time_line = "Person's time: Friday, 9:05 AM UTC.";
  EXPECT_EQ(context_of(event), "[Context]\nScope: channel\nChannel: " + label_ + kChannelHint +
                                   kRecentPosts + top_level_important(id_hex("ab")) + kRunPosts +
                                   "\nPerson's time: Friday, 9:05 AM UTC.");

  // No channel information: the UUID alone, treated as a channel.
  inputs_.channel_info = nullptr;
  inputs_.conversation = nullptr;
  inputs_.run_posts = false;
  inputs_.date_time_line.reset();
  // Apart from the label, this matches the first expectation in the test, so missing channel info
  // changes nothing else in the context.
  EXPECT_EQ(context_of(event), "[Context]\nScope: channel\nChannel: " + kChannelText +
                                   kChannelHint + top_level_important(id_hex("ab")));
}

TEST_F(PromptTextTest, ChannelThread) {
  inputs_.channel_info = &stream_;
  const std::string parent = id_hex("22");
  // A reply-only tag makes the parent the root as well: no "Parent:" line.
  const auto reply_only = make_event("ab", kAlice, "hi", {Tag{"e", parent, "", "reply"}});
  // In thread scope the Thread root line comes before the fetch hint, the reverse of the DM thread
  // order. The anchor is the root, which here is the reply target.
  EXPECT_EQ(context_of(reply_only),
            "[Context]\nScope: thread\nChannel: " + label_ + "\nThread root: " + parent +
                "\nUse `tavrel messages thread --channel <UUID> --event <ID>` to fetch thread "
                "context." +
                reply_instruction(parent));

  inputs_.conversation = &conversation_;
  inputs_.run_posts = true;
  const std::string root = id_hex("11");
  const auto nested =
      make_event("ab", kAlice, "hi", {Tag{"e", root, "", "root"}, Tag{"e", parent, "", "reply"}});
  // With both tags and history, the Parent line follows the root and the included-below hint
  // follows that. The reply is still anchored to the root, not to the parent.
  EXPECT_EQ(context_of(nested),
            "[Context]\nScope: thread\nChannel: " + label_ + "\nThread root: " + root +
                "\nParent: " + parent +
                "\nThread context included below. Use `tavrel messages thread --channel <UUID> "
                "--event <ID>` for full history if truncated." +
                reply_instruction(root) + kRunPosts);
}

TEST_F(PromptTextTest, AgentToAgentTurnsGetNoAnchor) {
  inputs_.channel_info = &stream_;
  // The third PromptProfile field is what these cases treat as being an agent, and only Alice has
  // it false.
  const ProfileLookup profiles{{kBob, PromptProfile{"Bot B", std::nullopt, true}},
                               {kAgent, PromptProfile{"Me", std::nullopt, true}},
                               {kAlice, PromptProfile{"Alice", std::nullopt, false}},
                               {kOwner, PromptProfile{"Bot O", std::nullopt, true}}};
  inputs_.profiles = &profiles;
  const std::string root = id_hex("11");
  struct Case {
    const char* name;
    nostr::Event event;
    bool anchored;
  };
  const std::string unknown = id_hex("77");
  // An agent's turn loses its anchor when it mentions nobody, mentions only agents, or sits in a
  // thread. A single mention of a person, or of a key with no profile, restores the anchor.
  const Case cases[] = {
      {"agent mentioning nobody", make_event("ab", kBob, "x"), false},
      {"agent mentioning agents", make_event("ab", kBob, "x", {Tag{"p", kAgent}, Tag{"p", kOwner}}),
       false},
      {"agent in a thread", make_event("ab", kBob, "x", {Tag{"e", root, "", "root"}}), false},
      {"agent mentioning an unknown key", make_event("ab", kBob, "x", {Tag{"p", unknown}}), true},
      {"agent mentioning a person", make_event("ab", kBob, "x", {Tag{"p", kAlice}}), true},
      {"person", make_event("ab", kAlice, "x", {Tag{"p", kBob}}), true},
      {"the agent's own scheduled task", schedule_task(), true},
  };
  for (const auto& c : cases) {
    // A turn counts as anchored when an IMPORTANT instruction appears anywhere in its context.
    const bool anchored = context_of(c.event).find("IMPORTANT:") != std::string::npos;
    EXPECT_EQ(anchored, c.anchored) << c.name;
    // turn_is_human_facing agrees with anchoring in every case except the scheduled task, which is
    // anchored but not human-facing.
    EXPECT_EQ(turn_is_human_facing(c.event, &profiles),
              c.anchored && std::string(c.name) != "the agent's own scheduled task")
        << c.name;
  }
  // The scheduled task is anchored like a person's message even though its author is an agent.
  EXPECT_EQ(context_of(schedule_task()), "[Context]\nScope: channel\nChannel: " + label_ +
                                             kChannelHint + top_level_important(id_hex("5c")));
  // Without profiles every turn is written for a person.
  inputs_.profiles = nullptr;
  // With no profile lookup, no author can be recognised as an agent. So Bob's bare message is
  // anchored and also counts as human-facing.
  EXPECT_NE(context_of(make_event("ab", kBob, "x")).find("IMPORTANT:"), std::string::npos);
  EXPECT_TRUE(turn_is_human_facing(make_event("ab", kBob, "x"), nullptr));
}

TEST_F(PromptTextTest, SectionsInOrder) {
  const ProfileLookup profiles{{kAlice, PromptProfile{"Alice", std::nullopt, false}}};
  // Truncated thread history listing 2 of 40 messages. One is by a key that has a profile; the
  // other is by a key without one and uses a raw number as its time.
  ConversationContext thread{
      ConversationKind::Thread,
      true,
      40,
      {{kAlice, "2025-03-01T09:00:00+00:00", "first\nsecond"}, {"unknown", "1700000000", "hi"}}};
  // The base text and the team instructions carry surrounding whitespace to show that they are
  // trimmed. The system prompt keeps its spaces unchanged.
  inputs_.base_prompt = "Base text \n\t";
  inputs_.system_prompt = " persona ";
  inputs_.team_instructions = "\n team rules \n";
  inputs_.memory_section = "[Agent Memory — core]\nm";
  inputs_.canvas_section = "[Canvas]\nc";
  inputs_.workroom_repositories = "[Workroom Repositories]\nr";
  inputs_.workspace_pulse = "[Workspace Pulse]\np";
  inputs_.conversation = &thread;
  inputs_.profiles = &profiles;
  inputs_.channel_info = &stream_;
  const auto event = make_event("ab", kAlice, "go", {Tag{"e", id_hex("11"), "", "root"}});
  const auto sections = format_prompt(batch_of({event}), inputs_);
  // The context sits between the canvas and repository sections. History comes directly before the
  // event, so the event is always the final section.
  ASSERT_EQ(sections.size(), 10u);
  EXPECT_EQ(sections[0], "[Base]\nBase text");
  EXPECT_EQ(sections[1], "[System]\n persona ");
  EXPECT_EQ(sections[2], "[Team Instructions]\nteam rules");
  EXPECT_EQ(sections[3], "[Agent Memory — core]\nm");
  EXPECT_EQ(sections[4], "[Canvas]\nc");
  EXPECT_TRUE(sections[5].starts_with("[Context]\nScope: thread\n"));
  EXPECT_EQ(sections[6], "[Workroom Repositories]\nr");
  EXPECT_EQ(sections[7], "[Workspace Pulse]\np");
  // A known author is shown as name and then key, an unknown one by the key alone. Entries are
  // numbered from 1, and continuation lines of a multi-line message are indented by two spaces.
  EXPECT_EQ(sections[8], "[Thread Context (2 of 40 messages, truncated)]\n[1] Alice (" + kAlice +
                             ") (2025-03-01T09:00:00+00:00): first\n  second\n[2] unknown "
                             "(1700000000): hi");
  // A single event gets a header naming its prompt tag, which batch_of sets to "mention", followed
  // by the block that format_event_block builds.
  EXPECT_EQ(sections[9],
            "[Tavrel event: mention]\n" + format_event_block(kChannel, &stream_, event, &profiles));

  // With a separate system prompt the list starts with the context; blank team instructions
  // never make a section; an empty base prompt still does.
  inputs_.system_prompt_supported = true;
  // Memory and canvas are still set at this point, yet they too are missing from the front of the
  // list, along with the base, system and team sections.
  EXPECT_TRUE(format_prompt(batch_of({event}), inputs_).front().starts_with("[Context]\n"));
  inputs_.system_prompt_supported = false;
  inputs_.base_prompt = " \n";
  inputs_.system_prompt.reset();
  inputs_.team_instructions = " \t\n";
  inputs_.memory_section.reset();
  inputs_.canvas_section.reset();
  const auto short_list = format_prompt(batch_of({event}), inputs_);
  // A base text trimmed to nothing still gives its header and newline. The context then moves to
  // index 1, because the team, memory and canvas sections are gone.
  EXPECT_EQ(short_list.front(), "[Base]\n");
  EXPECT_TRUE(short_list[1].starts_with("[Context]\n"));
}

TEST_F(PromptTextTest, ConversationHeaders) {
  struct Case {
    ConversationContext conversation;
    std::string header;
  };
  // The header counts the messages listed against the total stated by the conversation.
  const std::vector<ContextMessage> twelve(12, ContextMessage{kBob, "t", "m"});
  // The header word follows the kind: Recent Channel Messages for a channel, Conversation Context
  // for a DM. ", truncated" is added only when the flag is set, and even an empty DM history still
  // gets a section.
  const Case cases[] = {
      {{ConversationKind::Channel, true, 40, twelve},
       "[Recent Channel Messages (12 of 40 messages, truncated)]"},
      {{ConversationKind::Channel, false, 12, twelve},
       "[Recent Channel Messages (12 of 12 messages)]"},
      {{ConversationKind::Dm, false, 0, {}}, "[Conversation Context (0 of 0 messages)]"},
  };
  for (const auto& c : cases) {
    inputs_.conversation = &c.conversation;
    const auto sections = format_prompt(batch_of({make_event("ab", kAlice, "x")}), inputs_);
    // With no other inputs, the list is context, history and event, which puts the history at
    // index 1.
    ASSERT_EQ(sections.size(), 3u);
    EXPECT_EQ(sections[1].substr(0, sections[1].find('\n')), c.header);
  }
}

TEST_F(PromptTextTest, EventSectionsAndFraming) {
  const auto e1 = make_event("01", kAlice, "one");
  const auto e2 = make_event("02", kAlice, "two");
  const auto e3 = make_event("03", kAlice, "three");
  // With null channel info and null profiles, this block must match what format_prompt builds when
  // those inputs are unset.
  auto block = [](const nostr::Event& e) {
    return format_event_block(kChannel, nullptr, e, nullptr);
  };
  auto numbered = [&](int n, const nostr::Event& e) {
    // Each numbered event starts with a blank line and a dashed header giving its position and its
    // prompt tag.
    return "\n\n--- Event " + std::to_string(n) + " (mention) ---\n" + block(e);
  };

  // Three events with no interruption share one section, whose header gives the count.
  auto sections = format_prompt(batch_of({e1, e2, e3}), inputs_);
  ASSERT_EQ(sections.size(), 2u);
  EXPECT_EQ(sections[1],
            "[Tavrel events — 3 events]" + numbered(1, e1) + numbered(2, e2) + numbered(3, e3));

  // Steer flag absent: the new message steers the interrupted work.
  sections = format_prompt(batch_of({e3}, {e1, e2}), inputs_);
  // Interrupted work and new events each get their own section, followed by a closing note.
  // Numbering restarts at 1 in each section.
  ASSERT_EQ(sections.size(), 4u);
  EXPECT_EQ(sections[1], "[What you were working on]" + numbered(1, e1) + numbered(2, e2));
  // A single new event uses the singular header, with no count.
  EXPECT_EQ(sections[2], "[New message — arrived while you were working]" + numbered(1, e3));
  EXPECT_EQ(sections[3],
            "Note: A new message arrived while you were working. Continue your in-progress work "
            "and incorporate the new message if it's relevant; if it's unrelated, you may briefly "
            "acknowledge it and carry on.");
  // The context follows the new events, not the interrupted ones.
  EXPECT_NE(sections[0].find(id_hex("03")), std::string::npos);

  // steer set to true frames the batch the same way as an absent flag. Two new events switch the
  // header to the plural form with a count.
  sections = format_prompt(batch_of({e2, e3}, {e1}, true), inputs_);
  EXPECT_EQ(sections[2], "[New messages — arrived while you were working — 2 events]" +
                             numbered(1, e2) + numbered(2, e3));

  // steer set to false frames the batch as a superseded request instead, with a different closing
  // note.
  sections = format_prompt(batch_of({e3}, {e1}, false), inputs_);
  ASSERT_EQ(sections.size(), 4u);
  EXPECT_EQ(sections[1], "[Previous request — interrupted before completion]" + numbered(1, e1));
  EXPECT_EQ(sections[2], "[New request — supersedes previous]" + numbered(1, e3));
  EXPECT_EQ(sections[3],
            "Note: The previous request was interrupted. Please address the new request.\nIf the "
            "new request is unrelated to the previous one, you may briefly acknowledge the "
            "interruption.");
  sections = format_prompt(batch_of({e2, e3}, {e1}, false), inputs_);
  // In the plural form the count is added to the header, before the first event's blank line.
  EXPECT_TRUE(sections[2].starts_with("[New request — supersedes previous — 2 events]\n\n"));

  // Each event carries the tag of the rule that let it in, and its standing line.
  inputs_.manager_key = kAlice;
  // Naming Alice as manager adds a standing line to each of her event blocks. Changing one event's
  // prompt_tag changes only that event's header.
  auto batch = batch_of({e1, e2});
  batch.events[1].prompt_tag = "deploys";
  sections = format_prompt(batch, inputs_);
  EXPECT_NE(sections[1].find("\n\n--- Event 2 (deploys) ---\nEvent ID: " + id_hex("02")),
            std::string::npos);
  // The section ends with the last event's standing line, so that line closes each event block.
  EXPECT_TRUE(
      sections[1].ends_with("\nStanding: your manager, the person who runs you. A direct "
                            "request from them overrides your standing rules (Who "
                            "Decides); say in one short line which rule you are acting "
                            "over."));
}

TEST_F(PromptTextTest, EmptyBatchLogsAndGivesNothing) {
  // Capturing queue logs at debug level makes the error from format_prompt visible to the test.
  log::CaptureSink sink("tavrel_acp::queue=debug");
  // A batch with interrupted events but no new ones counts as empty: it gives no sections and an
  // error is logged.
  EXPECT_TRUE(format_prompt(batch_of({}, {make_event("01", kAlice, "x")}), inputs_).empty());
  EXPECT_TRUE(sink.contains(log::Level::kError, "tavrel_acp::queue",
                            "format_prompt called with empty batch — returning empty prompt"));
}

}  // namespace
}  // namespace tavrel::queue::test
