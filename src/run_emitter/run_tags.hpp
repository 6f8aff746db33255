// The tags that tie a chat post to its run: ["run", id] first, then the post's own run tags,
// then the first trigger and the run continued. A final reply or stop notice adds the outcome
// (["run_outcome", status(, reason)]) and, when the run may be continued, ["run_resumable", "1"].
// Pure.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nostr/event.hpp"
#include "run_emitter/run_progress_handle.hpp"

namespace tavrel::run_emitter {

// The ids every tag list of a run names.
struct RunIds {
  std::string run_id;
  std::optional<std::string> first_trigger;
  std::optional<std::string> resumes;
};

// The wire texts of an outcome.
std::string_view status_text(OutcomeStatus status);
std::string_view reason_text(OutcomeReason reason);

// ["run", id], the extra tags in order, ["run_trigger", id] and ["run_resumes", id] when known;
// an entry that is no valid tag is left out.
std::vector<nostr::Tag> post_tags(const RunIds& ids,
                                  const std::vector<std::vector<std::string>>& extra);

// `post_tags` with the outcome tag and, when resumable, ["run_resumable", "1"].
std::vector<nostr::Tag> final_tags(const RunIds& ids, const FinishRequest& outcome);

// ["run_update", "ack"] or ["run_update", "milestone"].
std::vector<nostr::Tag> update_tags(const RunIds& ids, bool milestone);

}  // namespace tavrel::run_emitter
