// Task text, scope references and focus digest of a batch, and the scope-change test.
#include "keelbrook_preflight/task.hpp"

#include <gtest/gtest.h>

#include "base/hex.hpp"
#include "base/utf8.hpp"
#include "nostr/hash.hpp"

namespace tavrel::keelbrook_preflight {
namespace {

std::string repeated(std::string_view piece, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

// Wraps content and tags in a kind 9 batch event; the tests set nothing else on it.
queue::BatchEvent message(std::string content, std::vector<nostr::Tag> tags = {}) {
  queue::BatchEvent e;
  e.event.kind = 9;
  e.event.content = std::move(content);
  e.event.tags = std::move(tags);
  return e;
}

// Hex of the SHA-256 of the text, in the form the task part of a focus digest is expected to take
// below.
std::string sha256_hex(std::string_view text) { return base::to_hex(nostr::sha256(text)); }

TEST(BoundedTask, CleansThenFallsBackOrCuts) {
  struct Case {
    std::string text;
    std::string expected;
  };
  // Copied into a string so the cases can hold it as an expected value.
  const std::string fallback(kFallbackTask);
  const Case cases[] = {
      {"ok", fallback},
      {"  \n\t ", fallback},
      {"ok\x01\x02\x7f", fallback},  // two characters followed by control characters
      {"\u00e9\u00e9", fallback},    // two characters, four bytes
      {"abc", "abc"},
      {"line one\r\nline\ttwo\r\n", "line one\nline\ttwo"},
      // Trimming comes first: white space hidden behind a removed character stays.
      {"\x01 abc", " abc"},
      {"a\u0085b\u0090c", "abc"},
      {repeated("\u00e9", 1300), repeated("\u00e9", 1200)},
      {repeated("\xf0\x9f\x98\x80", 1201), repeated("\xf0\x9f\x98\x80", 1200)},
  };
  // The input is streamed into the failure message so a failing case can be told apart.
  for (const Case& c : cases) EXPECT_EQ(bounded_task(c.text), c.expected) << c.text;
}

// The budget is 1200 characters, filled newest first. The newest message, trimmed, takes 1000. The
// "\n\n" separator takes 2, leaving 198 for the middle message, and nothing is left for the
// oldest. Pieces are joined oldest first: 198 + 2 + 1000 = 1200.
TEST(TaskForBatch, NewestWholeOlderCutWithinTheBudget) {
  // Three messages of 1000 characters (two bytes each): the newest whole, 198 characters of the
  // middle one, nothing of the oldest.
  queue::FlushBatch batch;
  // Interrupted events count as older than the batch's own events.
  batch.interrupted = {message(repeated("\u00e0", 1000))};
  batch.events = {message(repeated("\u00e1", 1000)),
                  message("  " + repeated("\u00e2", 1000) + "\n")};
  const std::string task = task_for_batch(batch);
  EXPECT_EQ(task, repeated("\u00e1", 198) + "\n\n" + repeated("\u00e2", 1000));
  EXPECT_EQ(base::utf8_char_count(task), 1200u);

  // Interrupted events come first (older); blank messages are left out.
  queue::FlushBatch small;
  small.interrupted = {message("first ask")};
  small.events = {message(" \n "), message("\tsecond ask\r\n")};
  // " \n " trims to nothing and is dropped; "\tsecond ask\r\n" is trimmed before joining.
  EXPECT_EQ(task_for_batch(small), "first ask\n\nsecond ask");

  // With no message left, the fallback is the task, as for a batch of blank messages.
  EXPECT_EQ(task_for_batch(queue::FlushBatch{}), kFallbackTask);
  queue::FlushBatch blank;
  blank.events = {message("   "), message("")};
  EXPECT_EQ(task_for_batch(blank), kFallbackTask);
}

// Only tags named exactly "kb" with at least six elements count: "KB" and the five-element tag are
// skipped, and a seventh element is ignored. Each field is trimmed. An empty id, workspace or
// title drops the tag, while an empty kind or project is allowed. Duplicates are keyed by kind, id
// and project: the second id1/p1 tag is dropped despite another workspace and title, while id1/p9
// stays. Order is interrupted events first, then events in order.
TEST(ScopeRefsFromBatch, DistinctByKindIdAndProjectAtMostSix) {
  using nostr::Tag;
  queue::FlushBatch batch;
  batch.interrupted = {message("x", {Tag{"kb", " doc ", " id0 ", " ws0 ", " p0 ", " Zero "}})};
  batch.events = {
      message("y",
              {
                  Tag{"kb", "doc", "id1", "ws1", "p1", "One", "extra"},
                  Tag{"kb", "doc", "id1", "ws-other", "p1", "Other title"},  // same reference
                  Tag{"kb", "doc", "id2", "ws2", "p2"},                      // five elements
                  Tag{"kb", "doc", "id3", "ws3", "p3", "  "},                // empty title
                  Tag{"kb", "doc", " ", "ws3", "p3", "T"},                   // empty id
                  Tag{"kb", "doc", "id3", "", "p3", "T"},                    // empty workspace
                  Tag{"KB", "doc", "id4", "ws4", "p4", "Upper"},
                  Tag{"kb", "", "id5", "ws5", "", "No kind"},
                  Tag{"kb", "doc", "id1", "ws1", "p9", "Other project"},
              }),
      message("z", {Tag{"kb", "doc", "id6", "ws6", "p6", "Six"},
                    Tag{"kb", "doc", "id7", "ws7", "p7", "Seven"}}),
  };
  // The batch is passed by pointer; a null pointer yields an empty list (checked below).
  const std::vector<ScopeRef> refs = scope_refs_from_batch(&batch);
  const std::vector<ScopeRef> expected = {
      {"doc", "id0", "ws0", "p0", "Zero"}, {"doc", "id1", "ws1", "p1", "One"},
      {"", "id5", "ws5", "", "No kind"},   {"doc", "id1", "ws1", "p9", "Other project"},
      {"doc", "id6", "ws6", "p6", "Six"},  {"doc", "id7", "ws7", "p7", "Seven"},
  };
  EXPECT_EQ(refs, expected);

  // Six distinct references are already held, so the seventh is not taken.
  batch.events.push_back(message("w", {Tag{"kb", "doc", "id8", "ws8", "p8", "Eight"}}));
  EXPECT_EQ(scope_refs_from_batch(&batch), expected);
  EXPECT_TRUE(scope_refs_from_batch(nullptr).empty());
}

// Form is "task:" plus the hash of the bounded task with white space runs collapsed to single
// spaces, then "|focus:" plus kind:id:workspace:project of each reference, sorted and joined by
// commas. Titles are not part of it, and an empty project leaves a trailing colon, as in
// "doc:a:w:".
TEST(TaskFocusDigest, FormStableUnderWhiteSpaceAndReferenceOrder) {
  const std::vector<ScopeRef> refs = {{"doc", "b", "w", "p", "B"}, {"doc", "a", "w", "", "A"}};
  const std::vector<ScopeRef> reversed = {refs[1], refs[0]};
  const std::string digest = task_focus_digest("fix the build", refs);
  EXPECT_EQ(digest, "task:" + sha256_hex("fix the build") + "|focus:doc:a:w:,doc:b:w:p");
  // Tabs, newlines and leading or trailing space collapse to the same text, and the reversed order
  // sorts back, so the digest is equal.
  EXPECT_EQ(task_focus_digest("  fix\tthe\n\n  build\r\n", reversed), digest);
  EXPECT_EQ(task_focus_digest("fix the build", {}),
            "task:" + sha256_hex("fix the build") + "|focus:");
  EXPECT_NE(task_focus_digest("fix the tests", refs), digest);
  // The task is bounded first: a text too short to stand is the fixed task.
  EXPECT_EQ(task_focus_digest("?", {}), "task:" + sha256_hex(kFallbackTask) + "|focus:");
}

// For digests of the form "task:" + 64 hex digits + "|focus:", only the focus part is compared,
// and upper-case hex still counts as that form. A 63-digit hash or an extra character after the
// hash is not recognised, so those digests are compared whole. Fields other than the digest still
// count as a change.
TEST(ConversationScopeChanged, IgnoresOnlyTheTaskPart) {
  keelbrook::ContextScope base;
  base.workspace_id = "w";
  base.knowledge_revision = "k1";
  const std::string hash_a = sha256_hex("a");
  const std::string hash_b = sha256_hex("b");
  // Copies base so each case differs from the others only in its digest.
  auto with_digest = [&](std::string digest) {
    keelbrook::ContextScope s = base;
    s.focus_digest = std::move(digest);
    return s;
  };
  std::string upper_b = hash_b;
  // Casting to unsigned char keeps std::toupper defined for every byte value.
  for (char& c : upper_b) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    std::string old_digest;
    std::string new_digest;
    bool changed;
  };
  const Case cases[] = {
      {"task:" + hash_a + "|focus:doc:1:w:p", "task:" + hash_b + "|focus:doc:1:w:p", false},
      {"task:" + hash_a + "|focus:", "task:" + upper_b + "|focus:", false},
      {"task:" + hash_a + "|focus:doc:1:w:p", "task:" + hash_a + "|focus:doc:2:w:p", true},
      // Digests of another form are compared whole.
      {"custom-a", "custom-b", true},
      {"custom", "custom", false},
      {"task:" + hash_a.substr(1) + "|focus:x", "task:" + hash_b.substr(1) + "|focus:x", true},
      {"task:" + hash_a + "x|focus:", "task:" + hash_b + "x|focus:", true},
      // A bare focus part equals the focus part of a prefixed digest.
      {"doc:1:w:p", "task:" + hash_b + "|focus:doc:1:w:p", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(conversation_scope_changed(with_digest(c.old_digest), with_digest(c.new_digest)),
              c.changed)
        << c.old_digest << " vs " << c.new_digest;
  }
  // The digests differ only in their task part, but the knowledge revision differs, so a change is
  // reported.
  keelbrook::ContextScope other = with_digest("task:" + hash_b + "|focus:");
  other.knowledge_revision = "k2";
  EXPECT_TRUE(conversation_scope_changed(with_digest("task:" + hash_a + "|focus:"), other));
}

}  // namespace
}  // namespace tavrel::keelbrook_preflight
