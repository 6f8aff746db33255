/*
 * Checks the task classifier on single texts, on the newest text of a flush batch, and on the
 * per-task effort lookup. classify_task applies fixed rules in order: debugging words win over a
 * coding verb with an object, review wins over plan, and plan wins over research. Words match only
 * as whole ASCII words, in any case, without inflections. Quoted lines and fenced code are
 * skipped, and only a 4096-byte prefix is read. task_for_batch picks the text to classify, and
 * task_override maps the chosen type to a policy field.
 */
#include "reasoning/task_class.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavrel::reasoning {
namespace {

using T = ReasoningTaskType;

// One table row: the label printed when the row fails, the input text, and the type it must yield.
struct Case {
  const char* name;
  std::string text;
  T expected;
};

TEST(ClassifyTask, RulesInOrder) {
  const std::vector<Case> cases = {
      {"verb and object", "Can you fix the login endpoint?", T::Coding},
      {"verb without object", "please fix this", T::Chat},
      {"bug before verb and object", "fix the bug in the endpoint", T::Debugging},
      {"review before plan", "could someone review my plan", T::Review},
      {"phrase doesn't work", "the export doesn't work since Monday", T::Debugging},
      {"phrase not working", "sync is not working", T::Debugging},
      {"phrase look up", "look up the docs for me", T::Research},
      {"phrase find out", "find out who owns this", T::Research},
      {"plan before research", "a lookup table design", T::Plan},
      {"coding word", "Refactor this please", T::Coding},
      {"upper case", "DEBUG this", T::Debugging},
      {"inflections do not match", "bugs reviews plans", T::Chat},
      {"apostrophe splits words", "it's a crash", T::Debugging},
      {"non-ascii letter splits a word", "r\u00e9view", T::Chat},
      {"empty", "", T::Chat},
      {"quoted line ignored", "> there is a bug here\nthanks!", T::Chat},
      {"fenced code ignored", "look:\n```python\nraise bug\n```\nthanks", T::Chat},
      {"tilde fence ignored", "~~~\ndebug\n~~~\nok", T::Chat},
      {"two backquotes open no fence", "``\ndebug", T::Debugging},
      {"unclosed fence hides the rest", "```\nbug", T::Chat},
      {"crlf lines", "hello\r\n> bug\r\nreview it", T::Review},
      {"verb and object on different lines", "add\nsomething to the parser", T::Coding},
  };
  // Each row is checked independently, so one failure does not hide the others; the label names
  // the failing row.
  for (const auto& c : cases) {
    EXPECT_EQ(classify_task(c.text), c.expected) << c.name;
  }
}

TEST(ClassifyTask, OnlyTheFirst4096BytesCount) {
  // With 4092 filler bytes the space is byte 4093 and "debug" runs to byte 4098, so the whole word
  // does not fit in 4096 bytes; with 4000 filler bytes it ends at byte 4006.
  const std::string filler(4092, 'a');
  EXPECT_EQ(classify_task(filler + " debug"), T::Chat);  // "debug" starts beyond the budget
  EXPECT_EQ(classify_task(filler.substr(0, 4000) + " debug"), T::Debugging);
  // A later line is not read once the budget is used up.
  EXPECT_EQ(classify_task(std::string(4096, 'b') + "\nbug"), T::Chat);
  // 4000 bytes, a newline and "bug" total 4004 bytes, so the second line is read in full.
  EXPECT_EQ(classify_task(std::string(4000, 'b') + "\nbug"), T::Debugging);
}

// Builds a batch event with only its content set; the classifier looks at nothing else here.
queue::BatchEvent event(std::string content) {
  queue::BatchEvent e;
  e.event.content = std::move(content);
  return e;
}

TEST(TaskForBatch, NewestTextAndContinuation) {
  queue::FlushBatch batch;
  // An empty batch falls back to Chat.
  EXPECT_EQ(task_for_batch(batch), T::Chat);

  batch.events = {event("review the PR"), event("   ")};
  EXPECT_EQ(task_for_batch(batch), T::Review) << "blank newest event skipped";

  // With steer set and interrupted events present, a bare request to go on, trimmed and in any
  // case, is replaced by the newest interrupted text, "debug the crash".
  batch.interrupted = {event("chat first"), event("debug the crash")};
  batch.events = {event("  Keep Going ")};
  batch.steer = true;
  EXPECT_EQ(task_for_batch(batch), T::Debugging) << "continues the interrupted work";
  batch.events = {event("continue.")};
  EXPECT_EQ(task_for_batch(batch), T::Chat) << "not a bare request to go on";
  batch.events = {event("go ahead")};
  // A false or unset steer turns off the continuation, so "go ahead" is classified as itself.
  batch.steer = false;
  EXPECT_EQ(task_for_batch(batch), T::Chat);
  batch.steer.reset();
  EXPECT_EQ(task_for_batch(batch), T::Chat);
  batch.steer = true;
  batch.interrupted.clear();
  EXPECT_EQ(task_for_batch(batch), T::Chat) << "nothing interrupted";
}

// Only the field for the given task is read: Plan has none set and gets no value, even though
// default_effort is set.
TEST(TaskOverride, PicksTheTaskField) {
  ReasoningPolicy policy;
  policy.default_effort = "medium";
  policy.by_task.debugging = "high";
  policy.by_task.chat = "low";
  EXPECT_EQ(task_override(policy, T::Debugging), "high");
  EXPECT_EQ(task_override(policy, T::Chat), "low");
  EXPECT_FALSE(task_override(policy, T::Plan).has_value());
}

}  // namespace
}  // namespace tavrel::reasoning
