// The run-progress service: the process-wide settings and shared state of run progress, and the
// start of one run per prompt turn with a batch.
//
// Start-up builds it once from the environment (`from_env`; none while run progress is switched
// off) and puts it into the shared turn context. For each turn with a batch the turn runner calls
// `begin`, which drops a run left attached from an earlier turn, derives the run's spec and
// starts the run: parked runs the new trigger answers (or that waited 23 hours) are ended, the
// tracker and shared record are made, the run's emitter task is started (detached) and, with a
// journal directory, the run's journal thread. `start_run` does no input or output itself.
//
// The frame budget is the one state all runs' emitters share; its lock is taken after a run's
// tracker lock.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "acp/client.hpp"
#include "nostr/keys.hpp"
#include "pool/context/prompt_context.hpp"
#include "queue/batch.hpp"
#include "relay/harness_relay.hpp"
#include "run_emitter/run_journal.hpp"
#include "run_emitter/run_poster.hpp"
#include "run_emitter/run_progress_handle.hpp"
#include "run_emitter/run_spec.hpp"
#include "run_progress/agent_runtime.hpp"
#include "run_progress/frame_budget.hpp"
#include "runtime/runtime.hpp"

namespace tavrel::run_emitter {

inline constexpr std::string_view kRunProgressEnv = "TAVREL_ACP_RUN_PROGRESS";
inline constexpr std::string_view kDisplayNameEnv = "TAVREL_ACP_DISPLAY_NAME";
inline constexpr std::string_view kStepBurstEnv = "TAVREL_ACP_RUN_PROGRESS_STEP_BURST";
inline constexpr std::string_view kStepIntervalEnv = "TAVREL_ACP_RUN_PROGRESS_STEP_INTERVAL_MS";
inline constexpr std::string_view kRuntimeEnv = "TAVREL_ACP_RUN_RUNTIME";
inline constexpr std::string_view kShellTimeoutEnv = "TAVREL_SHELL_DEFAULT_TIMEOUT_MS";
inline constexpr std::string_view kActorId = "tavrel-acp";
inline constexpr std::size_t kDisplayNameMaxChars = 64;

// Reads one environment variable: none when it is unset or not UTF-8.
using EnvReader = std::function<std::optional<std::string>(std::string_view name)>;
// The process environment.
std::optional<std::string> process_env_var(std::string_view name);

// The emitter's timing; tests shorten it.
struct EmitterTimings {
  std::chrono::milliseconds heartbeat{10'000};
  std::chrono::milliseconds finished_repeat{1'000};
  std::chrono::milliseconds min_repoll{20};
};

// "tavrel-hosted" when the shell-timeout variable is present, else "tavrel-desktop", unless the
// runtime variable names a known runtime.
run_progress::AgentRuntime runtime_from_env(const EnvReader& env = process_env_var);

// The run's title from the request: the mention of the agent (and what separates it from the
// request) removed from the front, the first character upper-cased, at most 120 characters.
std::string run_title(std::string_view request, std::string_view display_name);

class RunProgressService : public std::enable_shared_from_this<RunProgressService> {
 public:
  // None while run progress is switched off (the publisher is then dropped).
  static std::shared_ptr<RunProgressService> from_env(relay::RelayEventPublisher publisher,
                                                      nostr::Keys keys,
                                                      std::string_view relay_url,
                                                      const EnvReader& env = process_env_var);

  RunProgressService(relay::RelayEventPublisher publisher, nostr::Keys keys)
      : publisher(std::move(publisher)), keys(std::move(keys)) {}

  // Starts the run `spec` describes: settles parked runs, makes the run, starts its emitter task on
  // `ex` and its journal thread. The returned handle is the run's owner.
  RunProgressHandle start_run(RunSpec spec, std::shared_ptr<RunPoster> poster,
                              runtime::Executor ex);

  std::string agent_id;
  std::string display_name;
  std::optional<std::string> client;
  run_progress::AgentRuntime runtime = run_progress::AgentRuntime::TavrelDesktop;
  std::string relay_host;
  std::optional<std::filesystem::path> journal_dir;
  relay::RelayEventPublisher publisher;
  nostr::Keys keys;
  std::mutex budget_mutex;
  run_progress::FrameBudget budget;  // under budget_mutex
  EmitterTimings timings;
  JournalFs journal_fs;
};

// The turn runner's entry: detaches (and so ends) a run still attached to the client, then,
// with run progress on and a batch, starts the turn's run and attaches its handle to the client.
runtime::awaitable<void> begin(pool::SharedPromptContext context, acp::AcpClient& client,
                               std::optional<queue::FlushBatch> batch, std::string run_id);

}  // namespace tavrel::run_emitter
