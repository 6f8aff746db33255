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
//
// Requests outside a prompt turn go through `send_request`: numbered from 0, written within 60
// seconds, answered within 60 more. While a request waits, the client serves what the agent sends
// meanwhile: session updates (the turn's reply text, tool titles, run progress), Goose usage
// reports, permission requests, and a -32601 answer to any other request. The agent's lines are
// mirrored to the observer as received; nothing the client reads is redacted.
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
#include "acp/handshake.hpp"
#include "acp/mcp_server.hpp"
#include "acp/prompt.hpp"
#include "acp/session.hpp"
#include "acp/turn_text.hpp"
#include "base/expected.hpp"
#include "config/agent_command.hpp"
#include "observer.hpp"
#include "pool/agents/steer.hpp"
#include "queue/batch.hpp"
#include "run_emitter/run_progress_handle.hpp"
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
// After the agent's own exit, how long the output may stay quiet (no line) before it counts as
// ended, so that lines already on their way (in the pipe, or being read) are still taken: a
// helper the agent started may hold the pipe open, and then its end would never come.
inline constexpr auto kExitDrainTimeout = std::chrono::milliseconds(100);
// How long a cancelled turn is drained at least, and how long the agent may stay silent then.
inline constexpr auto kCancelFallbackGrace = std::chrono::seconds(30);
inline constexpr auto kDrainIdleTimeout = std::chrono::seconds(30);
// Most relay events of accepted steers one turn keeps; the oldest goes first.
inline constexpr std::size_t kMaxWithheldEvents = 500;
// How long a request may take to be written, and then to be answered.
inline constexpr auto kRequestTimeout = std::chrono::seconds(60);
// Distinct tool titles a turn remembers.
inline constexpr std::size_t kRecentToolTitles = 6;

inline constexpr std::string_view kLogTarget = "tavrel_acp::acp";
// Named log targets of the agent conversation (off unless the log filter names them).
inline constexpr std::string_view kWireLogTarget = "acp::wire";
inline constexpr std::string_view kInitLogTarget = "acp::init";
inline constexpr std::string_view kUsageLogTarget = "acp::usage";

// The time limits and bounds of one client; tests shorten them.
struct ClientOptions {
  std::chrono::nanoseconds write_timeout = kWriteTimeout;
  std::chrono::nanoseconds exit_wait = kExitWaitAfterKill;
  std::size_t max_line_bytes = kMaxAgentLineBytes;
  std::size_t read_ahead_lines = kReadAheadLines;
  std::chrono::nanoseconds cancel_fallback_grace = kCancelFallbackGrace;
  std::chrono::nanoseconds drain_idle_timeout = kDrainIdleTimeout;
  std::chrono::nanoseconds request_timeout = kRequestTimeout;
  std::chrono::nanoseconds exit_drain = kExitDrainTimeout;
};

// The agent's output as one pollable source: its lines, ended by the end of the pipe or by the
// agent's own exit (after the lines already on their way). A view over the client's members for
// one wait: make it where the wait is, never keep it across a move of the client.
class AgentOutput {
 public:
  struct State {
    // When the agent's exit was seen, moved on by every line taken after it.
    std::optional<runtime::Clock::time_point> exited_at;
    bool ended = false;                                   // the end has been reported
    std::optional<runtime::LineResult> held;  // an item taken early, given by the next poll
  };
  AgentOutput(runtime::StreamReader<runtime::LineResult>& lines, runtime::Child& child,
              State& state, std::chrono::nanoseconds drain)
      : lines_(&lines), child_(&child), state_(&state), drain_(drain) {}

  // A line, an error, or the end (an empty inner optional); nothing while waiting.
  std::optional<std::optional<runtime::LineResult>> poll(runtime::PollContext& cx);

 private:
  runtime::StreamReader<runtime::LineResult>* lines_;
  runtime::Child* child_;
  State* state_;
  std::chrono::nanoseconds drain_;
};

// What serving one agent message came to.
enum class Served {
  kHandled,          // an update, a usage report or a permission request was handled
  kToolCallStarted,  // a session update that starts a tool call
  kUnknownMethod,    // a method the client does not serve (a request was answered -32601)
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

  // The next line from the agent: `AgentExited` at the end of its output (or once the agent
  // itself has exited and the lines already on their way are read), `Protocol` "agent
  // stdout line exceeded 10MB limit" for an over-long line (the output counts as ended after
  // it), `Io` for a read error or a line that is not UTF-8.
  runtime::awaitable<expected<std::string, AcpError>> read_line();
  // The agent's output, for waiting on it together with other sources.
  AgentOutput agent_output() {
    return AgentOutput(stdout_lines_, child_, output_state_, options_.exit_drain);
  }
  // The same mapping as `read_line` for an item taken from `agent_output`.
  expected<std::string, AcpError> line_from(std::optional<runtime::LineResult> item) const;

  // ---- Requests ----

  // Sends a request and waits for its answer's "result" (null when the answer has none), serving
  // the agent's messages meanwhile. Fails with `Timeout` (60 seconds) when the write or the
  // answer takes longer; `AgentError` for an answer with "error"; `AgentExited`, `Protocol`
  // "agent stdout line exceeded 10MB limit" or `Io` when the agent's output ends or fails; the
  // write errors of the request and of answers to the agent's requests; and the permission
  // handler's errors. Secrets in the request are wiped once it has been written. An answer that
  // comes after the time limit is ignored by later requests (their ids differ).
  runtime::awaitable<expected<nlohmann::json, AcpError>> send_request(std::string method,
                                                                      nlohmann::json params);
  // Serves the lines that came while no request was waiting (taken without waiting), before a
  // request is written: an answer among them answers nothing that was sent, so it is dropped
  // here and cannot be taken for the answer to the request that follows. Fails with the errors
  // of serving them; the output's end or error is left for the next read.
  runtime::awaitable<expected<void, AcpError>> serve_queued_lines();
  // The read loop of `send_request`: reads until the answer to `expected_id` (a JSON integer
  // equal to it; "7" or 7.0 do not match 7). Has no time limit of its own.
  runtime::awaitable<expected<nlohmann::json, AcpError>> read_until_response(
      std::uint64_t expected_id);

  // The read loop of `read_until_response`, ended with `Timeout` (the request limit) at
  // `deadline` when one is given.
  runtime::awaitable<expected<nlohmann::json, AcpError>> read_answer(
      std::uint64_t expected_id, std::optional<runtime::Clock::time_point> deadline);
  // Serves a message that answers nothing waited for: one with a method is served as by
  // `serve_agent_message` (an unknown one logged), anything else is dropped.
  runtime::awaitable<expected<void, AcpError>> serve_unanswered(nlohmann::json message);
  // One line from the agent, trimmed: its JSON message, or nothing for a blank line or a line
  // that is not JSON (logged and reported to the observer as "acp_parse_error"). A message is
  // mirrored to the observer as "acp_read".
  std::optional<nlohmann::json> receive_agent_line(std::string_view line) const;
  // Serves a message whose "method" is `method`: "session/update", Goose's usage notification,
  // "session/request_permission"; any other request (a message with "id") is answered with
  // -32601 "Method not found: {}". Fails with the permission handler's or the answer's error.
  runtime::awaitable<expected<Served, AcpError>> serve_agent_message(nlohmann::json message,
                                                                     std::string method);

  // ---- Handshake and login ----

  // Sends "initialize" (`build_initialize_params`) and returns the agent's result;
  // records whether the agent advertised steering ("_meta"."steering"."supported" true).
  runtime::awaitable<expected<nlohmann::json, AcpError>> initialize();
  // Runs the agent's own login: sends "authenticate" with `method_id` and waits, without a time
  // limit of its own, for its answer, serving the agent's messages meanwhile and showing every
  // URL elicitation through `presenter`. Returns the answer's "result" (null when absent).
  runtime::awaitable<expected<nlohmann::json, AcpError>> authenticate_with_url_elicitation(
      std::string method_id, LoginPresenter presenter);
  // The read loop of the login.
  runtime::awaitable<expected<nlohmann::json, AcpError>> read_authenticate_response(
      std::uint64_t expected_id, LoginPresenter presenter);

  // ---- Session updates, usage and the turn's reply ----

  // Handles one "session/update" notification (the whole message); true when it starts a tool
  // call. Feeds the attached run progress first. Never fails.
  bool handle_session_update(const nlohmann::json& message);
  // Handles one "_goose/unstable/session/update" notification; a message it cannot use is logged
  // (debug, "acp::usage") and dropped.
  void handle_goose_usage_update(const nlohmann::json& message);
  // Ends the turn's usage (usage.hpp) and hands its deltas to the attached run progress.
  std::optional<usage::TurnUsage> take_turn_usage();
  // Takes the turn's reply text (acp/turn_text.hpp, `take_reply`).
  expected<std::optional<std::string>, AcpError> take_turn_message();
  // The turn's recent tool titles, oldest first (at most six).
  std::vector<std::string> recent_tools() const;
  // Attaches the run progress of a new turn (or none); a handle attached before is ended as a
  // crashed run first.
  void set_run_progress(std::optional<run_emitter::RunProgressHandle> handle);
  void set_observer_context(observer::ObserverContext context);
  // Emits a record on the observer bus with this client's slot and context; without an observer
  // the payload is dropped.
  void observe(std::string_view kind, nlohmann::json payload) const;

  // ---- Sessions ----

  // Opens a session with "session/new" (parameters from `build_session_new_params`). Fails with
  // the protocol errors of the parameters (nothing sent), "session/new response missing
  // sessionId", or the request's error unchanged. The grant's token is wiped after the write.
  runtime::awaitable<expected<SessionNewResponse, AcpError>> session_new_in_conversation(
      std::string cwd, std::vector<McpServer> servers, SystemPrompt system_prompt,
      std::optional<std::string> session_title, std::optional<keelbrook::OrvGrant> orv_grant,
      std::optional<keelbrook::conversation::ConversationMeta> conversation);
  // "session/set_model" and "session/set_config_option": the agent's result, or the request's
  // error unchanged. Nothing is stored; callers merge the returned configuration.
  runtime::awaitable<expected<nlohmann::json, AcpError>> session_set_model(std::string session_id,
                                                                           std::string model_id);
  runtime::awaitable<expected<nlohmann::json, AcpError>> session_set_config_option(
      std::string session_id, std::string config_id, std::string value);

  // ---- Prompt turns, steering and cancellation ----

  // Runs one turn: "session/prompt" with one text block per text, then the read loop until the
  // agent answers, under the idle limit (renewed by every JSON message from the agent and by a
  // tool call's start) and the hard deadline now + `max_turn_time` (moved only by a successful
  // steer). `IdleTimeout` and `HardTimeout` leave `pending_prompt_id` and `hard_deadline` set
  // for the cancellation below; every other ending clears them. Abandoning the call mid-turn
  // leaves them set too.
  runtime::awaitable<expected<StopReason, AcpError>> session_prompt_blocks_with_idle_timeout(
      std::string session_id, std::vector<std::string> blocks, std::chrono::nanoseconds idle_limit,
      std::chrono::nanoseconds max_turn_time);
  // The read loop of a turn or a drain: waits on the agent's lines, the steering receiver taken
  // from `steer_rx` (while no steer is pending) and the earlier deadline, in that order, so no
  // line or steer request is lost when a deadline fires. Serves session updates, permission
  // requests, usage notifications and unknown requests (-32601); writes each steer and answers
  // it exactly once. Returns the "result" of the answer to `expected_id`.
  runtime::awaitable<expected<nlohmann::json, AcpError>> read_until_response_with_idle_timeout(
      std::string session_id, std::uint64_t expected_id, std::chrono::nanoseconds idle_limit,
      runtime::Clock::time_point hard_deadline, std::chrono::nanoseconds renewal);

  // Installs the receiving end of a turn's steer channel. A receiver still installed is a
  // broken invariant (it would route one turn's steers into another): throws std::logic_error.
  void install_steer_rx(pool::SteerReceiver receiver);
  // Drops the steering receiver (its channel closes) and the withheld events.
  void clear_steer_rx();
  // Writes {"jsonrpc", "method", "params"} without an id; the write's error.
  runtime::awaitable<expected<void, AcpError>> send_notification(std::string method,
                                                                 nlohmann::json params);
  // Cancels the turn in flight: answers a pending permission request "cancelled", sends
  // "session/cancel" and drains until the agent answers the prompt (its stop reason, normally
  // `Cancelled`). The drain ends at the turn's hard deadline, or 30 seconds from now when that
  // is nearer or unknown (`HardTimeout` then), or after 30 seconds of silence (`IdleTimeout`).
  runtime::awaitable<expected<StopReason, AcpError>> cancel_with_cleanup(std::string session_id);
  // The same with the drain deadline now + `grace`; an expired drain is `CancelDrainTimeout`.
  runtime::awaitable<expected<StopReason, AcpError>> cancel_with_cleanup_grace(
      std::string session_id, std::chrono::nanoseconds grace);
  // The shared body; the protocol error "cancel_with_cleanup called with no in-flight prompt"
  // when no prompt is in flight (nothing sent).
  runtime::awaitable<expected<StopReason, AcpError>> cancel_with_cleanup_until(
      std::string session_id, runtime::Clock::time_point deadline);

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
  // The running turn's steer channel, installed by the dispatcher and taken by the read loop.
  std::optional<pool::SteerReceiver> steer_rx;
  // The configuration options the agent last reported, with the session they belong to; the
  // object's only member is "configOptions".
  std::optional<std::pair<std::string, nlohmann::json>> session_config;
  usage::UsageTracker usage;
  TurnText turn_text;
  std::optional<std::string> last_tool_title;
  std::deque<std::string> recent_tool_titles;
  std::optional<run_emitter::RunProgressHandle> run_progress;  // the running turn's run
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

  ClientOptions options_;
  runtime::PipeWriter stdin_;
  runtime::StreamReader<runtime::LineResult> stdout_lines_;
  AgentOutput::State output_state_;
  runtime::Child child_;  // last, so that it is killed before the pipes and the reader go
};

}  // namespace tavrel::acp
