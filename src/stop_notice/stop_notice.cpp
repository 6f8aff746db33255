/*
 * Composes stop notices from fixed sentences: a reason taken from the stop kind, an optional
 * sentence naming recent steps, then the invitation to reply. step_name normalises each step
 * label, and steps_sentence deduplicates the names and keeps only the last few. The four public
 * builders differ only in their prefix and in whether steps or free details follow the reason.
 */
#include "stop_notice/stop_notice.hpp"

#include <algorithm>

#include "base/utf8.hpp"

namespace tavrel::stop_notice {

namespace {

constexpr std::string_view kReplyToContinue = " Reply to continue from here.";
constexpr std::string_view kPlatformPrefix = "tavrel ";

bool has_whitespace(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    char32_t c = 0;
    const std::size_t length = base::decode_utf8_char(text, at, c);
    // Text that does not decode as UTF-8 counts as having no whitespace, so it is handled as a
    // tool token.
    if (length == 0) return false;
    if (base::is_unicode_whitespace(c)) return true;
    at += length;
  }
  return false;
}

// A tool name such as "mcp__tavrel__read_file" read as words: "read file".
std::string token_step_name(std::string_view token) {
  if (const auto last = token.rfind("__"); last != std::string_view::npos) {
    token.remove_prefix(last + 2);
  }
  std::string name(token);
  std::replace(name.begin(), name.end(), '_', ' ');
  std::replace(name.begin(), name.end(), '-', ' ');
  // The platform prefix is dropped only when something other than whitespace follows it.
  // "tavrel_status" becomes "status", but "tavrel_" stays "tavrel ", which step_name then trims to
  // "tavrel".
  if (name.starts_with(kPlatformPrefix) &&
      !base::trim_unicode_whitespace(std::string_view(name).substr(kPlatformPrefix.size()))
           .empty()) {
    name.erase(0, kPlatformPrefix.size());
  }
  return name;
}

std::string step_name(std::string_view label) {
  const std::string_view trimmed = base::trim_unicode_whitespace(label);
  const std::string name =
      has_whitespace(trimmed) ? std::string(trimmed) : token_step_name(trimmed);
  // Truncating to kMaxStepNameChars can leave a trailing space, hence the second trim. A label
  // that trims to nothing yields an empty name, which steps_sentence skips.
  return std::string(
      base::trim_unicode_whitespace(base::truncate_utf8_chars(name, kMaxStepNameChars)));
}

}  // namespace

std::string_view reason_text(StopKind kind) {
  switch (kind) {
    case StopKind::kStepLimit:
      return "I reached the step limit for one turn";
    case StopKind::kOutputLimit:
      return "I reached the output limit for one reply";
    case StopKind::kTimeLimit:
      return "I reached the time limit for one turn";
    case StopKind::kModelDeclined:
      return "the model declined to continue";
    case StopKind::kStopped:
      return "the turn was stopped";
    case StopKind::kErrorAfterRetrying:
      return "the turn hit an error and retrying did not help";
    case StopKind::kNoFinalReply:
      return "the turn ended without a final reply";
  }
  // Reached only for a value outside the listed kinds.
  return "the turn was stopped";
}

std::string steps_sentence(const std::vector<std::string>& step_labels) {
  std::vector<std::string> names;
  for (const std::string& label : step_labels) {
    std::string name = step_name(label);
    if (name.empty()) continue;
    std::erase(names, name);  // a repeated step keeps only its latest position
    names.push_back(std::move(name));
  }
  if (names.size() > kMaxNamedSteps) names.erase(names.begin(), names.end() - kMaxNamedSteps);
  if (names.empty()) return {};
  if (names.size() == 1) return " The last step I ran was " + names.front() + ".";
  std::string out = " The last steps I ran were ";
  for (std::size_t i = 0; i + 1 < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += names[i];
  }
  out += " and " + names.back() + ".";
  return out;
}

std::string stop_notice(StopKind kind, const std::vector<std::string>& step_labels) {
  std::string out = "I stopped before finishing: ";
  out += reason_text(kind);
  out += ".";
  out += steps_sentence(step_labels);
  out += kReplyToContinue;
  return out;
}

std::string stop_notice_with_details(StopKind kind, std::string_view details) {
  std::string out = "I stopped before finishing: ";
  out += reason_text(kind);
  out += ". ";
  out += base::trim_unicode_whitespace(details);
  out += kReplyToContinue;
  return out;
}

std::string step_limit_line(const std::vector<std::string>& step_labels) {
  std::string out(reason_text(StopKind::kStepLimit));
  out += ".";
  out += steps_sentence(step_labels);
  out += kReplyToContinue;
  return out;
}

std::string step_limit_line_with_details(std::string_view details) {
  std::string out(reason_text(StopKind::kStepLimit));
  out += ". ";
  out += base::trim_unicode_whitespace(details);
  out += kReplyToContinue;
  return out;
}

}  // namespace tavrel::stop_notice
