// Shell command lines as the step labels read them. A line is split the way a POSIX shell would
// split it into simple commands ("segments") joined by pipes, lists and separators; every segment
// is classified by its words, pipes and output redirections adjust the results, and the most
// telling segment gives the label of the line. A best-effort reading: nothing is expanded or run.
//
// Pure functions; they never fail and never throw. A line is read once; nested shell scripts
// (`bash -c '...'`) are read to a depth of kMaxShellDepth.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "run_labels/command_class.hpp"

namespace tavrel::run_labels {

struct StepLabel;

// How deep shell scripts inside command lines are read: the line itself is depth 0.
inline constexpr int kMaxShellDepth = 3;

struct Segment {
  std::vector<std::string> words;           // command and arguments, redirections removed
  std::optional<std::string> write_target;  // where standard output is written
  bool piped = false;                       // reads the output of the segment before it

  bool operator==(const Segment&) const = default;
};

struct SplitLine {
  std::vector<Segment> segments;    // in line order
  bool stopped_at_here_doc = false;  // a here-document ended the reading at a line feed
};

SplitLine split_segments(std::string_view line);

// The class of the line's most telling segment; "Running a command" (priority 10) when the line
// has no segment. `depth` must lie in 0..kMaxShellDepth (a broken caller gets std::logic_error).
CommandClass classify_line(std::string_view line, int depth);

// classify_line at depth 0 as a step label: the label, detail and kind.
StepLabel label_command(std::string_view line);

}  // namespace tavrel::run_labels
