// Run timing: the rules driven by the passing of time (thinking after idleness, the stall, the
// acknowledgement post), which pending events become frames when, and the frame of one event.
#include <algorithm>

#include "run_progress/run_tracker.hpp"

namespace tavrel::run_progress {
namespace {

// These are the states in which idle time turns into thinking and the acknowledgement may be
// posted.
bool working_or_stalled(RunState state) {
  return state == RunState::Working || state == RunState::Stalled;
}

// Each Draft kind maps to the event type of the same name; Unknown is returned only for a value
// outside them.
EventType event_type(Draft::Kind kind) {
  switch (kind) {
    case Draft::Kind::Started: return EventType::Started;
    case Draft::Kind::Plan: return EventType::Plan;
    case Draft::Kind::Step: return EventType::Step;
    case Draft::Kind::Milestone: return EventType::Milestone;
    case Draft::Kind::Progress: return EventType::Progress;
    case Draft::Kind::Heartbeat: return EventType::Heartbeat;
    case Draft::Kind::Waiting: return EventType::Waiting;
    case Draft::Kind::Stalled: return EventType::Stalled;
    case Draft::Kind::Resumed: return EventType::Resumed;
    case Draft::Kind::Finished: return EventType::Finished;
  }
  return EventType::Unknown;
}

// The time a token is available: now when the budget holds one, else when the next is earned.
Time token_time(const FrameBudget& budget, Time now) {
  // level reads the budget at now without taking a token. Below one token, the next token comes
  // interval_ms after the last refill; for example, a refill at t with interval_ms 2000 gives t +
  // 2 s.
  const FrameBudget level = budget.level(now);
  if (level.tokens >= 1) return now;
  return *level.last_refill + std::chrono::milliseconds(level.interval_ms);
}

}  // namespace

// The time rules run in a fixed order: idle time becomes thinking, then the stall check, then the
// acknowledgement post. Thinking is backdated to idle_since rather than now.
void RunTracker::advance(Time now) {
  const RunState state = model_.state;
  if (state == RunState::Queued || is_terminal(state)) return;
  if (model_.idle_since && model_.open_steps.empty() && !model_.thinking &&
      working_or_stalled(state) && now - *model_.idle_since >= kThinkingAfterIdle) {
    start_thinking(*model_.idle_since);
  }
  // A stall starts only from Working, once kStallAfter passes without activity, and dates from the
  // last activity. Its label is the newest open tool step, else thinking, else "Thinking" when no
  // step has closed yet, else the last closed step.
  if (model_.state == RunState::Working && now - model_.last_activity_at >= kStallAfter &&
      set_state(RunState::Stalled)) {
    std::string label;
    if (!model_.open_steps.empty()) {
      label = model_.open_steps.back().label;
    } else if (model_.thinking) {
      label = model_.thinking->label;
    } else if (!model_.last_step) {
      label = "Thinking";
    } else {
      label = model_.last_step->step.label;
    }
    model_.stall = Stall{model_.last_activity_at, std::move(label), StallAction::Checking};
    model_.urgent.push_back(Draft{Draft::Kind::Stalled, now, std::nullopt, std::nullopt});
  }
  // The acknowledgement is posted once, never in quiet runs, only after the first activity and
  // once kAgentAckAfter has passed since the start. The agent's own text is preferred. Without it,
  // the default text waits until kDefaultAckAfter has passed since the start and
  // kDefaultAckAfterActivity since the first activity.
  if (!model_.ack_posted && !model_.quiet && working_or_stalled(model_.state) &&
      model_.first_activity_at && now - model_.started_at >= kAgentAckAfter) {
    std::optional<std::string> text = model_.ack;
    if (!text && now - model_.started_at >= kDefaultAckAfter &&
        now - *model_.first_activity_at >= kDefaultAckAfterActivity) {
      text = std::string(kDefaultAck);
    }
    if (text) {
      model_.ack_posted = true;
      model_.posts.push_back(RunPost{std::move(*text), RunPost::Kind::Ack});
    }
  }
}

// Returns, in order, every urgent frame, at most one spaced frame, then every post. The spaced
// frame waits kFrameSpacing after the previous spaced one and is chosen by priority: plan, then
// oldest milestone, then pending step, then progress. Only step and progress frames spend a budget
// token. Urgent frames do not move last_frame_at.
std::vector<Effect> RunTracker::poll(Time now, FrameBudget& budget) {
  advance(now);
  std::vector<Effect> effects;
  while (!model_.urgent.empty()) {
    const Draft draft = std::move(model_.urgent.front());
    model_.urgent.pop_front();
    effects.emplace_back(emit(draft, now));
  }
  if (!is_terminal(model_.state) &&
      (!model_.last_frame_at || now - *model_.last_frame_at >= kFrameSpacing)) {
    std::optional<Draft> next;
    if (model_.plan_due_at) {
      next = Draft{Draft::Kind::Plan, *model_.plan_due_at, std::nullopt, std::nullopt};
      model_.plan_due_at.reset();
    } else if (!model_.milestones.empty()) {
      next = std::move(model_.milestones.front());
      model_.milestones.pop_front();
    } else if (model_.pending_step && budget.take(now)) {
      next = std::move(model_.pending_step);
      model_.pending_step.reset();
    } else if (model_.progress_due_at && budget.take(now)) {
      next = Draft{Draft::Kind::Progress, *model_.progress_due_at, std::nullopt, std::nullopt};
      model_.progress_due_at.reset();
    }
    if (next) {
      model_.last_frame_at = now;
      effects.emplace_back(emit(*next, now));
    }
  }
  while (!model_.posts.empty()) {
    effects.emplace_back(std::move(model_.posts.front()));
    model_.posts.pop_front();
  }
  return effects;
}

// Reports when poll next has work: now when urgent drafts or posts are queued, and nothing for a
// Queued or ended run. Otherwise it gives the earliest of four times, thinking start, the next
// spaced frame, the stall and the acknowledgement, and never a time before now. These conditions
// must stay in step with advance and poll.
std::optional<Time> RunTracker::next_deadline(Time now, const FrameBudget& budget) const {
  if (!model_.posts.empty() || !model_.urgent.empty()) return now;
  const RunState state = model_.state;
  if (state == RunState::Queued || is_terminal(state)) return std::nullopt;
  std::optional<Time> earliest;
  const auto consider = [&](Time candidate) {
    if (!earliest || candidate < *earliest) earliest = candidate;
  };
  if (model_.idle_since && model_.open_steps.empty() && !model_.thinking &&
      working_or_stalled(state)) {
    consider(*model_.idle_since + kThinkingAfterIdle);
  }
  // For example, with the last frame at t, kFrameSpacing of 1 s and now at t + 0.3 s, base is t +
  // 1 s.
  const Time base =
      model_.last_frame_at ? std::max(now, *model_.last_frame_at + kFrameSpacing) : now;
  if (model_.plan_due_at || !model_.milestones.empty()) {
    consider(base);
  } else if (model_.pending_step || model_.progress_due_at) {
    // Step and progress frames also wait for a budget token.
    consider(std::max(base, token_time(budget, now)));
  }
  if (state == RunState::Working) consider(model_.last_activity_at + kStallAfter);
  if (!model_.ack_posted && !model_.quiet && working_or_stalled(state) && model_.first_activity_at) {
    consider(model_.ack ? model_.started_at + kAgentAckAfter
                        : std::max(model_.started_at + kDefaultAckAfter,
                                   *model_.first_activity_at + kDefaultAckAfterActivity));
  }
  if (!earliest) return std::nullopt;
  return std::max(*earliest, now);
}

// Each event gets a fresh id and the next seq, starting at 1. Its time is never earlier than the
// previous event's, so a backdated draft cannot go back in time. The ack rides only on the first
// plan frame that follows it. The snapshot is taken at now.
Frame RunTracker::emit(const Draft& draft, Time now) {
  Envelope e;
  e.event_id = next_event_id_();
  e.run_id = model_.run_id;
  e.seq = ++model_.seq;
  e.at = std::max(model_.last_event_at, draft.at);
  model_.last_event_at = e.at;
  e.type = event_type(draft.kind);
  e.state = model_.state;
  e.actor = model_.actor;
  e.agent = model_.agent;
  e.scope = model_.scope;
  e.resumes = model_.resumes;
  switch (draft.kind) {
    case Draft::Kind::Started:
      e.title = model_.title;
      e.heartbeat_s = 10;
      break;
    case Draft::Kind::Plan:
      e.plan = model_.plan;
      if (!model_.ack_in_frame && model_.ack) {
        e.ack = model_.ack;
        model_.ack_in_frame = true;
      }
      break;
    case Draft::Kind::Step: e.step = draft.step; break;
    case Draft::Kind::Milestone: e.milestone = draft.milestone; break;
    case Draft::Kind::Progress: e.progress = model_.progress; break;
    case Draft::Kind::Waiting: e.waiting = model_.waiting; break;
    case Draft::Kind::Stalled: e.stall = model_.stall; break;
    case Draft::Kind::Finished:
      e.outcome = model_.outcome;
      e.usage = model_.usage;
      break;
    case Draft::Kind::Heartbeat:
    case Draft::Kind::Resumed: break;
  }
  return Frame{std::move(e), snapshot(now)};
}

}  // namespace tavrel::run_progress
