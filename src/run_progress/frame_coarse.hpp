// The coarse form of a run-progress frame: step labels outside the step-label vocabulary become
// generic ones ("Reading a file", "Editing a file", "Thinking", "Using a tool"), free texts
// (acknowledgement, plan titles, questions, milestone texts, remaining work, outcome summaries,
// step details) are replaced or removed; ids, times, counts, usage, scope and the run title stay.
// The emitter applies it before fitting when its detail level is coarse. Pure; works on a copy.
//
// The vocabulary is the step-label module's; it is passed in as a membership test.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "run_progress/records.hpp"

namespace tavrel::run_progress {

// Whether a label is, byte for byte, one of the step-label vocabulary's labels.
using LabelVocabulary = std::function<bool(std::string_view label)>;

// The label kept when it is in the vocabulary, otherwise the generic label of the step kind.
std::string coarse_label(StepKind kind, std::string_view label, const LabelVocabulary& vocabulary);

// The fixed summary an outcome has in the coarse form, by status and reason.
std::string_view coarse_summary(OutcomeStatus status, std::optional<OutcomeReason> reason);

// The coarse copy of `frame`, its snapshot's detail level "coarse".
Frame coarse_frame(const Frame& frame, const LabelVocabulary& vocabulary);

}  // namespace tavrel::run_progress
