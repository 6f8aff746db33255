// A run's emitter task: the one place where a run's tracker is turned into output. Each pass
// takes what the tracker says is due (under the tracker lock, then the shared frame-budget lock),
// publishes frames as signed kind-24220 events on the relay websocket without ever waiting for
// room (a full queue loses the frame: "run frame dropped: {}"), hands acknowledgement and
// milestone posts to the run's poster as detached tasks, and feeds the run's journal. Between
// passes it waits for a change (the run's notifier), the ten-second heartbeat or the tracker's
// next deadline. When a pass finds the run ended it publishes the run.finished frame once more
// after a second and ends; dropping the emitter closes the journal's channel.
//
// Every failure is a debug line under `run_progress` and the item is lost; nothing reaches the
// run.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "nostr/event.hpp"
#include "run_emitter/run_journal.hpp"
#include "run_emitter/run_poster.hpp"
#include "run_emitter/run_spec.hpp"
#include "run_progress/records.hpp"
#include "runtime/runtime.hpp"

namespace tavrel::run_emitter {

class RunProgressService;
class RunShared;

inline constexpr std::uint16_t kRunFrameKind = 24220;

struct Emitter {
  RunSpec spec;
  std::shared_ptr<RunProgressService> service;
  std::shared_ptr<RunShared> run;
  std::shared_ptr<RunPoster> poster;
  std::optional<DiskSender> disk;
};

// ["h", channel], ["run", id], then the thread's "e" tags (root, when it differs from the
// parent, and the parent).
std::vector<nostr::Tag> frame_tags(const RunSpec& spec);

// Starts the emitter task on `ex`, detached.
void start_emitter(runtime::Executor ex, Emitter emitter);

}  // namespace tavrel::run_emitter
