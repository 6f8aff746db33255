/*
 * Serves the base prompt embedded in the program. hosted splices the hosted paragraph into a text
 * in place of the paragraph that begins with kActionsMarker. compiled picks the built-in text or
 * that hosted result by runtime, keeping the hosted result in a function-local static.
 */
#include "base_prompt/base_prompt.hpp"

#include <cstddef>

namespace tavrel::base_prompt {
namespace embedded {
// Defined in sources generated at build time from base_prompt.md and hosted_paragraph.md.
extern const char kBuiltinText[];
extern const std::size_t kBuiltinText_size;
extern const char kHostedParagraph[];
extern const std::size_t kHostedParagraph_size;
}  // namespace embedded

namespace {

constexpr std::string_view kParagraphBreak = "\n\n";

std::string_view builtin_text() { return {embedded::kBuiltinText, embedded::kBuiltinText_size}; }

// The hosted paragraph without the line break(s) that end its file.
std::string_view hosted_paragraph() {
  std::string_view text{embedded::kHostedParagraph, embedded::kHostedParagraph_size};
  while (text.ends_with('\n')) text.remove_suffix(1);
  return text;
}

}  // namespace

std::optional<std::string> hosted(std::string_view text) {
  // Only the first occurrence of the marker is tried; if it does not begin a paragraph, the result
  // is none even when a later occurrence would.
  const std::size_t start = text.find(kActionsMarker);
  if (start == std::string_view::npos) return std::nullopt;
  if (start != 0 && !text.substr(0, start).ends_with(kParagraphBreak)) return std::nullopt;
  // For "A\n\nM rest\n\nB" with marker "M", start is 3 and end is 9. The result is "A\n\n", the
  // hosted paragraph, then "\n\nB".
  std::size_t end = text.find(kParagraphBreak, start);
  if (end == std::string_view::npos) end = text.size();

  std::string result;
  result.reserve(text.size() - (end - start) + hosted_paragraph().size());
  result.append(text.substr(0, start));
  result.append(hosted_paragraph());
  result.append(text.substr(end));
  return result;
}

std::string_view compiled(run_progress::AgentRuntime runtime) {
  if (runtime != run_progress::AgentRuntime::TavrelHosted) return builtin_text();
  static const std::optional<std::string> hosted_variant = hosted(builtin_text());
  // When the rewrite does not apply, the hosted runtime gets the unchanged built-in text.
  return hosted_variant ? std::string_view(*hosted_variant) : builtin_text();
}

}  // namespace tavrel::base_prompt
