/*
 * Exercises the queue between observer records and published frames. Records enter through ingest;
 * text chunks with the same message id and update kind are held and merged, and move to the ready
 * list when a record that is not a chunk arrives, when merging would reach the size limit, or when
 * next_frame is called. next_frame then gives either one record unchanged or a batch of one
 * channel's records in arrival order, kept under the frame size limit, whose envelope comes from
 * its last record. A byte budget over ready and held bytes drops the oldest records and logs a
 * warning.
 */
#include "harness/observer_mirror/publish_queue.hpp"

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "harness/observer_mirror/fitting.hpp"

namespace tavrel {
namespace {

using observer::ObserverEvent;

const std::string kChannelA = "aaaaaaaa-0000-4000-8000-000000000001";
const std::string kChannelB = "bbbbbbbb-0000-4000-8000-000000000002";

// Builds a record with a fixed session; the timestamp's seconds are 10 + seq % 50, so chunk(3)
// carries second 13 and records of different seqs can be told apart.
ObserverEvent record(std::uint64_t seq, std::string kind, std::optional<std::string> channel,
                     nlohmann::json payload = nlohmann::json::object()) {
  ObserverEvent e;
  e.seq = seq;
  e.timestamp = "2026-12-14T10:00:" + std::to_string(10 + seq % 50) + ".000000+00:00";
  e.kind = std::move(kind);
  e.agent_index = 0;
  e.channel_id = std::move(channel);
  e.session_id = "sess-1";
  e.payload = std::move(payload);
  return e;
}

// A session/update text chunk on channel A; the defaults make it an agent_message_chunk of message
// m1, so calls that vary only the text merge with each other.
ObserverEvent chunk(std::uint64_t seq, std::string text, std::string message_id = "m1",
                    std::string update_kind = "agent_message_chunk") {
  return record(seq, "acp_read", kChannelA,
                {{"method", "session/update"},
                 {"params",
                  {{"sessionId", "sess-1"},
                   {"update",
                    {{"sessionUpdate", update_kind},
                     {"messageId", message_id},
                     {"content", {{"type", "text"}, {"text", std::move(text)}}}}}}}});
}

// Reads a chunk's text; get throws if the path does not end in a string.
std::string text_of(const ObserverEvent& e) {
  return e.payload["params"]["update"]["content"]["text"].get<std::string>();
}

// Copies only seq and kind of each record inside a batch, enough for the order checks.
std::vector<ObserverEvent> batch_events(const ObserverEvent& frame) {
  std::vector<ObserverEvent> out;
  for (const auto& e : frame.payload["events"]) {
    ObserverEvent r;
    r.seq = e["seq"].get<std::uint64_t>();
    r.kind = e["kind"].get<std::string>();
    out.push_back(r);
  }
  return out;
}

// A chunk is a message, user or thought update with text content; tool calls and image content are
// not. A missing messageId still gives a chunk, with an empty message_id in its key.
TEST(ObserverChunkTest, WhatCountsAsAChunk) {
  EXPECT_TRUE(observer_chunk_of(chunk(1, "x")));
  EXPECT_TRUE(observer_chunk_of(chunk(1, "x", "m", "user_message_chunk")));
  EXPECT_TRUE(observer_chunk_of(chunk(1, "x", "m", "agent_thought_chunk")));
  EXPECT_FALSE(observer_chunk_of(chunk(1, "x", "m", "tool_call")));
  ObserverEvent image = chunk(1, "x");
  image.payload["params"]["update"]["content"] = {{"type", "image"}, {"data", "..."}};
  EXPECT_FALSE(observer_chunk_of(image));
  ObserverEvent no_id = chunk(1, "x");
  no_id.payload["params"]["update"].erase("messageId");
  ASSERT_TRUE(observer_chunk_of(no_id));
  EXPECT_FALSE(observer_chunk_of(no_id)->key.message_id);
}

// Three m1 chunks are held, so nothing is ready; turn_completed is not a chunk, so the merged text
// becomes ready ahead of it, leaving two ready items and no held bytes.
TEST(ObserverPublishQueueTest, ChunksOfOneMessageMergeUntilAnotherRecord) {
  ObserverPublishQueue q;
  q.ingest(chunk(1, "Hel"));
  q.ingest(chunk(2, "lo "));
  q.ingest(chunk(3, "world"));
  EXPECT_EQ(q.ready_len(), 0u);
  q.ingest(record(4, "turn_completed", std::nullopt));
  ASSERT_EQ(q.ready_len(), 2u);
  EXPECT_EQ(q.held_bytes(), 0u);

  auto merged = q.next_frame();  // channel A, then a record without a channel: not batched
  ASSERT_TRUE(merged);
  EXPECT_EQ(merged->kind, "acp_read");
  EXPECT_EQ(text_of(*merged), "Hello world");
  // The merged record takes the seq and timestamp of its last chunk.
  EXPECT_EQ(merged->seq, 3u);
  EXPECT_EQ(merged->timestamp, chunk(3, "").timestamp);
  auto completed = q.next_frame();
  ASSERT_TRUE(completed);
  EXPECT_EQ(completed->kind, "turn_completed");
  EXPECT_FALSE(q.next_frame());
  EXPECT_TRUE(q.empty());
  EXPECT_EQ(q.ready_bytes(), 0u);
}

// a2 merges into a1 although m2 came between, while the thought chunk of m1 is kept apart; with
// nothing else arriving, next_frame still flushes the held chunks.
TEST(ObserverPublishQueueTest, DifferentMessagesWaitSideBySideAndFlushInOrder) {
  ObserverPublishQueue q;
  q.ingest(chunk(1, "a1", "m1"));
  q.ingest(chunk(2, "b1", "m2"));
  q.ingest(chunk(3, "a2", "m1"));
  q.ingest(chunk(4, "t", "m1", "agent_thought_chunk"));
  auto frame = q.next_frame();
  ASSERT_TRUE(frame);
  ASSERT_EQ(frame->kind, "batch");
  const auto& events = frame->payload["events"];
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0]["payload"]["params"]["update"]["content"]["text"], "a1a2");
  // The merged entry keeps the place of its first chunk but the seq of its last.
  EXPECT_EQ(events[0]["seq"], 3);
  EXPECT_EQ(events[1]["payload"]["params"]["update"]["content"]["text"], "b1");
  EXPECT_EQ(events[2]["payload"]["params"]["update"]["sessionUpdate"], "agent_thought_chunk");
  // The batch seq is that of its last record, the thought chunk.
  EXPECT_EQ(frame->seq, 4u);
}

TEST(ObserverPublishQueueTest, MergedTextStopsBeforeTheLimit) {
  ObserverPublishQueue q;
  // 30,000 + 29,999 = 59,999 bytes of m1 text stay merged; one more byte would make 60,000.
  q.ingest(chunk(1, std::string(30000, 'a')));
  q.ingest(chunk(2, "x", "other"));
  q.ingest(chunk(3, std::string(29999, 'b')));  // 59,999 bytes: still merged
  EXPECT_EQ(q.ready_len(), 0u);
  q.ingest(chunk(4, "c"));  // would reach 60,000: everything pending is flushed first
  // Both held entries, merged m1 and "other", became ready; only the new c chunk is held.
  ASSERT_EQ(q.ready_len(), 2u);
  EXPECT_EQ(q.held_bytes(), serialized_len(chunk(4, "c")) + 1);
  auto frame = q.next_frame();  // one channel, small enough: one batch, in arrival order
  ASSERT_TRUE(frame);
  ASSERT_EQ(frame->kind, "batch");
  const auto& events = frame->payload["events"];
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0]["payload"]["params"]["update"]["content"]["text"].get<std::string>().size(), 59999u);
  EXPECT_EQ(events[0]["seq"], 3);
  EXPECT_EQ(events[1]["payload"]["params"]["update"]["content"]["text"], "x");
  EXPECT_EQ(events[2]["payload"]["params"]["update"]["content"]["text"], "c");
}

// set_observer_chunk_text rewrites the text only where content is an object; a string content is
// left as it was.
TEST(ObserverPublishQueueTest, ChunkWithoutObjectContentIsFlushedUnchanged) {
  nlohmann::json payload = chunk(1, "x").payload;
  set_observer_chunk_text(payload, "changed");
  EXPECT_EQ(payload["params"]["update"]["content"]["text"], "changed");
  nlohmann::json odd = {{"params", {{"update", {{"content", "plain"}}}}}};
  const nlohmann::json before = odd;
  set_observer_chunk_text(odd, "changed");
  EXPECT_EQ(odd, before);
}

TEST(ObserverPublishQueueTest, BatchesOneChannelAndSkipsOthers) {
  // Channels A, B, A, none, A: the frame takes the two first A records; B, the record without a
  // channel and the last A stay, in order.
  ObserverPublishQueue q;
  q.ingest(record(1, "k", kChannelA));
  q.ingest(record(2, "k", kChannelB));
  q.ingest(record(3, "k", kChannelA));
  q.ingest(record(4, "k", std::nullopt));
  q.ingest(record(5, "k", kChannelA));
  auto frame = q.next_frame();
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->kind, "batch");
  // The batch takes channel and seq from its last record, seq 3.
  EXPECT_EQ(frame->seq, 3u);
  EXPECT_EQ(frame->channel_id, kChannelA);
  auto inside = batch_events(*frame);
  ASSERT_EQ(inside.size(), 2u);
  EXPECT_EQ(inside[0].seq, 1u);
  EXPECT_EQ(inside[1].seq, 3u);

  std::vector<std::uint64_t> rest;
  while (auto f = q.next_frame()) rest.push_back(f->seq);
  // Each remaining record goes out alone: the B frame finds no other B record, a record without a
  // channel is not batched, and seq 5 is then the only A record left.
  EXPECT_EQ(rest, (std::vector<std::uint64_t>{2, 4, 5}));
}

TEST(ObserverPublishQueueTest, SingleItemIsSentUnwrapped) {
  ObserverPublishQueue q;
  q.ingest(record(9, "turn_started", kChannelA, {{"x", 1}}));
  auto frame = q.next_frame();
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->kind, "turn_started");
  EXPECT_EQ(frame->payload, (nlohmann::json{{"x", 1}}));
}

TEST(ObserverPublishQueueTest, BatchStopsBeforeTheFrameLimit) {
  ObserverPublishQueue q;
  // Four records of about 25,000 bytes each: two come to about 50,000 bytes, a third would pass
  // 65,536, so the frames hold two and two.
  for (std::uint64_t i = 1; i <= 4; ++i) q.ingest(record(i, "k", kChannelA, {{"s", std::string(25000, 'x')}}));
  auto first = q.next_frame();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->payload["events"].size(), 2u);
  EXPECT_LT(serialized_len(*first), 65536u);
  auto second = q.next_frame();
  ASSERT_TRUE(second);
  EXPECT_EQ(batch_events(*second).front().seq, 3u);
  EXPECT_FALSE(q.next_frame());
}

TEST(ObserverPublishQueueTest, ByteBudgetDropsTheOldest) {
  log::CaptureSink logs;
  ObserverPublishQueue q;
  const std::string big(60000, 'x');
  // Eighty records of about 60,000 bytes, about 4.8 MB in all; ingest drops from the front so
  // ready plus held bytes stay within the budget.
  for (std::uint64_t i = 1; i <= 80; ++i) q.ingest(record(i, "k", kChannelA, {{"s", big}}));
  EXPECT_LE(q.ready_bytes() + q.held_bytes(), kObserverQueueBudgetBytes);
  EXPECT_GT(q.dropped_total(), 0u);
  const auto warnings = logs.find(log::Level::kWarn, "tavrel_acp",
                                  "observer publish queue over byte budget; dropped oldest events");
  ASSERT_FALSE(warnings.empty());
  EXPECT_NE(warnings.back().field("total_dropped"), nullptr);
  EXPECT_NE(warnings.back().field("pending_bytes"), nullptr);
  // The newest record is never the one dropped.
  std::uint64_t last_seq = 0;
  while (auto f = q.next_frame())
    for (const auto& e : f->kind == "batch" ? f->payload["events"] : nlohmann::json::array({{{"seq", f->seq}}}))
      last_seq = e["seq"].get<std::uint64_t>();
  EXPECT_EQ(last_seq, 80u);
}

TEST(ObserverPublishQueueTest, OneItemOverBudgetStays) {
  ObserverPublishQueue q;
  const std::size_t dropped_before = q.dropped_total();
  // A chunk entry of more than the budget alone (merging does not stop it: it is one record).
  q.ingest(chunk(1, std::string(kObserverQueueBudgetBytes + 10, 'a')));
  // Nothing is dropped even though this entry alone exceeds the budget, and the queue still holds
  // it.
  EXPECT_EQ(q.dropped_total(), dropped_before);
  EXPECT_FALSE(q.empty());
}

// batch_envelope wraps records in a batch record whose seq, turn_id and started_at come from the
// last record; an empty list throws logic_error.
TEST(BatchEnvelopeTest, LastEventGivesTheEnvelope) {
  ObserverEvent a = record(1, "k1", kChannelA);
  ObserverEvent b = record(2, "k2", kChannelA);
  b.turn_id = "t2";
  b.started_at = "2026-12-14T10:00:00.000Z";
  const ObserverEvent batch = batch_envelope({a, b});
  EXPECT_EQ(batch.kind, "batch");
  EXPECT_EQ(batch.seq, 2u);
  EXPECT_EQ(batch.turn_id, "t2");
  EXPECT_EQ(batch.started_at, b.started_at);
  EXPECT_EQ(batch.payload["events"].size(), 2u);
  EXPECT_EQ(batch.payload["events"][0]["kind"], "k1");
  EXPECT_THROW(batch_envelope({}), std::logic_error);
}

}  // namespace
}  // namespace tavrel
