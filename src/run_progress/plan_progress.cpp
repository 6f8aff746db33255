// The plan, links, milestones and progress an agent reports to the run tracker, through its ACP
// "plan" updates or its progress tool.
#include <algorithm>
#include <cmath>

#include "base/ascii.hpp"
#include "base/json_member.hpp"
#include "base/utf8.hpp"
#include "run_progress/run_tracker.hpp"
#include "run_progress/text_cleaning.hpp"

namespace tavrel::run_progress {
namespace {

using nlohmann::json;

// Caps on cleaned text lengths: asks, acknowledgements and milestones are cut to 240 characters,
// plan titles to 120 and remaining-work notes to 60.
constexpr std::size_t kSentenceMaxChars = 240;
constexpr std::size_t kPlanTitleMaxChars = 120;
constexpr std::size_t kRemainingMaxChars = 60;
constexpr std::size_t kPlanIdMaxChars = 32;
// A milestone without an important link is posted as a reply only once the run is 180 seconds old
// and at least 300 seconds after the previous milestone post.
constexpr auto kMilestoneReplyAfter = std::chrono::seconds(180);
constexpr auto kMilestoneReplySpacing = std::chrono::seconds(300);

using base::json_text_member;

// Returns nullopt for an absent member, for a member json_text_member does not return as text, and
// for a whitespace-only text. The result is trimmed but not otherwise cleaned.
std::optional<std::string> trimmed_text(const json& object, const char* name) {
  const std::string* text = json_text_member(object, name);
  if (!text) return std::nullopt;
  const std::string_view trimmed = base::trim_unicode_whitespace(*text);
  return trimmed.empty() ? std::nullopt : std::optional<std::string>(trimmed);
}

// An "ask" may be a plain string or an object with "question" and an optional "on". Any other
// type, an object without a text question, or a question that cleans to empty gives nullopt.
std::optional<Ask> ask_of(const json& input) {
  const auto it = input.find("ask");
  if (it == input.end()) return std::nullopt;
  Ask ask;
  if (it->is_string()) {
    ask.question = clean_text(it->get_ref<const std::string&>(), kSentenceMaxChars);
  } else if (it->is_object()) {
    const std::string* question = json_text_member(*it, "question");
    if (!question) return std::nullopt;
    ask.question = clean_text(*question, kSentenceMaxChars);
    if (const std::string* on = json_text_member(*it, "on")) {
      const std::string_view value = base::trim_unicode_whitespace(*on);
      // Only "approval" and "sign_in" are recognized after trimming, and any other given value
      // means a person. An absent "on" leaves the Ask's own default.
      ask.on = value == "approval" ? WaitingOn::Approval
               : value == "sign_in" ? WaitingOn::SignIn
                                    : WaitingOn::Person;
    }
  } else {
    return std::nullopt;
  }
  if (ask.question.empty()) return std::nullopt;
  return ask;
}

std::optional<std::uint8_t> percent_of(const json& input) {
  const auto it = input.find("percent");
  if (it == input.end() || !it->is_number()) return std::nullopt;
  const double value = it->get<double>();
  // The negated range test also rejects NaN. For example, 49.5 rounds to 50, and 100.4 is rejected
  // before any rounding.
  if (!(value >= 0.0 && value <= 100.0)) return std::nullopt;
  return static_cast<std::uint8_t>(std::round(value));  // halves away from zero
}

// The item's own id: its ASCII letters, digits, ".", "-" and "_", at most 32 of them.
std::string reduced_id(std::string_view id) {
  std::string kept;
  for (const char c : id) {
    // The cap counts kept characters only, so "step #1!" becomes "step1", and a long id is cut
    // after its 32nd kept character.
    if (kept.size() == kPlanIdMaxChars) break;
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_') kept += c;
  }
  return kept;
}

// Only Pr, Preview and Deploy links count as important for milestone replies.
bool important(const Link& link) {
  return link.kind == LinkKind::Pr || link.kind == LinkKind::Preview ||
         link.kind == LinkKind::Deploy;
}

}  // namespace

// Matching is on the trimmed, ASCII-lowercased text. Anything unrecognized, such as "pending" or
// an empty string, becomes Next.
PlanItemState plan_item_state_from_input(std::string_view text) {
  const std::string value = base::ascii_lowercase(base::trim_unicode_whitespace(text));
  if (value == "done" || value == "complete" || value == "completed") return PlanItemState::Done;
  if (value == "doing" || value == "active" || value == "in_progress" || value == "in-progress") {
    return PlanItemState::InProgress;
  }
  if (value == "skipped" || value == "canceled" || value == "cancelled") {
    return PlanItemState::Skipped;
  }
  return PlanItemState::Next;
}

// Returns nullopt only for a non-object input. Every member is optional, and malformed entries in
// steps or links are skipped one by one.
std::optional<PlanUpdate> PlanUpdate::from_tool_input(const json& input) {
  if (!input.is_object()) return std::nullopt;
  PlanUpdate update;
  if (const auto steps = input.find("steps"); steps != input.end() && steps->is_array()) {
    for (const json& element : *steps) {
      if (element.is_string()) {
        update.steps.push_back({element.get<std::string>(), std::nullopt, PlanItemState::Next});
        continue;
      }
      if (!element.is_object()) continue;
      // A present "title" is used even when it is not text, and the entry is then dropped instead
      // of falling back to "content". "state" takes priority over "status" in the same way, and a
      // non-text state leaves the step at Next.
      const char* title_name = element.contains("title") ? "title" : "content";
      const std::string* title = json_text_member(element, title_name);
      if (!title) continue;
      PlanStepInput step{*title, std::nullopt, PlanItemState::Next};
      if (const std::string* id = json_text_member(element, "id")) step.id = *id;
      const char* state_name = element.contains("state") ? "state" : "status";
      if (const std::string* state = json_text_member(element, state_name)) {
        step.state = plan_item_state_from_input(*state);
      }
      update.steps.push_back(std::move(step));
    }
  }
  if (const auto links = input.find("links"); links != input.end() && links->is_array()) {
    for (const json& element : *links) {
      if (!element.is_object()) continue;
      const std::string* url = json_text_member(element, "url");
      if (!url) continue;
      const std::string* kind = json_text_member(element, "kind");
      const std::string* label = json_text_member(element, "label");
      auto link = clean_link(kind ? std::optional<std::string_view>(*kind) : std::nullopt, *url,
                             label ? std::optional<std::string_view>(*label) : std::nullopt);
      // clean_link decides whether a link is kept. Entries without a text url never reach it.
      if (link) update.links.push_back(std::move(*link));
    }
  }
  update.percent = percent_of(input);
  update.ack = trimmed_text(input, "ack");
  update.milestone = trimmed_text(input, "milestone");
  update.remaining = trimmed_text(input, "remaining");
  update.ask = ask_of(input);
  return update;
}

void RunTracker::acp_plan(const json& update, Time now) {
  std::vector<PlanStepInput> entries;
  if (const auto list = update.find("entries"); list != update.end() && list->is_array()) {
    for (const json& entry : *list) {
      if (!entry.is_object()) continue;
      const std::string* content = json_text_member(entry, "content");
      if (!content) continue;
      const std::string* status = json_text_member(entry, "status");
      // A missing status is read as "pending", which maps to Next.
      entries.push_back({*content, std::nullopt,
                         plan_item_state_from_input(status ? std::string_view(*status) : "pending")});
    }
  }
  // Once plan_update has run, ACP plans are ignored for the rest of the run. The entries are
  // parsed first but dropped here when the run has ended or none were usable.
  if (is_terminal(model_.state) || model_.tool_owns_plan || entries.empty()) return;
  if (!model_.first_activity_at) model_.first_activity_at = now;
  replace_plan(entries, now);
}

void RunTracker::add_links(const std::vector<Link>& links) {
  for (const Link& link : links) {
    // Adding stops once kMaxLinks are held. A link whose url is already held is skipped, even if
    // its kind or label differs.
    if (model_.links.size() >= kMaxLinks) break;
    const bool known = std::any_of(model_.links.begin(), model_.links.end(),
                                   [&](const Link& held) { return held.url == link.url; });
    if (!known) model_.links.push_back(link);
  }
}

void RunTracker::plan_update(const PlanUpdate& update, Time now) {
  if (is_terminal(model_.state)) return;
  model_.tool_owns_plan = true;
  if (!model_.first_activity_at) model_.first_activity_at = now;
  // The ask is replaced on every update, so an update without one clears an earlier ask.
  model_.ask = update.ask;
  // Only the first non-empty acknowledgement is kept, and later ones are ignored.
  if (!model_.ack && update.ack) {
    std::string ack = clean_text(*update.ack, kSentenceMaxChars);
    if (!ack.empty()) model_.ack = std::move(ack);
  }
  if (!update.steps.empty()) {
    replace_plan(update.steps, now);
  } else if (model_.ack && !model_.ack_in_frame && !model_.plan_due_at) {
    model_.plan_due_at = now;
  }
  // The update's links are recorded on the run and are also passed on to the milestone, which
  // attaches them to its post and event.
  add_links(update.links);
  if (update.milestone) {
    const std::string text = clean_text(*update.milestone, kSentenceMaxChars);
    if (!text.empty()) milestone(text, update.links, now);
  }
  std::optional<std::string> remaining;
  if (update.remaining) {
    std::string cleaned = clean_text(*update.remaining, kRemainingMaxChars);
    if (!cleaned.empty()) remaining = std::move(cleaned);
  }
  // A new Progress replaces the old one as a whole, so a percent-only update drops earlier
  // remaining text. progress_due_at moves only when the value actually differs.
  if (remaining || update.percent) {
    Progress next{update.percent, std::move(remaining)};
    if (model_.progress != next) {
      model_.progress = std::move(next);
      model_.progress_due_at = now;
    }
  }
  model_.dirty = true;
}

void RunTracker::replace_plan(const std::vector<PlanStepInput>& items, Time now) {
  // The old plan is moved out and consulted for ids and titles while the new plan is built.
  const std::vector<PlanItem> old = std::move(model_.plan);
  std::vector<PlanItem> plan;
  std::set<std::string> used;
  std::vector<bool> matched(old.size(), false);
  bool in_progress_seen = false;
  const auto old_id = [&](const std::string& id) {
    return std::any_of(old.begin(), old.end(), [&](const PlanItem& item) { return item.id == id; });
  };
  for (const PlanStepInput& item : items) {
    if (plan.size() == kMaxPlanItems) break;
    std::string title = clean_text(item.title, kPlanTitleMaxChars);
    if (title.empty()) continue;
    std::string id = item.id ? reduced_id(*item.id) : std::string();
    // A missing, all-invalid or already-used id takes the id of an unclaimed old item with the
    // same title, ignoring ASCII case. For example, an old {p1, "Build"} and a new "build" without
    // an id keeps p1.
    if (id.empty() || used.contains(id)) {
      id.clear();
      for (std::size_t i = 0; i < old.size(); ++i) {
        if (!matched[i] && !used.contains(old[i].id) &&
            base::equal_ignoring_ascii_case(old[i].title, title)) {
          matched[i] = true;
          id = old[i].id;
          break;
        }
      }
    }
    // Otherwise a fresh "p<n>" is generated, skipping any id used in this plan or present in the
    // old one. plan_counter is incremented on every try and never reset here.
    while (id.empty()) {
      std::string generated = "p" + std::to_string(++model_.plan_counter);
      if (!used.contains(generated) && !old_id(generated)) id = std::move(generated);
    }
    used.insert(id);
    PlanItemState state = item.state == PlanItemState::Unknown ? PlanItemState::Next : item.state;
    // Only the first in-progress item keeps that state and later ones become Next, so a plan holds
    // at most one in-progress item.
    if (state == PlanItemState::InProgress) {
      if (in_progress_seen) state = PlanItemState::Next;
      in_progress_seen = true;
    }
    plan.push_back(PlanItem{std::move(id), std::move(title), state});
  }
  const bool changed = plan != old;
  model_.plan = std::move(plan);
  // A plan frame is scheduled when the items changed or a held acknowledgement has not yet been in
  // a frame. An earlier due time is kept.
  if ((changed || (model_.ack && !model_.ack_in_frame)) && !model_.plan_due_at) {
    model_.plan_due_at = now;
  }
  model_.dirty = true;
}

void RunTracker::milestone(const std::string& text, std::vector<Link> links, Time now) {
  // At most kMaxLinks links are considered and attached.
  if (links.size() > kMaxLinks) links.resize(kMaxLinks);
  bool any_important = false;
  bool new_important = false;
  for (const Link& link : links) {
    if (!important(link)) continue;
    any_important = true;
    if (!model_.posted_links.contains(link.url)) new_important = true;
  }
  // A repeat of the last milestone text is ignored entirely, with no post and no event, unless it
  // brings an important link not posted before.
  if (model_.last_milestone == text && !new_important) return;
  model_.last_milestone = text;
  // A reply goes out when not quiet and either a new important link arrived, or there are no
  // important links, the run is 180 seconds old and 300 seconds have passed since the last post.
  // For example, with the run started at 0 s, milestones at 120 s get no reply, at 200 s get one,
  // and at 400 s get none because only 200 s have passed.
  const bool reply =
      !model_.quiet &&
      (new_important ||
       (!any_important && now - model_.started_at >= kMilestoneReplyAfter &&
        (!model_.milestone_posted_at || now - *model_.milestone_posted_at >= kMilestoneReplySpacing)));
  if (reply) {
    model_.milestone_posted_at = now;
    std::string post = text;
    // Every link url is appended on its own line, but only important ones are remembered as
    // posted.
    for (const Link& link : links) {
      post += "\n" + link.url;
      if (important(link)) model_.posted_links.insert(link.url);
    }
    model_.posts.push_back(RunPost{std::move(post), RunPost::Kind::Milestone});
  }
  // The queue is bounded: the oldest queued milestone is dropped to make room.
  if (model_.milestones.size() >= kMaxQueuedMilestones) model_.milestones.pop_front();
  // An empty link list is stored as absent, so the JSON leaves links out.
  Milestone event{text, links.empty() ? std::nullopt : std::optional<std::vector<Link>>(links)};
  model_.milestones.push_back(Draft{Draft::Kind::Milestone, now, std::nullopt, std::move(event)});
  model_.dirty = true;
}

}  // namespace tavrel::run_progress
