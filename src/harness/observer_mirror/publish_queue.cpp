/*
 * Turns observer bus records into relay frames. `ingest` spots streamed text chunks (message or
 * thought chunks whose content carries a text) and merges chunks of one key in the coalescer. Any
 * other record first flushes every pending merge, so records keep their order, and then joins the
 * ready list after being fitted to a frame. The coalescer's `held_bytes_` and the queue's
 * `ready_bytes_` are summed, and every ingest drops the oldest entries while that sum is over
 * budget. `next_frame` flushes pending merges, then packs the leading same-channel records into
 * one batch that stays under the frame limit.
 */
#include "harness/observer_mirror/publish_queue.hpp"

#include <stdexcept>

#include "base/json_member.hpp"
#include "base/log.hpp"
#include "harness/observer_mirror/fitting.hpp"

namespace tavrel {
namespace {

constexpr std::string_view kQueueLogTarget = "tavrel_acp";

const nlohmann::json* update_of(const nlohmann::json& payload) {
  const nlohmann::json* params = base::json_member(payload, "params");
  return params ? base::json_member(*params, "update") : nullptr;
}

bool is_chunk_kind(std::string_view kind) {
  return kind == "user_message_chunk" || kind == "agent_message_chunk" ||
         kind == "agent_thought_chunk";
}

}  // namespace

// The key carries channel, session and turn, so chunks of different turns never merge. `messageId`
// is optional, and chunks without one share a key when the other fields agree.
std::optional<ObserverChunk> observer_chunk_of(const observer::ObserverEvent& event) {
  const nlohmann::json* update = update_of(event.payload);
  if (!update) return std::nullopt;
  const std::string* kind = base::json_text_member(*update, "sessionUpdate");
  if (!kind || !is_chunk_kind(*kind)) return std::nullopt;
  const nlohmann::json* content = base::json_member(*update, "content");
  const std::string* text = content ? base::json_text_member(*content, "text") : nullptr;
  if (!text) return std::nullopt;
  ObserverChunk chunk;
  chunk.key.agent_index = event.agent_index;
  chunk.key.update_kind = *kind;
  if (const std::string* id = base::json_text_member(*update, "messageId")) chunk.key.message_id = *id;
  chunk.key.channel_id = event.channel_id;
  chunk.key.session_id = event.session_id;
  chunk.key.turn_id = event.turn_id;
  chunk.text = *text;
  return chunk;
}

void set_observer_chunk_text(nlohmann::json& payload, std::string text) {
  nlohmann::json* params = base::json_member(payload, "params");
  nlohmann::json* update = params ? base::json_member(*params, "update") : nullptr;
  nlohmann::json* content = update ? base::json_member(*update, "content") : nullptr;
  if (content && content->is_object()) (*content)["text"] = std::move(text);
}

// `next_frame` batches only records of one channel, so the last event's channel is every event's
// channel. Its seq dates the batch by its newest record.
observer::ObserverEvent batch_envelope(const std::vector<observer::ObserverEvent>& events) {
  if (events.empty()) throw std::logic_error("batch envelope needs at least 1 event");
  const observer::ObserverEvent& last = events.back();
  observer::ObserverEvent batch;
  batch.seq = last.seq;
  batch.timestamp = last.timestamp;
  batch.kind = "batch";
  batch.agent_index = last.agent_index;
  batch.channel_id = last.channel_id;
  batch.session_id = last.session_id;
  batch.turn_id = last.turn_id;
  batch.started_at = last.started_at;
  nlohmann::json list = nlohmann::json::array();
  // The payload is a plain JSON value, so the members of each event come out in key order.
  for (const auto& e : events) list.push_back(nlohmann::json(observer::to_json(e)));
  batch.payload = nlohmann::json{{"events", std::move(list)}};
  return batch;
}

// The same byte count is added to the entry and to `held_bytes_`, so `drop_oldest` can take back
// exactly what was added. `chunks` starts at 1.
void ObserverChunkCoalescer::push_pending(ObserverChunkKey key, observer::ObserverEvent event,
                                          std::string text) {
  const std::size_t bytes = serialized_len(event) + text.size();
  held_bytes_ += bytes;
  pending_.push_back(PendingObserverChunk{std::move(key), std::move(event), std::move(text), bytes, 1});
}

// Linear search; the defaulted equality compares all six key fields.
PendingObserverChunk* ObserverChunkCoalescer::find(const ObserverChunkKey& key) {
  for (auto& entry : pending_)
    if (entry.key == key) return &entry;
  return nullptr;
}

// Only the appended text is counted, which keeps `entry.bytes` and `held_bytes_` in step. The
// merged record keeps the first chunk's payload and ids but takes the latest chunk's seq and
// timestamp.
void ObserverChunkCoalescer::grow(PendingObserverChunk& entry, const observer::ObserverEvent& chunk,
                                  std::string_view text) {
  entry.text += text;
  entry.bytes += text.size();
  held_bytes_ += text.size();
  entry.chunks += 1;
  entry.event.seq = chunk.seq;
  entry.event.timestamp = chunk.timestamp;
}

std::vector<ObserverChunkCoalescer::Flushed> ObserverChunkCoalescer::flush() {
  std::vector<Flushed> out;
  out.reserve(pending_.size());
  for (auto& entry : pending_) {
    set_observer_chunk_text(entry.event.payload, std::move(entry.text));
    out.push_back(Flushed{entry.chunks, std::move(entry.event)});
  }
  pending_.clear();
  // The flushed bytes are counted again by the caller's `make_ready`, as ready bytes.
  held_bytes_ = 0;
  return out;
}

// `pending_` must not be empty; `enforce_budget` calls this only when `ready_` is empty and at
// least two entries remain, so the coalescer holds them.
std::uint64_t ObserverChunkCoalescer::drop_oldest() {
  const PendingObserverChunk& oldest = pending_.front();
  const std::uint64_t chunks = oldest.chunks;
  held_bytes_ -= oldest.bytes;
  pending_.pop_front();
  return chunks;
}

void ObserverPublishQueue::make_ready(std::vector<ObserverChunkCoalescer::Flushed> items) {
  for (auto& item : items) {
    // Fitting comes before counting, so `ready_bytes_` counts what will actually be framed.
    fit_observer_event_to_budget(item.event);
    const std::size_t bytes = serialized_len(item.event);
    ready_bytes_ += bytes;
    ready_.push_back(Ready{bytes, item.chunks, std::move(item.event)});
  }
}

void ObserverPublishQueue::ingest(observer::ObserverEvent event) {
  auto chunk = observer_chunk_of(event);
  if (!chunk) {
    auto items = coalescer_.flush();
    items.push_back(ObserverChunkCoalescer::Flushed{1, std::move(event)});
    make_ready(std::move(items));
  } else if (PendingObserverChunk* entry = coalescer_.find(chunk->key)) {
    // Example: a pending text of 59,000 bytes plus a 2,000-byte chunk gives 61,000 ≥ 60,000. Every
    // pending entry, not only this key's, is flushed, and the new chunk starts a fresh entry.
    if (entry->text.size() + chunk->text.size() >= kObserverMergedTextLimitBytes) {
      auto items = coalescer_.flush();
      coalescer_.push_pending(std::move(chunk->key), std::move(event), std::move(chunk->text));
      make_ready(std::move(items));
    } else {
      coalescer_.grow(*entry, event, chunk->text);
    }
  } else {
    coalescer_.push_pending(std::move(chunk->key), std::move(event), std::move(chunk->text));
  }
  enforce_budget();
}

void ObserverPublishQueue::enforce_budget() {
  std::uint64_t dropped = 0;
  // Stops at one remaining entry, so a single record over budget is never dropped. Ready records
  // all arrived before any entry still pending, so they are dropped first. `dropped` counts the
  // original chunk records.
  while (ready_bytes_ + coalescer_.held_bytes() > kObserverQueueBudgetBytes &&
         ready_.size() + coalescer_.size() >= 2) {
    if (!ready_.empty()) {
      ready_bytes_ -= ready_.front().bytes;
      dropped += ready_.front().chunks;
      ready_.pop_front();
    } else {
      dropped += coalescer_.drop_oldest();
    }
  }
  if (dropped == 0) return;
  dropped_total_ += dropped;
  LOG_WARN(kQueueLogTarget, "observer publish queue over byte budget; dropped oldest events",
           {"dropped", dropped}, {"total_dropped", dropped_total_},
           {"pending_bytes", static_cast<std::uint64_t>(ready_bytes_ + coalescer_.held_bytes())});
}

std::optional<observer::ObserverEvent> ObserverPublishQueue::next_frame() {
  // Flushing first means merges still in progress go out on this tick instead of waiting.
  make_ready(coalescer_.flush());
  if (ready_.empty()) return std::nullopt;

  const std::optional<std::string> channel = ready_.front().event.channel_id;
  std::vector<observer::ObserverEvent> batch;
  std::deque<Ready> kept;
  bool collecting = true;
  while (!ready_.empty()) {
    Ready item = std::move(ready_.front());
    ready_.pop_front();
    if (!collecting) {
      kept.push_back(std::move(item));
      continue;
    }
    // Example: ready channels A, B, A. The first A is taken, B is kept and skipped, and the second
    // A joins the batch. If the first record had no channel, the first record with a channel would
    // stop collecting.
    if (item.event.channel_id != channel) {
      // Another channel's record waits; a record without a channel on either side ends the run.
      collecting = item.event.channel_id.has_value() && channel.has_value();
      kept.push_back(std::move(item));
      continue;
    }
    batch.push_back(std::move(item.event));
    // The whole envelope is re-serialised after each append. The record that brings it to the
    // limit goes back to `kept` and collecting stops. The first record always goes alone, whatever
    // its size.
    if (batch.size() > 1 && serialized_len(batch_envelope(batch)) >= kObserverFrameLimitBytes) {
      item.event = std::move(batch.back());
      batch.pop_back();
      kept.push_back(std::move(item));
      collecting = false;
      continue;
    }
    // Only records that leave in this frame are taken off `ready_bytes_`.
    ready_bytes_ -= item.bytes;
  }
  // `kept` holds the untaken records in their original order.
  ready_ = std::move(kept);
  // A lone record is sent as itself, not wrapped in a batch.
  if (batch.size() == 1) return std::move(batch.front());
  return batch_envelope(batch);
}

}  // namespace tavrel
