/*
 * Builds the task router's input from a flushed batch, its conversation and a Turn, and answers
 * yes-or-no routing questions about single events. input takes the batch's last event as the
 * request, gathers related requests, history lines, other addressees and attachment or quote
 * flags, and then decides how the agent was addressed. mid_turn_input builds a smaller input from
 * one new event and the running turn's events. Turn::name and Turn::party resolve keys through the
 * borrowed profile lookup, so every shown name goes through the same trimming and cut.
 */
#include "task_routing/input.hpp"

#include <algorithm>

#include "base/ascii.hpp"
#include "base/utf8.hpp"
#include "core/kind.hpp"
#include "task_routing/decide.hpp"

namespace tavrel::task_routing {
namespace {

std::string_view trim(std::string_view text) { return base::trim_unicode_whitespace(text); }

// Trimmed, then cut to its first `max_chars` characters.
std::string cut(std::string_view text, std::size_t max_chars) {
  // Trimming happens before truncation, so a cut that lands just after interior white space leaves
  // it at the end: "ab cd" cut to 3 gives "ab ".
  return std::string(base::truncate_utf8_chars(trim(text), max_chars));
}

// Tagged keys are trimmed and lower-cased so they compare equal to the lower-cased agent key and
// to each other.
std::string key_text(std::string_view key) { return base::ascii_lowercase(trim(key)); }

// Counts bytes, so a string is accepted only when it has exactly 64 ASCII hex digits in either
// case.
bool is_event_id(std::string_view text) {
  if (text.size() != 64) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

bool quotes_a_message(const nostr::Event& event) { return !quoted_event_ids(event).empty(); }

bool in_thread(const nostr::Event& event) {
  return queue::parse_thread_tags(event).root.has_value();
}

// Leading white space is ignored, so "  /help" counts as a slash command.
bool is_slash_command(const nostr::Event& event) { return trim(event.content).starts_with('/'); }

}  // namespace

std::optional<std::string> Turn::name(std::string_view key) const {
  if (profiles == nullptr) return std::nullopt;
  const queue::PromptProfile* profile = queue::find_profile(*profiles, key);
  if (profile == nullptr) return std::nullopt;
  // A display name that is present wins even when it is empty, so an empty display name with
  // NIP-05 "a@b" yields none rather than "a@b".
  const std::optional<std::string>& chosen =
      profile->display_name ? profile->display_name : profile->nip05;
  if (!chosen) return std::nullopt;
  std::string name = cut(*chosen, kMaxNameChars);
  std::replace(name.begin(), name.end(), '\n', ' ');
  // Trims again because the cut can end on white space and a replaced line feed can sit at either
  // end.
  name = std::string(trim(name));
  if (name.empty()) return std::nullopt;
  return name;
}

wire::Party Turn::party(std::string_view key) const {
  const queue::PromptProfile* profile =
      profiles == nullptr ? nullptr : queue::find_profile(*profiles, key);
  // A missing lookup or an unknown key counts as a person.
  return profile != nullptr && profile->is_agent ? wire::Party::Agent : wire::Party::Person;
}

bool has_attachment(const nostr::Event& event) {
  for (const nostr::Tag& tag : event.tags) {
    const std::string& name = tag.name();
    if (name == "imeta" || name == "attachment") return true;
    // "kb" counts only with a second value, so a bare "kb" tag is no attachment.
    if (name == "kb" && tag.size() >= 2 && tag[1] == "media") return true;
  }
  return false;
}

std::vector<std::string> quoted_event_ids(const nostr::Event& event) {
  std::vector<std::string> ids;
  for (const nostr::Tag& tag : event.tags) {
    if (tag.name() == "q" && tag.size() >= 2 && is_event_id(tag[1])) {
      ids.push_back(base::ascii_lowercase(tag[1]));
    }
  }
  return ids;
}

std::string said(const std::optional<std::string>& name, std::string_view text) {
  if (!name) return cut(text, kMaxLineChars);
  // The name is joined before cutting, so it counts toward the 480-character line.
  const std::string line = *name + ": " + std::string(trim(text));
  return cut(line, kMaxLineChars);
}

std::optional<wire::TaskInput> input(const queue::FlushBatch& batch,
                                     const queue::ConversationContext* conversation,
                                     const Turn& turn) {
  if (batch.events.empty()) return std::nullopt;
  const nostr::Event& request = batch.events.back().event;
  if (!core::kind::is_chat_message(request) || trim(request.content).empty()) {
    return std::nullopt;
  }

  // The interrupted events, then the batch's events before the request; the last 8 of them.
  std::vector<const nostr::Event*> related;
  // Interrupted events go first, so trimming to the last 8 drops them before the batch's own
  // events: 3 interrupted plus 7 earlier events gives 10, and the first 2 interrupted ones are
  // erased.
  for (const queue::BatchEvent& e : batch.interrupted) related.push_back(&e.event);
  // Stops one short of the end so that the request is left out.
  for (std::size_t i = 0; i + 1 < batch.events.size(); ++i)
    related.push_back(&batch.events[i].event);
  if (related.size() > kMaxRelatedRequests) {
    related.erase(related.begin(), related.end() - kMaxRelatedRequests);
  }

  wire::TaskInput out;
  out.request = cut(request.content, kMaxRequestChars);
  for (const nostr::Event* e : related)
    out.related_requests.push_back(cut(e->content, kMaxLineChars));

  if (conversation != nullptr) {
    const auto& messages = conversation->messages;
    // Walks newest first, so the 8 kept lines are the latest ones. The reverse below restores
    // oldest-first order.
    for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
      if (out.history.size() == kMaxHistoryLines) break;
      // Compares raw content, so any message whose text equals the request exactly is skipped, not
      // only the request itself.
      if (it->content == request.content) continue;
      out.history.push_back(said(turn.name(it->author), it->content));
    }
    std::reverse(out.history.begin(), out.history.end());
  }

  const std::optional<std::string> agent_name = turn.name(turn.agent_key);
  const std::string sender_key = request.pubkey.to_hex();
  const queue::ThreadTags thread = queue::parse_thread_tags(request);

  // The agent and the sender are seeded as already counted, so they never appear as other
  // addressees.
  std::vector<std::string> accounted = {base::ascii_lowercase(turn.agent_key), sender_key};
  for (const std::string& tagged : thread.mentions) {
    std::string key = key_text(tagged);
    if (std::find(accounted.begin(), accounted.end(), key) != accounted.end()) continue;
    // Once 6 addressees are listed, later tags are skipped. Keys without a name are marked as
    // counted but take no slot.
    if (out.also_addressed.size() == kMaxAddressees) continue;
    if (auto name = turn.name(key)) {
      out.also_addressed.push_back(wire::Addressee{std::move(*name), turn.party(key)});
    }
    // Keeps later duplicate tags of the same key from adding it twice.
    accounted.push_back(std::move(key));
  }

  out.has_attachments = has_attachment(request);
  out.quotes_message = quotes_a_message(request);
  // The flags are true when the request or any kept related event has an attachment or quote.
  for (const nostr::Event* e : related) {
    out.has_attachments = out.has_attachments || has_attachment(*e);
    out.quotes_message = out.quotes_message || quotes_a_message(*e);
  }

  if (turn.direct_message) {
    out.addressed = wire::Addressed::Direct;
  } else {
    const bool named = agent_name && wire::names(out.request, *agent_name);
    // Inside a thread, tagging the agent alone does not raise a reply to a mention; only naming it
    // in the text does.
    if (thread.root) {
      out.addressed = named ? wire::Addressed::Mention : wire::Addressed::Reply;
    } else {
      const bool tags_agent =
          std::any_of(thread.mentions.begin(), thread.mentions.end(), [&](const std::string& k) {
            // The tag is compared after trimming and ASCII case folding against the agent key as
            // given.
            return base::equal_ignoring_ascii_case(trim(k), turn.agent_key);
          });
      out.addressed = tags_agent || named ? wire::Addressed::Mention : wire::Addressed::Room;
    }
  }
  out.agent = agent_name;
  out.from = turn.party(sender_key);
  out.sender = turn.name(sender_key);
  return out;
}

std::optional<wire::TaskInput> mid_turn_input(const nostr::Event& event,
                                              std::span<const queue::BatchEvent> running) {
  if (!core::kind::is_chat_message(event) || trim(event.content).empty()) return std::nullopt;
  std::optional<std::string> working_on;
  // Searches newest first and stops at the first event whose trimmed, cut text is non-empty.
  for (auto it = running.rbegin(); it != running.rend() && !working_on; ++it) {
    std::string text = cut(it->event.content, kMaxLineChars);
    if (!text.empty()) working_on = std::move(text);
  }
  if (!working_on) return std::nullopt;
  // Only request, working_on and the two flags are set; all other fields keep their defaults.
  wire::TaskInput out;
  out.request = cut(event.content, kMaxRequestChars);
  out.working_on = std::move(working_on);
  out.has_attachments = has_attachment(event);
  out.quotes_message = quotes_a_message(event);
  return out;
}

bool written_to_another(const nostr::Event& event, const Turn& turn) {
  const std::string agent = base::ascii_lowercase(turn.agent_key);
  const std::string author = event.pubkey.to_hex();
  std::vector<std::optional<std::string>> others;
  for (const std::string& tagged : queue::parse_thread_tags(event).mentions) {
    const std::string key = key_text(tagged);
    // Tags of the agent or the author are ignored; tags without a known name are kept as none.
    if (key == agent || key == author) continue;
    others.push_back(turn.name(key));
  }
  const std::optional<std::string> own_name = turn.name(turn.agent_key);
  // False when the agent has no name, when the text names the agent, or when nobody else is
  // tagged.
  if (!own_name || wire::names(event.content, *own_name) || others.empty()) return false;
  bool some_unknown = false;
  for (const auto& name : others) {
    if (!name) {
      some_unknown = true;
    } else if (wire::names(event.content, *name)) {
      return true;
    }
  }
  // With no known name matched, the "@" fallback applies only if at least one tagged person has no
  // name.
  return some_unknown && wire::names_anyone(event.content);
}

bool may_stay_out(const queue::FlushBatch& batch, bool direct_message) {
  if (direct_message || batch.events.size() != 1 || !batch.interrupted.empty()) return false;
  const nostr::Event& event = batch.events.front().event;
  return core::kind::is_chat_message(event) && in_thread(event) && !is_slash_command(event);
}

bool defers_seen(const nostr::Event& event, bool off) {
  return enabled() && !off && core::kind::is_chat_message(event) && in_thread(event) &&
         !is_slash_command(event);
}

}  // namespace tavrel::task_routing
