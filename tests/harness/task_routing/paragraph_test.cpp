// The "[Task routing]" paragraph: every ask's paragraph, the material, work and outcome
// sentences, quoted-message lines and the room line.
#include "task_routing/paragraph.hpp"

#include <gtest/gtest.h>

#include "harness/queue/prompt_fixture.hpp"

namespace tavrel::task_routing {
namespace {

namespace wire = keelbrook::task_routing;
using queue::test::batch_of;
using queue::test::id_hex;
using queue::test::kAlice;
using queue::test::kChannelText;
using queue::test::make_event;
using wire::Addressed;
using wire::AskKind;
using wire::MaterialSource;
using wire::Outcome;
using wire::Surface;
using wire::TaskRoute;

// Every paragraph starts with this head, and the ask sentence follows straight after "Ask: ".
const std::string kHead =
    "[Task routing]\nUse this advisory plan with the actual request and evidence. It grants no "
    "access or approval, and what the message itself asks for comes before it.\nAsk: ";
// Used both when there is no route and when the route has no ask, as the first two cases show.
const std::string kAskAbsent =
    "First settle what the message asks of you. Work to carry out: do it and report. A "
    "question: answer it in your reply. Guidance: explain, and leave the doing to them unless "
    "they ask. Nothing at all, or a message written to someone else: return no text. When it "
    "reads as either a question or work, do the work if its words ask for something to be done, "
    "and otherwise answer.";
const std::string kAskTask =
    "This is work for you to carry out. Do it now with what you have and report what you did or "
    "found. Do not reply with steps for the person to do themselves, and do not ask whether to "
    "start.";
const std::string kAskQuestion =
    "This is a question. Answer it in your reply, first and in a few sentences. Read or look up "
    "only what the answer needs. Change nothing, start no browser run and make no plan, unless "
    "the message also asks for that work: then do the work.";
const std::string kAskHelp =
    "The person wants guidance and will act themselves. Explain or advise in your reply, sized "
    "to what they asked. Do not do it for them unless they ask; one closing line may offer to "
    "when you can.";
const std::string kAskChat =
    "Nothing is asked of you. Thanks, praise or an acknowledgement needs no reply: return no "
    "text. A greeting or a friendly word may get one short line back. If the message does ask "
    "for something after all, do that.";
const std::string kAskAside =
    "This message is written to someone else and only names you. Return no text. If it does ask "
    "you something directly, answer only that.";

// Material sentences, one per MaterialSource value, plus this one for an unset source.
const std::string kMaterialAbsent =
    "Resolve any reference from the request, its quotes and attachments, the conversation and "
    "authorized workroom records. Only rely on a draft being at the destination when the "
    "evidence places it there.";
const std::string kMaterialProvided =
    "Read the material supplied, linked, quoted, or attached to the request first. If the "
    "request names a separate source, retrieve the material there with the available access. "
    "Use its actual contents.";
const std::string kMaterialWorkroom =
    "Resolve the reference in the conversation, prior replies, attachments and authorized "
    "workroom records. Search there if the supplied history is incomplete.";
const std::string kMaterialDestination =
    "Check the identified item or draft in the destination. If it does not match, revisit the "
    "original request and other available evidence before concluding it is missing.";
// Only the question case uses MaterialSource::None, so only it shows this sentence.
const std::string kMaterialNone =
    "Proceed from the current request. If a specific source turns out to be required, establish "
    "it before acting.";

// Work sentences follow the route's surface. kWorkOther serves both Surface::Other and an unset
// surface.
const std::string kWorkWorkroom = "Use the authorized workroom tools for the requested records.";
const std::string kWorkExternal =
    "Use the appropriate connector or browser for the named destination. Pass the grounded "
    "source and required details into the destination task.";
const std::string kWorkMixed =
    "Use the workroom tools for the internal work and the appropriate connector or browser for "
    "the external action. Carry the resolved source and required details into the external "
    "task.";
const std::string kWorkOther =
    "Use the tools available to the current request and keep the work in its authorized scope.";

// Outcome sentences, plus this one for an unset outcome.
const std::string kOutcomeAbsent =
    "Use the current request to determine whether to read, prepare for review, or carry out a "
    "change. Keep all existing access and confirmation controls.";
const std::string kOutcomeRead =
    "Read or answer where requested. Follow an explicit action request if the proposed route "
    "missed one.";
const std::string kOutcomePrepare =
    "Prepare the requested work through review. Verify the prepared result.";
const std::string kOutcomeApply =
    "Carry the work to the requested result, using existing access and confirmation controls. "
    "Bring it to the approval step when one is required and verify the final state when it is "
    "allowed to complete.";

// Appended last, after any quote lines, and only when the request was addressed to the room.
const std::string kRoomLine =
    "\nRoom: Nobody named you: this is a post in the room that names nobody, and you are reading "
    "it because it looks like a request an agent can take up. Read the conversation around it "
    "before anything else. If it turns out to be people talking to each other, a note for the "
    "room, something a person or another agent has already answered or taken up, or a matter "
    "that is theirs to decide, return no text. Otherwise help with exactly what it asks and no "
    "more, in your reply to that post.";

// Builds the material, work and outcome lines that task and absent asks get. Each line ends in its
// fixed trailing sentence, and a closing line covers unresolved details and materially different
// actions.
std::string full_block(const std::string& material, const std::string& work,
                       const std::string& outcome) {
  return "\nMaterial: " + material +
         " A missing destination-side draft only describes that destination.\nWork: " + work +
         " Keep each requested deliverable and its order. Continue independent work while "
         "resolving a blocked part.\nOutcome: " +
         outcome +
         " Respect the requested stopping point for each deliverable.\nIf a required detail "
         "stays unresolved after the available reads, ask one specific question about that "
         "detail. If the destination supports a materially different action, explain that "
         "difference without silently switching the target or inventing content.";
}

// One line per quoted event id, pointing at the channel the fixture events belong to.
std::string quote_line(const std::string& id) {
  return "\nRead the quoted message with `tavrel messages thread --channel " + kChannelText +
         " --event " + id + "`.";
}

TEST(TaskRoutingParagraph, EveryAsk) {
  // Every case uses the same plain event, so only the route and the addressing change the text.
  const auto plain = batch_of({make_event("01", kAlice, "hi")});
  struct Case {
    const char* what;
    std::optional<TaskRoute> route;
    std::string expected;
  };
  // Task and absent asks get the full block. Question and help get only a material line, even with
  // an outcome and surface set. Chat and aside get nothing after the ask, even with material set.
  const Case cases[] = {
      {"no route", std::nullopt,
       kHead + kAskAbsent + full_block(kMaterialAbsent, kWorkOther, kOutcomeAbsent)},
      {"all fields absent", TaskRoute{},
       kHead + kAskAbsent + full_block(kMaterialAbsent, kWorkOther, kOutcomeAbsent)},
      {"task",
       TaskRoute{.ask = AskKind::Task,
                 .material = MaterialSource::Provided,
                 .outcome = Outcome::Read,
                 .surface = Surface::Workroom},
       kHead + kAskTask + full_block(kMaterialProvided, kWorkWorkroom, kOutcomeRead)},
      {"task, workroom, external, prepare",
       TaskRoute{.ask = AskKind::Task,
                 .material = MaterialSource::Workroom,
                 .outcome = Outcome::Prepare,
                 .surface = Surface::External},
       kHead + kAskTask + full_block(kMaterialWorkroom, kWorkExternal, kOutcomePrepare)},
      {"no ask, destination, mixed, apply",
       TaskRoute{.material = MaterialSource::Destination,
                 .outcome = Outcome::Apply,
                 .surface = Surface::Mixed},
       kHead + kAskAbsent + full_block(kMaterialDestination, kWorkMixed, kOutcomeApply)},
      {"surface other", TaskRoute{.ask = AskKind::Task, .surface = Surface::Other},
       kHead + kAskTask + full_block(kMaterialAbsent, kWorkOther, kOutcomeAbsent)},
      {"question",
       TaskRoute{.ask = AskKind::Question,
                 .material = MaterialSource::None,
                 .outcome = Outcome::Apply,
                 .surface = Surface::Mixed},
       kHead + kAskQuestion + "\nMaterial: " + kMaterialNone},
      {"help", TaskRoute{.ask = AskKind::Help},
       kHead + kAskHelp + "\nMaterial: " + kMaterialAbsent},
      {"chat", TaskRoute{.ask = AskKind::Chat, .material = MaterialSource::Provided},
       kHead + kAskChat},
      {"aside", TaskRoute{.ask = AskKind::Aside, .audience = wire::Audience::SomeoneElse},
       kHead + kAskAside},
  };
  // Each case is checked three ways: a mention and no addressing give the same text, and Room only
  // adds the room line.
  for (const Case& c : cases) {
    EXPECT_EQ(prompt_addressed(c.route, plain, Addressed::Mention), c.expected) << c.what;
    EXPECT_EQ(prompt_addressed(c.route, plain, std::nullopt), c.expected) << c.what;
    EXPECT_EQ(prompt_addressed(c.route, plain, Addressed::Room), c.expected + kRoomLine) << c.what;
  }
}

TEST(TaskRoutingParagraph, QuotedMessages) {
  // The last event's quotes first, in tag order; invalid ids add nothing; upper case is
  // written in lower case.
  auto first = make_event("01", kAlice, "see", {nostr::Tag{"q", id_hex("0a")}});
  // The last event mixes an upper-case quote, an invalid id, a p tag and a quote with a relay
  // hint, so ordering, filtering and lowering all show at once.
  auto last = make_event("02", kAlice, "and",
                         {nostr::Tag{"q", id_hex("BC")}, nostr::Tag{"q", "not-an-id"},
                          nostr::Tag{"p", kAlice}, nostr::Tag{"q", id_hex("0d"), "wss://r"}});
  auto batch = batch_of({first, last});
  const TaskRoute question{.ask = AskKind::Question};
  // The order is head, ask, material, the quote lines, then the room line.
  EXPECT_EQ(prompt_addressed(question, batch, Addressed::Room),
            kHead + kAskQuestion + "\nMaterial: " + kMaterialAbsent + quote_line(id_hex("bc")) +
                quote_line(id_hex("0d")) + quote_line(id_hex("0a")) + kRoomLine);
  // With no route the quote lines follow the full block, and no room line is added without
  // addressing.
  EXPECT_EQ(prompt_addressed(std::nullopt, batch, std::nullopt),
            kHead + kAskAbsent + full_block(kMaterialAbsent, kWorkOther, kOutcomeAbsent) +
                quote_line(id_hex("bc")) + quote_line(id_hex("0d")) + quote_line(id_hex("0a")));
  // Chat and aside read no quotes.
  EXPECT_EQ(prompt_addressed(TaskRoute{.ask = AskKind::Chat}, batch, std::nullopt),
            kHead + kAskChat);
  // Aside addressed to the room still gets the room line, even though it reads no quotes.
  EXPECT_EQ(prompt_addressed(TaskRoute{.ask = AskKind::Aside}, batch, Addressed::Room),
            kHead + kAskAside + kRoomLine);
}

}  // namespace
}  // namespace tavrel::task_routing
