// The wording of the notice posted when a turn stops before it could deliver its answer: why it
// stopped (`StopKind` and its reason text), the last few steps it ran, and the invitation to
// reply. Used by the turn's own posts and by run progress when a run has no details of its own.
//
// Pure functions over values; nothing here logs, waits or fails.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tavrel::stop_notice {

// Why an unfinished turn stopped, in the order the kinds are listed to people.
enum class StopKind {
  kStepLimit,
  kOutputLimit,
  kTimeLimit,
  kModelDeclined,
  kStopped,
  kErrorAfterRetrying,
  kNoFinalReply,
};

// Steps named in a notice at most, and characters of one step name.
inline constexpr std::size_t kMaxNamedSteps = 3;
inline constexpr std::size_t kMaxStepNameChars = 60;

// "I reached the step limit for one turn", ... (no full stop).
std::string_view reason_text(StopKind kind);

// " The last step I ran was {name}." or " The last steps I ran were {a}, {b} and {c}.", naming
// at most the last three distinct steps of the labels (the turn's recent tool titles, latest
// last); empty when no label gives a name.
std::string steps_sentence(const std::vector<std::string>& step_labels);

// "I stopped before finishing: {reason}.{steps} Reply to continue from here."
std::string stop_notice(StopKind kind, const std::vector<std::string>& step_labels);

// "I stopped before finishing: {reason}. {details, trimmed} Reply to continue from here.", the
// notice of a run that can tell what it did and what is left.
std::string stop_notice_with_details(StopKind kind, std::string_view details);

// "{step-limit reason}.{steps} Reply to continue from here."
std::string step_limit_line(const std::vector<std::string>& step_labels);

// "{step-limit reason}. {details, trimmed} Reply to continue from here."
std::string step_limit_line_with_details(std::string_view details);

}  // namespace tavrel::stop_notice
