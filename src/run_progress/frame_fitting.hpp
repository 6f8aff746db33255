// Fitting a run-progress frame's content document to the size a frame may have. The content is
// written as it is when it fits; otherwise detail is shed in a fixed order (oldest recent steps
// first, then shorter texts, then fewer plan items, links, checks and remaining items) and the
// document written again after each cut. Pure; works on a copy of the frame.
#pragma once

#include <cstddef>
#include <string>

#include "run_progress/records.hpp"

namespace tavrel::run_progress {

// The most bytes a frame's content may take (the whole document, in UTF-8).
inline constexpr std::size_t kFrameContentMaxBytes = 8192;

// The content document of `frame` within `max_bytes` when shedding can reach it; otherwise the
// document with everything sheddable shed, over the limit.
std::string fit_content(const Frame& frame, std::size_t max_bytes = kFrameContentMaxBytes);

}  // namespace tavrel::run_progress
