/*
 * Runs one detached coroutine per run that polls the run's progress tracker and carries out what
 * it returns: signed frames published to the relay, events and journal snapshots sent to the disk
 * writer, and posts spawned as separate tasks. Each pass reads the tracker under its lock and the
 * shared budget lock, acts after release, then waits for the notifier, a heartbeat tick or the
 * next deadline. The loop ends once the tracker is terminal.
 */
#include "run_emitter/run_emitter_task.hpp"

#include <unistd.h>

#include <algorithm>
#include <utility>
#include <variant>

#include "base/log.hpp"
#include "relay/harness_relay.hpp"
#include "run_emitter/run_service.hpp"
#include "run_emitter/run_shared.hpp"
#include "run_emitter/run_tags.hpp"
#include "run_labels/step_label.hpp"
#include "run_progress/frame_coarse.hpp"
#include "run_progress/frame_json.hpp"
#include "run_progress/run_tracker.hpp"
#include "runtime/join_handle.hpp"
#include "runtime/select.hpp"
#include "runtime/time.hpp"

namespace tavrel::run_emitter {
namespace {

constexpr std::string_view kLogTarget = "run_progress";
using run_progress::Frame;

void debug(std::string message, std::initializer_list<log::Field> fields = {}) {
  log::emit(log::Level::kDebug, kLogTarget, message, fields);
}

class EmitterLoop {
 public:
  explicit EmitterLoop(Emitter e) : e_(std::move(e)) {}

  runtime::awaitable<void> run() {
    const EmitterTimings timings = e_.service->timings;
    // The first tick comes one heartbeat period after the run's start.
    runtime::Interval heartbeat(e_.run->start() + timings.heartbeat, timings.heartbeat,
                                runtime::MissedTick::kDelay);
    for (;;) {
      std::vector<run_progress::Effect> effects;
      std::optional<run_progress::Snapshot> snapshot;
      std::optional<run_progress::Time> deadline;
      bool terminal = false;
      // Everything is read in one locked pass so effects, snapshot, deadline and terminal state
      // agree; publishing happens after the lock is released.
      e_.run->with_tracker([&](run_progress::RunTracker& tracker) {
        std::lock_guard budget_lock(e_.service->budget_mutex);
        const auto now = e_.run->now();
        effects = tracker.poll(now, e_.service->budget);
        // A snapshot is taken only when the journal changed, so unchanged passes write nothing to
        // disk.
        if (tracker.take_journal_changed()) snapshot = tracker.snapshot(now);
        deadline = tracker.next_deadline(now, e_.service->budget);
        terminal = run_progress::is_terminal(tracker.model().state);
      });

      std::optional<Frame> finished;
      for (auto& effect : effects) {
        if (auto* frame = std::get_if<Frame>(&effect)) {
          publish(*frame);
          record_event(*frame);
          if (frame->event.type == run_progress::EventType::Finished) finished = *frame;
        } else {
          post(std::get<run_progress::RunPost>(effect));
        }
      }
      if (snapshot) write_journal(std::move(*snapshot));
      if (terminal) {
        // The finished frame is published again after finished_repeat, only if it came in this
        // last pass.
        if (finished) {
          co_await runtime::sleep(timings.finished_repeat);
          publish(*finished);
        }
        co_return;
      }

      std::optional<runtime::Deadline> wake;
      if (deadline) {
        const auto start = e_.run->start();
        // Deadlines are in tracker time and are mapped onto the clock by their offset from
        // started_at: started_at 100 and deadline 130 give start plus 30. A deadline at or before
        // started_at maps to start.
        const auto due = *deadline > e_.run->started_at()
                             ? start + std::chrono::duration_cast<runtime::Clock::duration>(
                                           *deadline - e_.run->started_at())
                             : start;
        // Never sooner than min_repoll from now, so a past deadline cannot make the loop spin.
        wake.emplace(std::max(runtime::Clock::now() + timings.min_repoll, due));
      }
      runtime::Select select(runtime::SelectOrder::kRandom);
      select.add(e_.run->notifier());
      const auto tick = select.add(heartbeat);
      if (wake) select.add(*wake);
      const std::size_t fired = co_await select.wait();
      // Only a heartbeat tick needs handling; a notifier or deadline wake just loops to poll
      // again.
      if (fired == tick) {
        select.take(tick);
        e_.run->with_tracker(
            [&](run_progress::RunTracker& tracker) { tracker.heartbeat(e_.run->now()); });
      }
    }
  }

 private:
  void publish(const Frame& frame) {
    const std::string content =
        e_.spec.coarse ? run_progress::coarse_frame(frame, run_labels::is_vocabulary_label)
                             .to_content()
                       : frame.to_content();
    if (content.empty()) return;
    auto event = nostr::sign_event(
        nostr::EventTemplate{kRunFrameKind, content, frame_tags(e_.spec), std::nullopt},
        e_.service->keys);
    if (!event) {
      debug("run frame not signed: " + event.error().message);
      return;
    }
    // A failed publish is only logged at debug level; the frame is not retried.
    if (auto sent = e_.service->publisher.try_publish_event(std::move(*event)); !sent) {
      debug("run frame dropped: " + sent.error().to_string(),
            {{"run_id", e_.spec.run_id}, {"seq", frame.event.seq}});
    }
  }

  void record_event(const Frame& frame) {
    // Heartbeat frames are published but never appended to the disk event log.
    if (!e_.disk || frame.event.type == run_progress::EventType::Heartbeat) return;
    (void)e_.disk->send(DiskOp{DiskOp::Kind::AppendEvent, run_progress::write_envelope(frame.event)});
  }

  void write_journal(run_progress::Snapshot snapshot) {
    if (!e_.disk) return;
    run_progress::Journal journal{std::move(snapshot),
                                  e_.service->agent_id,
                                  e_.spec.channel.to_string(),
                                  e_.spec.trigger_ids,
                                  e_.spec.thread,
                                  e_.spec.quote,
                                  static_cast<std::uint32_t>(::getpid())};
    (void)e_.disk->send(DiskOp{DiskOp::Kind::WriteSnapshot, run_progress::write_journal(journal)});
  }

  void post(const run_progress::RunPost& post) {
    auto tags = update_tags(e_.run->ids(), post.kind == run_progress::RunPost::Kind::Milestone);
    auto poster = e_.poster;
    auto text = post.text;
    auto body = [poster, text = std::move(text),
                 tags = std::move(tags)]() mutable -> runtime::awaitable<void> {
      co_await poster->post(std::move(text), std::move(tags));
    };
    // Posting runs as its own detached task on the loop's executor, so a slow post does not hold
    // up polling. The lambda captures poster, text and tags by value.
    runtime::spawn(executor_, std::move(body)).detach();
  }

 public:
  runtime::Executor executor_;

 private:
  Emitter e_;
};

}  // namespace

std::vector<nostr::Tag> frame_tags(const RunSpec& spec) {
  std::vector<nostr::Tag> tags = relay::thread_scope_tags(spec.channel, spec.root, spec.parent);
  auto run = nostr::Tag::parse({"run", spec.run_id});
  // The run tag goes second, after the first thread-scope tag, or first when there are none:
  // min(1, size) is 0 for an empty list.
  if (run) tags.insert(tags.begin() + std::min<std::size_t>(1, tags.size()), std::move(*run));
  return tags;
}

void start_emitter(runtime::Executor ex, Emitter emitter) {
  // Shared ownership keeps the loop alive for the coroutine; executor_ is set before spawning so
  // posts spawn on the same executor.
  auto loop = std::make_shared<EmitterLoop>(std::move(emitter));
  loop->executor_ = ex;
  auto body = [loop]() -> runtime::awaitable<void> { co_await loop->run(); };
  runtime::spawn(std::move(ex), std::move(body)).detach();
}

}  // namespace tavrel::run_emitter
