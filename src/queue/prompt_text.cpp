/*
 * Turns a flushed batch and the gathered prompt inputs into the ordered list of prompt sections.
 * `format_prompt` drives the work. It adds the preamble only when the session has no system prompt
 * of its own, then asks `context_section` for the framing block. That block parses the last
 * event's thread tags and picks the scope (dm, channel top level or thread) and the event the
 * answer is anchored to. `conversation_section` renders the history, and `append_numbered_events`
 * renders events through the event-block formatter. A batch carrying interrupted events is split
 * into interrupted, new and note sections, framed as steer or supersede.
 */
#include "queue/prompt_text.hpp"

#include "base/log.hpp"
#include "base/utf8.hpp"
#include "core/hosted_agent.hpp"
#include "queue/event_block.hpp"

namespace tavrel::queue {
namespace {

constexpr std::string_view kPromptLogTarget = "tavrel_acp::queue";

// Fixed sentences that `context_section` joins with no separator: those that follow another line
// begin with their own newline, and the channel hint relies on the "\n" appended before it.
constexpr std::string_view kDmTopLevelSentence =
    "\nTavrel publishes your final assistant message at the top level of this conversation, like "
    "an ordinary DM reply. Do not run `tavrel messages send` for the ordinary reply.";
constexpr std::string_view kChannelHint =
    "Hint: Use `tavrel messages get --channel <UUID>` for recent messages if needed.";
constexpr std::string_view kRecentPostsSentence =
    "\nThe channel's recent posts are under [Recent Channel Messages], oldest first: read them "
    "the way a teammate who has been following along would, and refer to them when they bear on "
    "the ask. For older ones: `tavrel messages get --channel <UUID> --before <unix seconds> "
    "--limit 50`.";
constexpr std::string_view kTopLevelImportantPrefix =
    "\nIMPORTANT: This is a new top-level message. Tavrel will publish your final assistant "
    "message through its trusted signer at the top level of the channel, answering event ";
constexpr std::string_view kTopLevelImportantSuffix =
    " (it quotes that event). Do not run `tavrel messages send` for the ordinary reply and do not "
    "post into an older thread. An explicitly requested additional channel-root, top-level, or "
    "broadcast post is a separate CLI side effect.";
constexpr std::string_view kReplyInstructionPrefix =
    "\nIMPORTANT: Tavrel will publish your final assistant message through its trusted signer and "
    "anchor it to event ";
constexpr std::string_view kReplyInstructionSuffix =
    ". Do not run `tavrel messages send` for the ordinary reply. If the human explicitly requests "
    "an additional channel-root, top-level, or broadcast post, that separate side effect may use "
    "the CLI; ask if its destination is ambiguous.";
// Starts with a space, not a newline, because it continues the reply or top-level instruction it
// is appended to.
constexpr std::string_view kRunPostsSentence =
    " While this turn works, a message you send to this channel with `tavrel messages send` and "
    "no `--reply-to` is a post of this run: the CLI tags it with the run and puts it where the "
    "run's posts go. For a top-level post the person asked for, add `--top-level`.";

// Hints for the dm and thread scopes; each `WithContext` form is chosen when a conversation
// section will follow in the prompt.
constexpr std::string_view kDmHintThreadWithContext =
    "Thread context included below. Use `tavrel messages thread --channel <UUID> --event <ID>` "
    "for full history if truncated.";
constexpr std::string_view kDmHintWithContext =
    "Conversation context included below. Use `tavrel messages get --channel <UUID>` for full "
    "history if truncated.";
constexpr std::string_view kDmHintThread =
    "Use `tavrel messages thread --channel <UUID> --event <ID>` to fetch the reply chain.";
constexpr std::string_view kDmHint =
    "Use `tavrel messages get --channel <UUID>` for conversation context.";
constexpr std::string_view kThreadHintWithContext =
    "Thread context included below. Use `tavrel messages thread --channel <UUID> --event <ID>` "
    "for full history if truncated.";
constexpr std::string_view kThreadHint =
    "Use `tavrel messages thread --channel <UUID> --event <ID>` to fetch thread context.";

// How new events relate to interrupted work.
struct Framing {
  std::string_view interrupted_heading;
  std::string_view single_heading;
  // Left open on purpose: `format_prompt` completes it as " — {n} events]".
  std::string_view plural_prefix;
  std::string_view note;
};

constexpr Framing kSupersedeFraming{
    "[Previous request — interrupted before completion]",
    "[New request — supersedes previous]",
    "[New request — supersedes previous",
    "Note: The previous request was interrupted. Please address the new request.\nIf the new "
    "request is unrelated to the previous one, you may briefly acknowledge the interruption.",
};
// Also used when the batch carries no steer flag at all; its single heading and note are the ones
// the header exposes.
constexpr Framing kSteerFraming{
    "[What you were working on]",
    kSteerSingleHeading,
    "[New messages — arrived while you were working",
    kSteerNote,
};

// Channel, and any value outside the enum, falls through to the last return.
std::string_view conversation_title(ConversationKind kind) {
  switch (kind) {
    case ConversationKind::Thread:
      return "Thread Context";
    case ConversationKind::Dm:
      return "Conversation Context";
    case ConversationKind::Channel:
      break;
  }
  return "Recent Channel Messages";
}

// A key with no record counts as a person, not an agent.
bool is_agent_key(std::string_view key, const ProfileLookup& profiles) {
  const PromptProfile* profile = find_profile(profiles, key);
  return profile && profile->is_agent;
}

// "\n\n--- Event {n} ({tag}) ---\n{block}" for each event, numbered from 1.
void append_numbered_events(std::string& section, const std::vector<BatchEvent>& events,
                            const base::Uuid& channel, const PromptInputs& inputs) {
  // The count is local to each call, so the interrupted and the new sections each number their
  // events from 1.
  std::size_t number = 0;
  for (const BatchEvent& e : events) {
    section += "\n\n--- Event " + std::to_string(++number) + " (" + e.prompt_tag + ") ---\n";
    section += format_event_block_with_standing(channel, inputs.channel_info, e.event, inputs);
  }
}

std::string context_section(const FlushBatch& batch, const PromptInputs& inputs) {
  // `format_prompt` returns early on an empty batch, so `back()` is safe here; only the last event
  // of the batch decides scope and anchor.
  const nostr::Event& last = batch.events.back().event;
  const ThreadTags thread = parse_thread_tags(last);
  const bool is_dm = inputs.channel_info && inputs.channel_info->channel_type == "dm";
  const bool has_conversation = inputs.conversation != nullptr;
  // Thread ids come from the event's tags; they are shown as one line each whatever they hold.
  const std::optional<std::string> root =
      thread.root ? std::optional(indent_continuation_lines(*thread.root)) : std::nullopt;
  const std::optional<std::string> parent =
      thread.parent ? std::optional(indent_continuation_lines(*thread.parent)) : std::nullopt;

  // The event the answer is anchored to; left empty, no anchoring instruction is written. In a dm
  // it is set only inside a thread and names the last event. In a channel it is set for schedule
  // tasks, when there is no profile lookup, or when the turn is human-facing: the root inside a
  // thread, the last event at top level. Agent-to-agent channel turns therefore get no anchor.
  std::optional<std::string> target;
  if (is_dm) {
    if (root) target = last.id.to_hex();
  } else if (core::hosted_agent::is_schedule_task(last, inputs.agent_key) || !inputs.profiles ||
             turn_is_human_facing(last, inputs.profiles)) {
    target = root ? *root : last.id.to_hex();
  }

  const std::string label = channel_label(batch.channel, inputs.channel_info);
  std::string context = "[Context]\n";
  if (is_dm) {
    // One of four hints, chosen by whether a conversation section follows and whether the dm is
    // threaded.
    std::string_view hint = has_conversation
                                ? (root ? kDmHintThreadWithContext : kDmHintWithContext)
                                : (root ? kDmHintThread : kDmHint);
    context += "Scope: dm\nChannel: " + label + "\n" + std::string(hint);
    if (!root) {
      context += kDmTopLevelSentence;
    } else {
      context += "\nThread root: " + *root;
      // `parse_thread_tags` fills parent whenever it fills root, so this dereference holds; a
      // direct reply to the root shows only the root line.
      if (*parent != *root) context += "\nParent: " + *parent;
      // Inside a dm thread the target is always set, because `root` is present here.
      append_reply_instruction(context, *target, inputs.run_posts);
    }
  } else if (!root) {
    context += "Scope: channel\nChannel: " + label + "\n" + std::string(kChannelHint);
    if (has_conversation) context += kRecentPostsSentence;
    // Top-level channel turns get the anchoring instruction only when a target was chosen above.
    if (target) {
      context += kTopLevelImportantPrefix;
      context += *target;
      context += kTopLevelImportantSuffix;
      if (inputs.run_posts) context += kRunPostsSentence;
    }
  } else {
    context += "Scope: thread\nChannel: " + label + "\nThread root: " + *root;
    if (*parent != *root) context += "\nParent: " + *parent;
    context += "\n";
    context += has_conversation ? kThreadHintWithContext : kThreadHint;
    if (target) append_reply_instruction(context, *target, inputs.run_posts);
  }
  // The date-time line, when given, is always the last line of the context section.
  if (inputs.date_time_line) {
    context += "\n";
    context += *inputs.date_time_line;
  }
  return context;
}

std::string conversation_section(const ConversationContext& conversation,
                                 const ProfileLookup* profiles) {
  // E.g. a thread kind with 3 of 10 messages shown and truncated gives "[Thread Context (3 of 10
  // messages, truncated)]".
  std::string section = "[" + std::string(conversation_title(conversation.kind)) + " (" +
                        std::to_string(conversation.messages.size()) + " of " +
                        std::to_string(conversation.total) + " messages" +
                        (conversation.truncated ? ", truncated" : "") + ")]";
  std::size_t number = 0;
  for (const ContextMessage& m : conversation.messages) {
    // A message's further lines are indented like an event block's content, so that nothing a
    // member wrote starts a line of its own in the prompt.
    section += "\n[" + std::to_string(++number) + "] " + format_prompt_actor(m.author, profiles) +
               " (" + m.timestamp + "): " + indent_continuation_lines(m.content);
  }
  return section;
}

}  // namespace

bool turn_is_human_facing(const nostr::Event& event, const ProfileLookup* profiles) {
  if (!profiles) return true;
  if (!is_agent_key(event.pubkey.to_hex(), *profiles)) return true;
  // Mentions are looked up as written, but `find_profile` normalises them, so case or surrounding
  // white space does not turn a known agent key into a person.
  for (const std::string& key : parse_thread_tags(event).mentions) {
    if (!is_agent_key(key, *profiles)) return true;
  }
  return false;
}

void append_reply_instruction(std::string& context, std::string_view target, bool run_posts) {
  context += kReplyInstructionPrefix;
  context += target;
  context += kReplyInstructionSuffix;
  if (run_posts) context += kRunPostsSentence;
}

std::vector<std::string> format_prompt(const FlushBatch& batch, const PromptInputs& inputs) {
  std::vector<std::string> sections;
  // `context_section` reads the last event, so an empty batch must stop here.
  if (batch.events.empty()) {
    LOG_ERROR(kPromptLogTarget, "format_prompt called with empty batch — returning empty prompt");
    return sections;
  }

  // The base prompt is trimmed only at its end, and the system prompt is kept verbatim. Team
  // instructions are trimmed at both ends and dropped when nothing remains. Memory and canvas are
  // finished sections, added as given.
  if (!inputs.system_prompt_supported) {
    if (inputs.base_prompt) {
      sections.push_back("[Base]\n" +
                         std::string(base::trim_unicode_whitespace_end(*inputs.base_prompt)));
    }
    if (inputs.system_prompt) sections.push_back("[System]\n" + std::string(*inputs.system_prompt));
    if (inputs.team_instructions) {
      const std::string_view team = base::trim_unicode_whitespace(*inputs.team_instructions);
      if (!team.empty()) sections.push_back("[Team Instructions]\n" + std::string(team));
    }
    if (inputs.memory_section) sections.emplace_back(*inputs.memory_section);
    if (inputs.canvas_section) sections.emplace_back(*inputs.canvas_section);
  }

  // The context section is always present, between the preamble and the optional sections.
  sections.push_back(context_section(batch, inputs));
  if (inputs.workroom_repositories) sections.emplace_back(*inputs.workroom_repositories);
  if (inputs.workspace_pulse) sections.emplace_back(*inputs.workspace_pulse);
  if (inputs.conversation) {
    sections.push_back(conversation_section(*inputs.conversation, inputs.profiles));
  }

  const std::size_t count = batch.events.size();
  if (!batch.interrupted.empty()) {
    // A batch with no steer flag is framed as steer, not supersede.
    const Framing& framing = batch.steer.value_or(true) ? kSteerFraming : kSupersedeFraming;
    std::string interrupted(framing.interrupted_heading);
    append_numbered_events(interrupted, batch.interrupted, batch.channel, inputs);
    sections.push_back(std::move(interrupted));

    std::string fresh;
    // A lone new event takes the single heading but is still labelled "Event 1".
    if (count == 1) {
      fresh = std::string(framing.single_heading) + "\n\n--- Event 1 (" +
              batch.events.front().prompt_tag + ") ---\n" +
              format_event_block_with_standing(batch.channel, inputs.channel_info,
                                               batch.events.front().event, inputs);
    } else {
      // E.g. three events under steer give "[New messages — arrived while you were working — 3
      // events]" followed by Events 1 to 3.
      fresh = std::string(framing.plural_prefix) + " — " + std::to_string(count) + " events]";
      append_numbered_events(fresh, batch.events, batch.channel, inputs);
    }
    sections.push_back(std::move(fresh));
    // The framing note always closes the prompt when interrupted events are present.
    sections.emplace_back(framing.note);
  } else if (count == 1) {
    sections.push_back("[Tavrel event: " + batch.events.front().prompt_tag + "]\n" +
                       format_event_block_with_standing(batch.channel, inputs.channel_info,
                                                        batch.events.front().event, inputs));
  } else {
    std::string section = "[Tavrel events — " + std::to_string(count) + " events]";
    append_numbered_events(section, batch.events, batch.channel, inputs);
    sections.push_back(std::move(section));
  }
  return sections;
}

}  // namespace tavrel::queue
