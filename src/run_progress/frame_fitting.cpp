/*
 * Shrinks a frame's serialized content until it fits a byte limit. fit_content loops over a copy:
 * it writes the JSON and returns it if small enough. Otherwise it sheds one more piece, first one
 * recent step at a time from the front of the list, and, once that list is empty, one reduction
 * level through reduce. Levels 0 to 2 shorten every free text and levels 3 to 5 cut lists ever
 * shorter, each level working on what the previous ones left.
 */
#include "run_progress/frame_fitting.hpp"

#include <algorithm>
#include <optional>
#include <vector>

#include "base/json.hpp"
#include "run_progress/frame_json.hpp"
#include "run_progress/text_cleaning.hpp"

namespace tavrel::run_progress {
namespace {

// Reductions of levels 0 to 2: the lengths the shortened texts are cut to.
constexpr std::size_t kShortenedChars[] = {96, 48, 24};
// Levels 0 to 5 are applied in turn. After level 5, fit_content stops reducing and returns
// whatever text it last wrote, even when it is over the limit.
constexpr int kLastLevel = 5;

void shorten(std::string& text, std::size_t chars) { text = truncate_chars(text, chars); }
void shorten(std::optional<std::string>& text, std::size_t chars) {
  if (text) shorten(*text, chars);
}

void shorten_plan(std::vector<PlanItem>& plan, std::size_t chars) {
  for (PlanItem& item : plan) shorten(item.title, chars);
}

void shorten_outcome(Outcome& outcome, std::size_t chars) {
  shorten(outcome.summary, chars);
  if (outcome.checks) {
    for (std::string& check : *outcome.checks) shorten(check, chars);
  }
  if (outcome.remaining) {
    for (std::string& item : *outcome.remaining) shorten(item, chars);
  }
  if (outcome.links) {
    for (Link& link : *outcome.links) shorten(link.label, chars);
  }
}

// Every text that may be shortened, in the snapshot and in the event.
void shorten_texts(Frame& frame, std::size_t chars) {
  Snapshot& s = frame.snapshot;
  Envelope& e = frame.event;
  shorten(s.title, chars);
  shorten(s.ack, chars);
  shorten(e.title, chars);
  shorten(e.ack, chars);
  shorten_plan(s.plan, chars);
  if (e.plan) shorten_plan(*e.plan, chars);
  if (s.step) shorten(s.step->step.label, chars);
  if (e.step) shorten(e.step->label, chars);
  if (e.milestone) shorten(e.milestone->text, chars);
  for (std::optional<Waiting>* waiting : {&s.waiting, &e.waiting}) {
    if (*waiting) shorten((*waiting)->question, chars);
  }
  for (std::optional<Stall>* stall : {&s.stall, &e.stall}) {
    if (*stall) shorten((*stall)->last_step_label, chars);
  }
  for (std::optional<Progress>* progress : {&s.progress, &e.progress}) {
    if (*progress) shorten((*progress)->remaining, chars);
  }
  for (std::optional<Outcome>* outcome : {&s.outcome, &e.outcome}) {
    if (*outcome) shorten_outcome(**outcome, chars);
  }
}

// Keeps the first `n` entries; a list left empty is removed.
template <typename T>
void keep_first(std::optional<std::vector<T>>& list, std::size_t n) {
  if (!list) return;
  if (list->size() > n) list->resize(n);
  // An absent list stays absent, and with n of 0 the list is removed rather than written as an
  // empty array.
  if (list->empty()) list.reset();
}

void cut_lists(Frame& frame, std::size_t plan_items, std::size_t milestone_links,
               std::size_t outcome_links, std::size_t checks, std::size_t remaining) {
  Snapshot& s = frame.snapshot;
  Envelope& e = frame.event;
  // Plans are only emptied, never removed.
  if (s.plan.size() > plan_items) s.plan.resize(plan_items);
  if (e.plan && e.plan->size() > plan_items) e.plan->resize(plan_items);
  if (e.milestone) keep_first(e.milestone->links, milestone_links);
  for (std::optional<Outcome>* outcome : {&s.outcome, &e.outcome}) {
    if (!*outcome) continue;
    keep_first((*outcome)->links, outcome_links);
    keep_first((*outcome)->checks, checks);
    keep_first((*outcome)->remaining, remaining);
  }
}

void reduce(Frame& frame, int level) {
  switch (level) {
    case 0:
    case 1:
    case 2:
      // Each shortening runs on texts already cut by the level before, so a 200-character title
      // becomes 96, then 48, then 24 characters.
      shorten_texts(frame, kShortenedChars[level]);
      break;
    case 3:
      // The arguments are plan items, milestone links, outcome links, checks and remaining items,
      // so level 3 keeps 12, 2, 2, 3 and 3 of them.
      cut_lists(frame, 12, 2, 2, 3, 3);
      break;
    case 4:
      cut_lists(frame, 6, 0, 0, 0, 0);
      break;
    default:
      // Level 5, and any higher value, empties the plans and removes every list cut_lists handles.
      cut_lists(frame, 0, 0, 0, 0, 0);
      break;
  }
}

}  // namespace

std::string fit_content(const Frame& frame, std::size_t max_bytes) {
  Frame copy = frame;
  int level = 0;
  while (true) {
    std::string text = base::dump_compact(frame_json(copy));
    if (text.size() <= max_bytes) return text;
    // One entry is removed from the front on each pass before any reduction level is tried. The
    // list is never refilled, so every recent step is gone before any text is shortened.
    if (!copy.snapshot.recent.empty()) {
      copy.snapshot.recent.erase(copy.snapshot.recent.begin());
      continue;
    }
    if (level > kLastLevel) return text;
    reduce(copy, level);
    ++level;
  }
}

// Uses the default limit, kFrameContentMaxBytes.
std::string Frame::to_content() const { return fit_content(*this); }

}  // namespace tavrel::run_progress
