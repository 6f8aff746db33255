// The JSON of run progress: a frame's content document, the journal's event lines (one
// envelope each) and its snapshot file. Compact, members in declared order, optional members left
// out unless the record says null, times as RFC 3339 UTC with three fractional digits and "Z".
// Pure; never throws (invalid UTF-8 in a text is written as U+FFFD).
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "run_progress/records.hpp"

namespace tavrel::run_progress {

// "2025-01-31T09:05:07.123Z".
std::string time_text(Time t);

nlohmann::ordered_json envelope_json(const Envelope& envelope);
nlohmann::ordered_json snapshot_json(const Snapshot& snapshot);
nlohmann::ordered_json journal_json(const Journal& journal);
// {"schema", "event", "snapshot"}, unfitted.
nlohmann::ordered_json frame_json(const Frame& frame);

std::string write_envelope(const Envelope& envelope);
std::string write_snapshot(const Snapshot& snapshot);
std::string write_journal(const Journal& journal);

}  // namespace tavrel::run_progress
