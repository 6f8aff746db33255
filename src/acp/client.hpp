// One agent adapter subprocess and the newline-delimited JSON-RPC conversation with it.
//
// An `AcpClient` exists only for a started process. It is a plain record owned by one place at a
// time (an idle pool slot, a running turn task, a respawn task) and used with exclusive access:
// no two operations on one client overlap, and nothing in it is locked. The owner moves it
// between tasks. Only the observer handle is shared (it synchronises itself).
//
// The agent runs in a process group of its own (always, in the long-running mode) so that the
// helpers it starts end with it: `shutdown` kills the whole group and waits up to 5 seconds for
// the agent to exit; discarding a client kills the group without waiting, and the process is
// reaped in the background. Its standard error goes to the harness's own.
//
// Lines from the agent are read by a reader task into a small queue (`stdout_lines`), so a read
// abandoned by a time limit loses no line: it stays queued for the next read. Lines to the agent
// go through `write_ndjson`, one at a time, each within 30 seconds; what goes to observers and
// logs is a redacted copy, and the serialised text is wiped after the write.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "acp/error.hpp"
#include "acp/turn_text.hpp"
#include "base/expected.hpp"
#include "config/agent_command.hpp"
#include "observer.hpp"
#include "queue/batch.hpp"
#include "runtime/lines.hpp"
#include "runtime/process.hpp"
#include "usage.hpp"

namespace tavrel::acp {

// How long one line may take to reach the agent's input.
inline constexpr auto kWriteTimeout = std::chrono::seconds(30);
// How long `shutdown` waits for the killed agent to exit.
inline constexpr auto kExitWaitAfterKill = std::chrono::seconds(5);
// Longest line read from an agent (a decimal limit).
inline constexpr std::size_t kMaxAgentLineBytes = 10'000'000;
// Lines read ahead of the client.
inline constexpr std::size_t kReadAheadLines = 16;

inline constexpr std::string_view kLogTarget = "tavrel_acp::acp";

// The time limits and bounds of one client; tests shorten them.
struct ClientOptions {
  std::chrono::nanoseconds write_timeout = kWriteTimeout;
  std::chrono::nanoseconds exit_wait = kExitWaitAfterKill;
  std::size_t max_line_bytes = kMaxAgentLineBytes;
  std::size_t read_ahead_lines = kReadAheadLines;
};

class AcpClient {
 public:
  // Starts the agent in its own process group with the inherited environment policy. Completes
  // without waiting for the agent.
  static runtime::awaitable<expected<AcpClient, AcpError>> spawn(
      std::string command, std::vector<std::string> args, std::vector<config::EnvEntry> env,
      bool codex_network, ClientOptions options = {});
  // The same with the process-group and clean-environment choices explicit. Fails with `Io`
  // when the program cannot be started, or with `Protocol` when the Codex configuration document
  // cannot be built (then no process is started).
  static runtime::awaitable<expected<AcpClient, AcpError>> spawn_with_process_group(
      std::string command, std::vector<std::string> args, std::vector<config::EnvEntry> env,
      bool codex_network, bool own_process_group, bool clean_env, ClientOptions options = {});

  AcpClient(AcpClient&&) noexcept = default;
  AcpClient& operator=(AcpClient&&) noexcept = default;
  AcpClient(const AcpClient&) = delete;
  AcpClient& operator=(const AcpClient&) = delete;
  // Discarding kills the agent (its group when it leads one) without waiting.
  ~AcpClient() = default;

  // Kills the agent, then waits at most 5 seconds for it to exit. Never fails; logs a wait error
  // at debug level and an agent that does not exit in time at warn level.
  runtime::awaitable<void> shutdown();

  // Writes the message as one line within 30 seconds, then reports a redacted copy to the
  // observer as "acp_write". Fails with `Json` (not serialisable; nothing written), `Io` (the
  // pipe is closed or broken) or `WriteTimeout` (the agent stopped reading; part of the line may
  // be on the wire). The message is read during this call only and left unchanged.
  runtime::awaitable<expected<void, AcpError>> write_ndjson(const nlohmann::json& message);

  // Answers one "session/request_permission" request by policy (acp/permission.hpp) and writes
  // the answer. Fails with `Protocol` ("permission request missing id", "permission request
  // missing options", "reject_once option missing optionId"; nothing written) or the write's
  // error.
  runtime::awaitable<expected<void, AcpError>> handle_permission_request(nlohmann::json message);

  // The next line from the agent: `AgentExited` at the end of its output, `Protocol` "agent
  // stdout line exceeded 10MB limit" for an over-long line (the output counts as ended after
  // it), `Io` for a read error or a line that is not UTF-8.
  runtime::awaitable<expected<std::string, AcpError>> read_line();
  // The queue of lines, for waiting on it together with other sources.
  runtime::StreamReader<runtime::LineResult>& stdout_lines() { return stdout_lines_; }
  // The same mapping as `read_line` for an item taken from `stdout_lines`.
  expected<std::string, AcpError> line_from(std::optional<runtime::LineResult> item) const;

  // The agent's process id until it has been reaped.
  std::optional<pid_t> process_id() const { return child_.id(); }

  // ---- The client's state, read and written by the operations of the agent conversation ----
  std::optional<nlohmann::json> pending_permission_id;  // the permission request being answered
  std::optional<observer::ObserverHandle> observer;     // where wire copies go; none drops them
  observer::ObserverContext observer_context;           // stamped on every observer record
  std::optional<std::string> active_run_id;             // the run the agent reported as active
  // Relay events of steering requests the agent accepted during the running turn; the turn
  // runner merges them into its batch and clears them.
  std::vector<queue::BatchEvent> withheld_events;
  // The configuration options the agent last reported, with the session they belong to; the
  // object's only member is "configOptions".
  std::optional<std::pair<std::string, nlohmann::json>> session_config;
  usage::UsageTracker usage;
  TurnText turn_text;
  std::optional<std::string> last_tool_title;
  std::deque<std::string> recent_tool_titles;
  std::uint64_t next_request_id = 0;
  std::optional<std::uint64_t> pending_prompt_id;
  std::optional<std::size_t> agent_index;  // the pool slot, stamped on observer records
  std::optional<runtime::Clock::time_point> hard_deadline;
  bool own_process_group = true;
  bool permission_answered = false;  // the answer to pending_permission_id has been written
  bool steering_supported = false;

 private:
  AcpClient(runtime::PipeWriter stdin_pipe, runtime::StreamReader<runtime::LineResult> lines,
            runtime::Child child, bool own_group, ClientOptions options);

  static expected<AcpClient, AcpError> start(runtime::Executor ex, std::string command,
                                             std::vector<std::string> args,
                                             std::vector<config::EnvEntry> env, bool codex_network,
                                             bool own_process_group, bool clean_env,
                                             ClientOptions options);
  runtime::awaitable<expected<void, AcpError>> write_line(
      std::vector<char, base::WipingAllocator<char>> line, nlohmann::json observer_copy);
  runtime::awaitable<expected<void, std::error_code>> write_line_and_newline(
      std::span<const char> text);

  ClientOptions options_;
  runtime::PipeWriter stdin_;
  runtime::StreamReader<runtime::LineResult> stdout_lines_;
  runtime::Child child_;  // last, so that it is killed before the pipes and the reader go
};

}  // namespace tavrel::acp
