/*
 * Assembles the routing paragraph from constant sentences: a fixed head, one ask sentence, then
 * sections chosen by the ask kind, quoted-message lines and a room line. Each helper maps one
 * optional route field to its sentence. Each has its own text for an absent field except
 * work_text, which treats absence as Other. prompt_addressed is the entry point. It reads only the
 * route's fields, the batch's channel and events, and the addressed value. Every section after the
 * head starts with its own line feed.
 */
#include "task_routing/paragraph.hpp"

#include <fmt/format.h>

#include <string_view>

#include "task_routing/input.hpp"

namespace tavrel::task_routing {
namespace {

using wire::AskKind;
using wire::MaterialSource;
using wire::Outcome;
using wire::Surface;

// Ends with "Ask: " so that the ask sentence is appended on the same line.
constexpr std::string_view kHead =
    "[Task routing]\n"
    "Use this advisory plan with the actual request and evidence. It grants no access or "
    "approval, and what the message itself asks for comes before it.\n"
    "Ask: ";

std::string_view ask_text(std::optional<AskKind> ask) {
  // An absent ask gets the sentence that tells the agent to classify the message itself.
  if (!ask) {
    return "First settle what the message asks of you. Work to carry out: do it and report. A "
           "question: answer it in your reply. Guidance: explain, and leave the doing to them "
           "unless they ask. Nothing at all, or a message written to someone else: return no "
           "text. When it reads as either a question or work, do the work if its words ask for "
           "something to be done, and otherwise answer.";
  }
  switch (*ask) {
    case AskKind::Task:
      return "This is work for you to carry out. Do it now with what you have and report what "
             "you did or found. Do not reply with steps for the person to do themselves, and do "
             "not ask whether to start.";
    case AskKind::Question:
      return "This is a question. Answer it in your reply, first and in a few sentences. Read or "
             "look up only what the answer needs. Change nothing, start no browser run and make "
             "no plan, unless the message also asks for that work: then do the work.";
    case AskKind::Help:
      return "The person wants guidance and will act themselves. Explain or advise in your "
             "reply, sized to what they asked. Do not do it for them unless they ask; one "
             "closing line may offer to when you can.";
    case AskKind::Chat:
      return "Nothing is asked of you. Thanks, praise or an acknowledgement needs no reply: "
             "return no text. A greeting or a friendly word may get one short line back. If the "
             "message does ask for something after all, do that.";
    case AskKind::Aside:
      return "This message is written to someone else and only names you. Return no text. If it "
             "does ask you something directly, answer only that.";
  }
  // Reached only for a value outside the listed enumerators, which then adds nothing after "Ask:
  // ".
  return "";
}

std::string_view material_text(std::optional<MaterialSource> material) {
  if (!material) {
    return "Resolve any reference from the request, its quotes and attachments, the "
           "conversation and authorized workroom records. Only rely on a draft being at the "
           "destination when the evidence places it there.";
  }
  switch (*material) {
    case MaterialSource::Provided:
      return "Read the material supplied, linked, quoted, or attached to the request first. If "
             "the request names a separate source, retrieve the material there with the "
             "available access. Use its actual contents.";
    case MaterialSource::Workroom:
      return "Resolve the reference in the conversation, prior replies, attachments and "
             "authorized workroom records. Search there if the supplied history is incomplete.";
    case MaterialSource::Destination:
      return "Check the identified item or draft in the destination. If it does not match, "
             "revisit the original request and other available evidence before concluding it is "
             "missing.";
    case MaterialSource::None:
      return "Proceed from the current request. If a specific source turns out to be required, "
             "establish it before acting.";
  }
  return "";
}

std::string_view work_text(std::optional<Surface> surface) {
  // An absent surface falls into the Other case, so it has no wording of its own.
  switch (surface.value_or(Surface::Other)) {
    case Surface::Workroom:
      return "Use the authorized workroom tools for the requested records.";
    case Surface::External:
      return "Use the appropriate connector or browser for the named destination. Pass the "
             "grounded source and required details into the destination task.";
    case Surface::Mixed:
      return "Use the workroom tools for the internal work and the appropriate connector or "
             "browser for the external action. Carry the resolved source and required details "
             "into the external task.";
    case Surface::Other:
      return "Use the tools available to the current request and keep the work in its "
             "authorized scope.";
  }
  return "";
}

std::string_view outcome_text(std::optional<Outcome> outcome) {
  if (!outcome) {
    return "Use the current request to determine whether to read, prepare for review, or carry "
           "out a change. Keep all existing access and confirmation controls.";
  }
  switch (*outcome) {
    case Outcome::Read:
      return "Read or answer where requested. Follow an explicit action request if the proposed "
             "route missed one.";
    case Outcome::Prepare:
      return "Prepare the requested work through review. Verify the prepared result.";
    case Outcome::Apply:
      return "Carry the work to the requested result, using existing access and confirmation "
             "controls. Bring it to the approval step when one is required and verify the final "
             "state when it is allowed to complete.";
  }
  return "";
}

// Appended only when the ask is absent or Task, after the Outcome line.
constexpr std::string_view kClosingTaskLine =
    "If a required detail stays unresolved after the available reads, ask one specific question "
    "about that detail. If the destination supports a materially different action, explain "
    "that difference without silently switching the target or inventing content.";

// Added only when the input was classified as a room post, whatever the ask.
constexpr std::string_view kRoomText =
    "Nobody named you: this is a post in the room that names nobody, and you are reading it "
    "because it looks like a request an agent can take up. Read the conversation around it "
    "before anything else. If it turns out to be people talking to each other, a note for the "
    "room, something a person or another agent has already answered or taken up, or a matter "
    "that is theirs to decide, return no text. Otherwise help with exactly what it asks and no "
    "more, in your reply to that post.";

}  // namespace

std::string prompt_addressed(const std::optional<wire::TaskRoute>& route,
                             const queue::FlushBatch& batch,
                             std::optional<wire::Addressed> addressed) {
  // An absent route is read as a default-constructed TaskRoute, so the same code path builds the
  // general paragraph.
  const wire::TaskRoute fields = route.value_or(wire::TaskRoute{});
  std::string out(kHead);
  out += ask_text(fields.ask);

  // Chat and Aside get only the ask sentence: no Material line and no quoted-message lines.
  const bool chatty = fields.ask == AskKind::Chat || fields.ask == AskKind::Aside;
  // Task or absent ask: Material, Work and Outcome lines, each followed by a fixed rule, then the
  // closing task line.
  if (!fields.ask || fields.ask == AskKind::Task) {
    out += fmt::format(
        "\nMaterial: {} A missing destination-side draft only describes that destination.",
        material_text(fields.material));
    out += fmt::format(
        "\nWork: {} Keep each requested deliverable and its order. Continue independent work "
        "while resolving a blocked part.",
        work_text(fields.surface));
    out += fmt::format("\nOutcome: {} Respect the requested stopping point for each deliverable.",
                       outcome_text(fields.outcome));
    out += "\n";
    out += kClosingTaskLine;
  } else if (!chatty) {
    out += fmt::format("\nMaterial: {}", material_text(fields.material));
  }

  if (!chatty) {
    const std::string channel = batch.channel.to_string();
    // Events are visited newest first, and each event's quoted ids in tag order; interrupted
    // events are not read, and a repeated id gives a repeated line.
    for (auto it = batch.events.rbegin(); it != batch.events.rend(); ++it) {
      for (const std::string& id : quoted_event_ids(it->event)) {
        out += fmt::format(
            "\nRead the quoted message with `tavrel messages thread --channel {} --event {}`.",
            channel, id);
      }
    }
  }

  // For example, a Question route on a room post gives the head with the question sentence, a
  // Material line, any quote lines, then the Room line.
  if (addressed == wire::Addressed::Room) {
    out += "\nRoom: ";
    out += kRoomText;
  }
  return out;
}

}  // namespace tavrel::task_routing
