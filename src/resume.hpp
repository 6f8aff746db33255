// Resume of requests cut off by a restart. Whatever supervises the harness may hand a new
// process the requests the old one accepted but never answered, as a JSON array in
// TAVREL_ACP_RESUME_EVENTS ([{"event_id": "<64 hex>", "resumes": "<run id>", "note": "..."}]).
// At start-up the main task reads that list (`load_from_env`), fetches each event by id from the
// relay's HTTP interface and verifies its id and signature (`fetch_resume_events`), and keeps
// the events in a `ResumeInbox`; the main loop replays them before any relay event and drops the
// relay's own copies of them (`ResumeInbox::is_replay`). A turn that answers a resumed event
// opens with a "[Resuming]" block (`resuming_block_for_batch`).
//
// The resume table (entries by event id) is process-wide and written at most once, by
// `load_from_env` before any turn runs; afterwards it is only read, from any thread, without a
// lock. Nothing here fails: every problem is logged (target `tavrel_acp::resume`) and skipped,
// and the harness always starts.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "nostr/event.hpp"
#include "queue/batch.hpp"
#include "relay/rest_client.hpp"
#include "relay/tavrel_event.hpp"
#include "runtime/runtime.hpp"

namespace tavrel::resume {

inline constexpr std::string_view kResumeEventsEnv = "TAVREL_ACP_RESUME_EVENTS";
inline constexpr std::string_view kLogTarget = "tavrel_acp::resume";
// Most distinct entries read from the environment.
inline constexpr std::size_t kMaxResumeEvents = 16;
// Longest `resumes` and `note` texts kept, in characters.
inline constexpr std::size_t kMaxResumeTextChars = 600;
// Time limit of each fetch.
inline constexpr auto kResumeFetchTimeout = std::chrono::seconds(10);

struct ResumeEvent {
  std::string event_id;                // 64 lower-case hex characters
  std::optional<std::string> resumes;  // the earlier run this request continues (opaque)
  std::optional<std::string> note;     // what is known of the earlier attempt, one line

  friend bool operator==(const ResumeEvent&, const ResumeEvent&) = default;
};

// Event id → entry.
using ResumeTable = std::unordered_map<std::string, ResumeEvent>;

// The entries of a TAVREL_ACP_RESUME_EVENTS value (nothing when unset), in array order: at most
// 16 distinct ids, the first occurrence of an id winning. Logs what it skips.
std::vector<ResumeEvent> parse_resume_events(std::optional<std::string_view> value);

// Reads TAVREL_ACP_RESUME_EVENTS with `parse_resume_events` and, when that gives entries and the
// resume table is not set yet, sets it from them.
std::vector<ResumeEvent> load_from_env();

// A JSON string as one clean line: its first 600 characters, control characters turned into
// spaces, white-space runs collapsed to one space, trimmed. Nothing for other values or an
// empty result.
std::optional<std::string> plain_text(const nlohmann::json* value);

// The verified event with the wanted id in a relay query answer (a JSON array of events, or an
// object holding them under "events"), with the channel of its first "h" tag that holds a UUID.
// Events that do not read, have another id, fail the id or signature check, or name no channel
// are skipped.
std::optional<relay::TavrelEvent> event_from_query(const nlohmann::json& answer,
                                                   std::string_view wanted_id);

struct FetchOptions {
  std::chrono::nanoseconds timeout = kResumeFetchTimeout;
};

// Fetches the entries' events one after another, each under its own time limit, and returns
// those found and verified, oldest first (equal times keep list order).
runtime::awaitable<std::vector<relay::TavrelEvent>> fetch_resume_events(
    std::vector<ResumeEvent> entries, relay::RestClient client, FetchOptions options = {});

// The fetched events waiting for replay, and the ids of every event ever put in (kept after the
// replay, so that a late relay copy is still recognised). Owned by the main task.
class ResumeInbox {
 public:
  ResumeInbox() = default;
  explicit ResumeInbox(std::vector<relay::TavrelEvent> events);

  // Whether the event is one of the resumed events (compared by lower-case hex id).
  bool is_replay(const nostr::Event& event) const;
  // The next event to replay, oldest first; nothing when all were taken.
  std::optional<relay::TavrelEvent> take_next();
  bool has_pending() const { return !events_.empty(); }

 private:
  std::deque<relay::TavrelEvent> events_;
  std::unordered_set<std::string> event_ids_;
};

// The process-wide resume table, or nullptr while it is not set.
const ResumeTable* resume_table();

// The resume table entry of the event, if any.
const ResumeEvent* resume_entry_for_event(const nostr::Event& event);

// The "[Resuming]" block for the first event of the batch (new events first, then interrupted
// ones) that the table lists; nothing when none is listed or there is no table. The turn runner
// puts it first in the prompt.
std::optional<std::string> resuming_block_for_batch(const queue::FlushBatch& batch);
std::optional<std::string> resuming_block_for_batch(const queue::FlushBatch& batch,
                                                    const ResumeTable* table);

}  // namespace tavrel::resume
