/*
 * Sorts a message into a task type with keyword rules and maps that type to the policy's per-task
 * effort. classify_task lowercases the text kept by collect_text, splits it into ASCII word runs
 * and tests the rules in priority order, so the first hit wins. task_for_batch chooses which
 * event's text gets classified.
 */
#include "reasoning/task_class.hpp"

#include <algorithm>
#include <array>
#include <initializer_list>
#include <vector>

#include "base/ascii.hpp"
#include "base/utf8.hpp"

namespace tavrel::reasoning {

namespace {

// The text the classifier reads: lines outside code fences that are not quotations, each
// followed by one blank, up to the byte budget.
std::string collect_text(std::string_view input) {
  std::string collected;
  bool in_fence = false;
  std::size_t start = 0;
  // Because of `<=`, the empty piece after a final '\n' is still visited. An empty input yields a
  // single space.
  while (start <= input.size() && collected.size() < kClassifiedTextBytes) {
    // The last line has no '\n': find returns npos, which min turns into the input's end.
    const std::size_t end = std::min(input.find('\n', start), input.size());
    const std::string_view line = base::trim_unicode_whitespace(input.substr(start, end - start));
    start = end + 1;
    // Openers and closers are not told apart, so "~~~" can close a fence opened by "```", and an
    // unclosed fence hides the rest of the text.
    if (line.size() >= 3 && (line.starts_with("```") || line.starts_with("~~~"))) {
      in_fence = !in_fence;
      continue;
    }
    // Quotes are found after trimming, so indented "> " lines are skipped too.
    if (in_fence || line.starts_with('>')) continue;
    const std::size_t room = kClassifiedTextBytes - collected.size();
    collected.append(base::truncate_utf8_chars(line, room));
    // The space keeps the last word of one line from joining the first word of the next.
    collected.push_back(' ');
  }
  return collected;
}

std::vector<std::string_view> words_of(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  // Only lowercase ASCII letters and digits form words, so "doesn't" splits into "doesn" and "t"
  // and non-ASCII bytes act as separators. The phrase checks on the whole text cover such cases.
  auto is_word_char = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  while (i < text.size()) {
    while (i < text.size() && !is_word_char(text[i])) ++i;
    const std::size_t begin = i;
    while (i < text.size() && is_word_char(text[i])) ++i;
    if (i > begin) words.push_back(text.substr(begin, i - begin));
  }
  return words;
}

bool any_word_in(const std::vector<std::string_view>& words,
                 std::initializer_list<std::string_view> list) {
  return std::any_of(words.begin(), words.end(), [&](std::string_view w) {
    return std::find(list.begin(), list.end(), w) != list.end();
  });
}

// This is a substring test, so "look up" also matches inside "look upstream".
bool contains_any(std::string_view text, std::initializer_list<std::string_view> phrases) {
  return std::any_of(phrases.begin(), phrases.end(),
                     [&](std::string_view p) { return text.find(p) != std::string_view::npos; });
}

constexpr std::array<std::string_view, 4> kContinueRequests = {"please continue", "keep going",
                                                               "continue", "go ahead"};

}  // namespace

ReasoningTaskType classify_task(std::string_view text) {
  const std::string lowered = base::ascii_lowercase(collect_text(text));
  const auto words = words_of(lowered);
  // Debugging is tested first, so "review this crash" is Debugging, not Review.
  if (any_word_in(words, {"bug", "debug", "crash", "broken", "crashes", "failing", "diagnose",
                          "debugging", "exception", "troubleshoot"}) ||
      contains_any(lowered, {"doesn't work", "not working"})) {
    return ReasoningTaskType::Debugging;
  }
  if (any_word_in(words, {"audit", "review", "auditing", "reviewing"})) {
    return ReasoningTaskType::Review;
  }
  if (any_word_in(words, {"plan", "design", "planning", "architecture"})) {
    return ReasoningTaskType::Plan;
  }
  if (any_word_in(words, {"lookup", "compare", "research", "investigate"}) ||
      contains_any(lowered, {"look up", "find out"})) {
    return ReasoningTaskType::Research;
  }
  if (any_word_in(words, {"code", "coding", "refactor", "implement"})) {
    return ReasoningTaskType::Coding;
  }
  // Generic verbs count only with a code noun: "add an endpoint" is Coding, while "add a test"
  // finds no noun and is Chat.
  if (any_word_in(words, {"fix", "add", "test", "build", "tests", "write", "create"}) &&
      any_word_in(words, {"api", "endpoint", "function", "component", "module", "class", "database",
                          "schema", "migration", "cli", "codebase", "repo", "repository", "parser",
                          "handler", "unit", "integration"})) {
    return ReasoningTaskType::Coding;
  }
  return ReasoningTaskType::Chat;
}

ReasoningTaskType task_for_batch(const queue::FlushBatch& batch) {
  // Searches from the newest event backwards, skipping events whose text is blank after trimming.
  auto newest = std::find_if(batch.events.rbegin(), batch.events.rend(), [](const auto& e) {
    return !base::trim_unicode_whitespace(e.event.content).empty();
  });
  if (newest == batch.events.rend()) return ReasoningTaskType::Chat;
  const std::string& content = newest->event.content;
  // The whole trimmed, lowercased text must equal one phrase: "continue" matches but "continue
  // please" does not. The newest interrupted event is then classified, and a blank one gives Chat.
  if (batch.steer == true && !batch.interrupted.empty()) {
    const std::string request = base::ascii_lowercase(base::trim_unicode_whitespace(content));
    if (std::find(kContinueRequests.begin(), kContinueRequests.end(), request) !=
        kContinueRequests.end()) {
      return classify_task(batch.interrupted.back().event.content);
    }
  }
  return classify_task(content);
}

// Chat and any value outside the listed cases read by_task.chat. The returned reference points
// into `policy` and is valid only while it lives.
const std::optional<std::string>& task_override(const ReasoningPolicy& policy,
                                                ReasoningTaskType task) {
  const auto& by_task = policy.by_task;
  switch (task) {
    case ReasoningTaskType::Plan:
      return by_task.plan;
    case ReasoningTaskType::Coding:
      return by_task.coding;
    case ReasoningTaskType::Debugging:
      return by_task.debugging;
    case ReasoningTaskType::Review:
      return by_task.review;
    case ReasoningTaskType::Research:
      return by_task.research;
    case ReasoningTaskType::Chat:
      break;
  }
  return by_task.chat;
}

}  // namespace tavrel::reasoning
