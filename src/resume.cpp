/*
 * Reads the interrupted requests to resume from the environment, fetches each from the relay, and
 * builds the text telling the agent it is resuming. `load_from_env` parses and deduplicates the
 * entries and publishes them once as a process-wide table. `fetch_resume_events` turns them into
 * channel events that a `ResumeInbox` hands out one by one. `resuming_block_for_batch` looks a
 * flushed batch up in the published table.
 */
#include "resume.hpp"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>

#include "base/ascii.hpp"
#include "base/hex.hpp"
#include "base/json.hpp"
#include "base/json_member.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"
#include "base/uuid.hpp"
#include "nostr/filter.hpp"
#include "runtime/time.hpp"

namespace tavrel::resume {
namespace {

constexpr std::string_view kResumingOpening =
    "[Resuming]\nAn earlier attempt on the request below (Event ID: ";
constexpr std::string_view kResumingInterrupted =
    ") was interrupted before it finished, and nothing was posted as its result.";
constexpr std::string_view kResumingNote = " What is known about that attempt: ";
constexpr std::string_view kResumingClosing =
    " An image or file attached to that request is the design or the material to build from: "
    "implement it, and do not look for where it already exists. Before redoing any work, check "
    "whether that attempt already made a branch or a pull request for this request, and continue "
    "from it. Then finish the request and reply.";

// The resume table, written once.
struct TableCell {
  // `table` owns the map, and `published` points at it only once it is complete, so readers never
  // see a half-filled map.
  std::once_flag once;
  std::optional<ResumeTable> table;
  std::atomic<const ResumeTable*> published{nullptr};
};

TableCell& table_cell() {
  static TableCell cell;
  return cell;
}

void set_table_once(const std::vector<ResumeEvent>& entries) {
  TableCell& cell = table_cell();
  std::call_once(cell.once, [&] {
    ResumeTable table;
    for (const ResumeEvent& entry : entries) table.emplace(entry.event_id, entry);
    cell.table = std::move(table);
    // The release store pairs with the acquire load in `resume_table`, so a reader that sees the
    // pointer also sees every entry. Later calls do nothing, so the first non-empty list wins.
    cell.published.store(&*cell.table, std::memory_order_release);
  });
}

// The entry's id as 64 lower-case hex characters, or nothing when the member is no string of
// exactly 64 hex digits (white space around it and either letter case allowed).
std::optional<std::string> entry_event_id(const nlohmann::json& element) {
  if (!element.is_object()) return std::nullopt;
  auto member = element.find("event_id");
  if (member == element.end() || !member->is_string()) return std::nullopt;
  const std::string lowered =
      base::ascii_lowercase(base::trim_unicode_whitespace(member->get_ref<const std::string&>()));
  auto bytes = base::from_hex_fixed<nostr::EventId::kSize>(lowered);
  if (!bytes) return std::nullopt;
  // Re-encoded from the bytes so that differently cased or padded spellings of one id give the
  // same key, which deduplication and table lookups compare.
  return base::to_hex(*bytes);
}

}  // namespace

std::optional<std::string> plain_text(const nlohmann::json* value) {
  if (!value || !value->is_string()) return std::nullopt;
  const std::string cut(
      base::truncate_utf8_chars(value->get_ref<const std::string&>(), kMaxResumeTextChars));
  std::string out;
  bool pending_space = false;
  for (char32_t c : base::decode_utf8(cut).value_or(std::u32string())) {
    if (base::is_control_char(c) || base::is_unicode_whitespace(c)) {
      // Runs of blanks and control characters become one space, and only between visible
      // characters. For example, "  a\n\tb  " gives "a b": the leading run finds `out` empty, and
      // the trailing one is never flushed.
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) out += ' ';
    pending_space = false;
    base::append_utf8(out, c);
  }
  // Text with nothing visible, or that fails to decode, counts as no text.
  if (out.empty()) return std::nullopt;
  return out;
}

std::vector<ResumeEvent> parse_resume_events(std::optional<std::string_view> value) {
  std::vector<ResumeEvent> entries;
  // An unset value, invalid UTF-8 or a blank value gives an empty list without logging. Only
  // malformed JSON and bad entries are logged.
  if (!value || !base::is_valid_utf8(*value)) return entries;
  const std::string_view text = base::trim_unicode_whitespace(*value);
  if (text.empty()) return entries;

  auto parsed = base::parse_json_strict(text);
  if (!parsed) {
    LOG_WARN(kLogTarget, std::string(kResumeEventsEnv) + " is not valid JSON (" +
                             parsed.error().message + ") — ignoring it");
    return entries;
  }
  if (!parsed->is_array()) {
    LOG_WARN(kLogTarget, std::string(kResumeEventsEnv) + " is not a JSON array — ignoring it");
    return entries;
  }

  std::unordered_set<std::string> seen;
  for (std::size_t index = 0; index < parsed->size(); ++index) {
    const nlohmann::json& element = (*parsed)[index];
    auto event_id = entry_event_id(element);
    if (!event_id) {
      LOG_WARN(kLogTarget,
               std::string(kResumeEventsEnv) + " entry has no valid event_id — skipping it",
               {"index", index});
      continue;
    }
    // The duplicate test comes before the limit test, so repeated ids neither count toward the
    // limit nor trigger its warning. The first occurrence's texts are kept.
    if (seen.contains(*event_id)) continue;
    if (entries.size() >= kMaxResumeEvents) {
      LOG_WARN(
          kLogTarget,
          std::string(kResumeEventsEnv) + " has more entries than the limit — ignoring the rest",
          {"limit", kMaxResumeEvents});
      break;
    }
    seen.insert(*event_id);
    entries.push_back(ResumeEvent{*event_id, plain_text(base::json_member(element, "resumes")),
                                  plain_text(base::json_member(element, "note"))});
  }
  return entries;
}

std::vector<ResumeEvent> load_from_env() {
  const std::string name(kResumeEventsEnv);
  const char* raw = std::getenv(name.c_str());
  auto entries = parse_resume_events(raw ? std::optional<std::string_view>(raw) : std::nullopt);
  // Only a non-empty list publishes a table, so with nothing to resume `resume_table` stays null.
  if (!entries.empty()) set_table_once(entries);
  return entries;
}

std::optional<relay::TavrelEvent> event_from_query(const nlohmann::json& answer,
                                                   std::string_view wanted_id) {
  const nlohmann::json* list = nullptr;
  if (answer.is_array()) {
    list = &answer;
  } else if (answer.is_object()) {
    const nlohmann::json* events = base::json_member(answer, "events");
    if (events && events->is_array()) list = events;
  }
  // The answer may be a bare array or an object holding an "events" array. Any other shape finds
  // nothing.
  if (!list) return std::nullopt;

  for (const nlohmann::json& element : *list) {
    auto event = nostr::Event::from_json_value(element);
    if (!event || event->id.to_hex() != wanted_id) continue;
    // An element is kept only when its id is the wanted one and both the id check and the
    // signature check pass. A match that names no channel lets the search continue.
    if (!nostr::has_valid_id(*event) || !nostr::has_valid_signature(*event)) continue;
    for (const nostr::Tag& tag : event->tags) {
      if (tag.name() != "h" || tag.size() < 2) continue;
      if (auto channel = base::Uuid::parse(tag[1])) {
        return relay::TavrelEvent{std::move(*event), *channel};
      }
    }
  }
  return std::nullopt;
}

runtime::awaitable<std::vector<relay::TavrelEvent>> fetch_resume_events(
    std::vector<ResumeEvent> entries, relay::RestClient client, FetchOptions options) {
  std::vector<relay::TavrelEvent> kept;
  // Entries are queried one after another, each under its own time limit, so the whole fetch can
  // take up to one limit per entry.
  const auto limit = std::chrono::duration_cast<runtime::Clock::duration>(options.timeout);
  for (const ResumeEvent& entry : entries) {
    const log::Field event_id_field("event_id", entry.event_id);
    auto id = nostr::EventId::from_hex(entry.event_id);
    if (!id) continue;  // not an event id: nothing to ask the relay about
    nostr::Filter filter;
    filter.with_ids({*id}).with_limit(1);
    std::vector<nostr::Filter> filters{std::move(filter)};
    auto query = client.query(std::move(filters));
    // The outer result is empty on timeout, and the inner one carries the relay error. Either way
    // this entry is skipped and the rest still run.
    auto outcome = co_await runtime::with_timeout(limit, std::move(query));
    if (!outcome) {
      LOG_WARN(kLogTarget, "resume event fetch timed out — skipping it", event_id_field);
      continue;
    }
    if (!*outcome) {
      LOG_WARN(kLogTarget,
               "resume event fetch failed: " + outcome->error().to_string() + " — skipping it",
               event_id_field);
      continue;
    }
    auto fetched = event_from_query(**outcome, entry.event_id);
    if (!fetched) {
      LOG_WARN(kLogTarget,
               "resume event not found on the relay, or it names no channel — "
               "skipping it",
               event_id_field);
      continue;
    }
    LOG_INFO(kLogTarget, "resume event fetched — queueing it as a new mention", event_id_field,
             {"channel_id", fetched->channel.to_string()},
             {"resumes", entry.resumes.value_or("<unknown>")});
    kept.push_back(std::move(*fetched));
  }
  // Sorted oldest first by created_at. The sort is stable, so events with equal timestamps keep
  // the environment list's order.
  std::stable_sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) {
    return a.event.created_at < b.event.created_at;
  });
  co_return kept;
}

ResumeInbox::ResumeInbox(std::vector<relay::TavrelEvent> events) {
  for (auto& e : events) {
    event_ids_.insert(e.event.id.to_hex());
    events_.push_back(std::move(e));
  }
}

bool ResumeInbox::is_replay(const nostr::Event& event) const {
  // Ids stay in the set after `take_next` removes their event, so a replay of an already delivered
  // event is still recognised.
  return !event_ids_.empty() && event_ids_.contains(event.id.to_hex());
}

std::optional<relay::TavrelEvent> ResumeInbox::take_next() {
  if (events_.empty()) return std::nullopt;
  relay::TavrelEvent next = std::move(events_.front());
  events_.pop_front();
  return next;
}

const ResumeTable* resume_table() { return table_cell().published.load(std::memory_order_acquire); }

const ResumeEvent* resume_entry_for_event(const nostr::Event& event) {
  const ResumeTable* table = resume_table();
  if (!table) return nullptr;
  auto it = table->find(event.id.to_hex());
  return it == table->end() ? nullptr : &it->second;
}

std::optional<std::string> resuming_block_for_batch(const queue::FlushBatch& batch) {
  return resuming_block_for_batch(batch, resume_table());
}

std::optional<std::string> resuming_block_for_batch(const queue::FlushBatch& batch,
                                                    const ResumeTable* table) {
  if (!table) return std::nullopt;
  const ResumeEvent* entry = nullptr;
  // The batch's events are searched before its interrupted ones. The first event found in the
  // table supplies the whole block, and any other matches are ignored.
  for (const auto* events : {&batch.events, &batch.interrupted}) {
    for (const queue::BatchEvent& e : *events) {
      auto it = table->find(e.event.id.to_hex());
      if (it != table->end()) {
        entry = &it->second;
        break;
      }
    }
    if (entry) break;
  }
  if (!entry) return std::nullopt;

  std::string block(kResumingOpening);
  block += entry->event_id;
  block += kResumingInterrupted;
  // The note gets a full stop unless it already ends in ".", "!" or "?". For example, "tests
  // passed" reads "...attempt: tests passed. An image...".
  if (entry->note) {
    block += kResumingNote;
    block += *entry->note;
    if (!entry->note->ends_with('.') && !entry->note->ends_with('!') &&
        !entry->note->ends_with('?')) {
      block += '.';
    }
  }
  block += kResumingClosing;
  return block;
}

}  // namespace tavrel::resume
