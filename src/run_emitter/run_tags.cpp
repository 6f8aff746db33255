/*
 * Builds the tag lists that link a chat post to its run. `post_tags` collects plain string entries
 * in a fixed order and converts each one through `nostr::Tag::parse`, keeping only the entries it
 * accepts. `final_tags` and `update_tags` only choose the extra entries placed after ["run", id].
 */
#include "run_emitter/run_tags.hpp"

#include <utility>

#include "run_progress/records.hpp"
#include "run_progress/run_tracker.hpp"

namespace tavrel::run_emitter {

// The emitter's status is converted to run_progress's own status type first, so the wire text
// comes from run_progress's wire names.
std::string_view status_text(OutcomeStatus status) {
  return run_progress::wire_name(run_progress::outcome_status_of(status));
}

std::string_view reason_text(OutcomeReason reason) {
  return run_progress::wire_name(run_progress::outcome_reason_of(reason));
}

std::vector<nostr::Tag> post_tags(const RunIds& ids,
                                  const std::vector<std::vector<std::string>>& extra) {
  std::vector<std::vector<std::string>> entries;
  entries.push_back({"run", ids.run_id});
  entries.insert(entries.end(), extra.begin(), extra.end());
  if (ids.first_trigger) entries.push_back({"run_trigger", *ids.first_trigger});
  if (ids.resumes) entries.push_back({"run_resumes", *ids.resumes});
  std::vector<nostr::Tag> tags;
  // Entries that fail to parse are dropped silently, and the order of the rest is kept.
  for (auto& entry : entries) {
    if (auto tag = nostr::Tag::parse(std::move(entry))) tags.push_back(std::move(*tag));
  }
  return tags;
}

std::vector<nostr::Tag> final_tags(const RunIds& ids, const FinishRequest& outcome) {
  std::vector<std::string> outcome_tag{"run_outcome", std::string(status_text(outcome.status))};
  // A reason, when present, becomes a third element, as in ["run_outcome", status, reason];
  // without one, the tag has two elements.
  if (outcome.reason) outcome_tag.emplace_back(reason_text(*outcome.reason));
  std::vector<std::vector<std::string>> extra{std::move(outcome_tag)};
  if (outcome.resumable) extra.push_back({"run_resumable", "1"});
  return post_tags(ids, extra);
}

std::vector<nostr::Tag> update_tags(const RunIds& ids, bool milestone) {
  return post_tags(ids, {{"run_update", milestone ? "milestone" : "ack"}});
}

}  // namespace tavrel::run_emitter
