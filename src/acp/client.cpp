/*
 * Starts an agent subprocess with a planned environment and carries the client's raw input and
 * output: writing lines, reading lines, answering permission requests and stopping the child.
 * Outgoing messages pass through write_ndjson, which serialises them and appends the newline, and
 * then write_line, which tries an immediate write, then a timed write of the rest, and wipes the
 * buffer before each return. Reads go through AgentOutput, whose State lives in the client, so a
 * drain window that starts at the child's exit carries over from one read to the next. read_line
 * maps each item through line_from.
 */
#include "acp/client.hpp"

#include <boost/asio/this_coro.hpp>

#include "acp/environment.hpp"
#include "acp/permission.hpp"
#include "acp/wire.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/time_text.hpp"
#include "runtime/time.hpp"

namespace tavrel::acp {

namespace {

using nlohmann::json;

// Wraps an error in an awaitable that completes at once, so write_ndjson, a plain function
// returning an awaitable, can report a serialisation failure without starting a write.
runtime::awaitable<expected<void, AcpError>> failed_now(AcpError error) {
  co_return unexpected(std::move(error));
}

}  // namespace

AcpClient::AcpClient(runtime::PipeWriter stdin_pipe,
                     runtime::StreamReader<runtime::LineResult> lines, runtime::Child child,
                     bool own_group, ClientOptions options)
    : own_process_group(own_group),
      options_(options),
      stdin_(std::move(stdin_pipe)),
      stdout_lines_(std::move(lines)),
      child_(std::move(child)) {}

runtime::awaitable<expected<AcpClient, AcpError>> AcpClient::spawn(
    std::string command, std::vector<std::string> args, std::vector<config::EnvEntry> env,
    bool codex_network, ClientOptions options) {
  // The reader task and the child are bound to the calling coroutine's executor; this path always
  // gives the agent its own process group and never clears the environment.
  auto ex = co_await boost::asio::this_coro::executor;
  co_return start(ex, std::move(command), std::move(args), std::move(env), codex_network, true,
                  false, options);
}

runtime::awaitable<expected<AcpClient, AcpError>> AcpClient::spawn_with_process_group(
    std::string command, std::vector<std::string> args, std::vector<config::EnvEntry> env,
    bool codex_network, bool own_process_group, bool clean_env, ClientOptions options) {
  auto ex = co_await boost::asio::this_coro::executor;
  co_return start(ex, std::move(command), std::move(args), std::move(env), codex_network,
                  own_process_group, clean_env, options);
}

expected<AcpClient, AcpError> AcpClient::start(runtime::Executor ex, std::string command,
                                               std::vector<std::string> args,
                                               std::vector<config::EnvEntry> env,
                                               bool codex_network, bool own_process_group,
                                               bool clean_env, ClientOptions options) {
  // The plan says whether to clear the inherited environment, which names to remove and which to
  // set; a failed plan returns before any process exists.
  auto plan =
      plan_agent_environment(command, env, codex_network, clean_env, harness_environment());
  if (!plan) return unexpected(std::move(plan).error());

  runtime::Command process(command);
  // With kill_on_drop set, each early return below releases the child and so kills it.
  process.args(args).own_process_group(own_process_group).kill_on_drop(true);
  if (plan->clear) process.env_clear();
  for (auto& name : plan->remove) process.env_remove(std::move(name));
  for (auto& [name, value] : plan->set) process.env(std::move(name), std::move(value));

  auto child = runtime::spawn(ex, std::move(process));
  // The program's name goes into the text: "No such file or directory" alone does not say what
  // was missing.
  if (!child) {
    return unexpected(
        AcpError(AcpError::Io{child.error(), command + ": " + child.error().message()}));
  }
  // A child without its pipes is killed when `child` is released.
  auto stdin_pipe = child->take_stdin();
  if (!stdin_pipe) return unexpected(AcpError::protocol("failed to open agent stdin"));
  auto stdout_pipe = child->take_stdout();
  if (!stdout_pipe) return unexpected(AcpError::protocol("failed to open agent stdout"));
  // The line cap and the size of the read-ahead queue come from the client options, by default
  // 10,000,000 bytes and 16 lines.
  runtime::LineReaderOptions reader_options;
  reader_options.max_line_bytes = options.max_line_bytes;
  reader_options.queue_lines = options.read_ahead_lines;
  auto lines = runtime::spawn_line_reader(ex, std::move(*stdout_pipe), reader_options);
  return AcpClient(std::move(*stdin_pipe), std::move(lines), std::move(*child),
                   own_process_group, options);
}

runtime::awaitable<void> AcpClient::shutdown() {
  // Waits at most exit_wait; on a timeout the child is left behind and only a warning is logged.
  auto ended = co_await child_.kill_and_wait(options_.exit_wait);
  if (ended) co_return;
  if (ended.error().kind == runtime::KillWaitFailure::Kind::kTimedOut) {
    LOG_WARN(kLogTarget, "child did not exit within " + base::duration_text(options_.exit_wait) +
                             " after SIGKILL \u2014 abandoning");
  } else {
    LOG_DEBUG(kLogTarget, "child wait error after kill: " + ended.error().error.message());
  }
}

runtime::awaitable<expected<void, AcpError>> AcpClient::write_ndjson(const json& message) {
  // Not a coroutine: everything taken from `message` is taken here, before the first wait, so
  // the caller's message is needed only for this call.
  auto line = serialize_wire_line(message);
  if (!line) return failed_now(std::move(line).error());
  // The line feed goes out with the line, in one write: a reader woken for the text alone would
  // wake again for its end.
  line->push_back('\n');
  // Only an observer sees the copy.
  return write_line(std::move(*line), observer ? redacted_wire_copy(message) : json());
}

runtime::awaitable<expected<void, AcpError>> AcpClient::write_line(
    std::vector<char, base::WipingAllocator<char>> line, json observer_copy) {
  // A line the pipe takes at once needs no bounded wait (whose timer would cost a thread hop).
  auto now = stdin_.write_now(line);
  if (!now) {
    base::secure_wipe(line.data(), line.size());
    co_return unexpected(AcpError::io(now.error()));
  }
  // For example, if a 100-byte line has 60 bytes taken at once, the timed write_all gets the 40
  // bytes from offset 60.
  if (*now < line.size()) {
    const std::span<const char> rest(line.data() + *now, line.size() - *now);
    auto written = co_await runtime::with_timeout(options_.write_timeout, stdin_.write_all(rest));
    // An empty outer result means the timeout fired, and a false inner result means a write error;
    // the line is wiped before either return.
    if (!written || !*written) base::secure_wipe(line.data(), line.size());
    if (!written) co_return unexpected(AcpError(AcpError::WriteTimeout{options_.write_timeout}));
    if (!*written) co_return unexpected(AcpError::io(written->error()));
  }
  base::secure_wipe(line.data(), line.size());
  // The observer hears of the line only after all of it has reached the pipe.
  if (observer) observer->emit("acp_write", agent_index, observer_context, std::move(observer_copy));
  co_return expected<void, AcpError>{};
}

runtime::awaitable<expected<void, AcpError>> AcpClient::handle_permission_request(json message) {
  auto id = message.is_object() ? message.find("id") : message.end();
  if (!message.is_object() || id == message.end()) {
    co_return unexpected(AcpError::protocol("permission request missing id"));
  }
  // The id is recorded before the options are checked and before the answer is written, so any
  // failure below leaves it pending with permission_answered false.
  pending_permission_id = *id;
  permission_answered = false;
  const json* params = nullptr;
  if (auto it = message.find("params"); it != message.end()) params = &*it;
  const json* options = nullptr;
  if (params != nullptr && params->is_object()) {
    if (auto it = params->find("options"); it != params->end() && it->is_array()) options = &*it;
  }
  if (options == nullptr) {
    co_return unexpected(AcpError::protocol("permission request missing options"));
  }
  LOG_DEBUG(kPermissionLogTarget, "session/request_permission id=" + base::dump_compact(*id) +
                                      ", " + std::to_string(options->size()) + " options");
  const std::vector<json> option_list(options->begin(), options->end());
  auto answer = permission_response(*id, params != nullptr ? *params : json(nullptr), option_list);
  if (!answer) co_return unexpected(std::move(answer).error());
  auto written = co_await write_ndjson(*answer);
  if (!written) co_return written;
  // The pending state is cleared only after a successful write; a failed write keeps the id
  // pending.
  permission_answered = true;
  pending_permission_id.reset();
  co_return expected<void, AcpError>{};
}

// The checks run in a fixed order: an item held back, a reported end repeated, a line from the
// reader, the child's exit, and finally the drain window.
std::optional<std::optional<runtime::LineResult>> AgentOutput::poll(runtime::PollContext& cx) {
  using Item = std::optional<runtime::LineResult>;
  if (state_->held) {
    Item item(std::move(*state_->held));
    state_->held.reset();
    return item;
  }
  if (state_->ended) return Item();
  if (auto item = lines_->poll(cx)) {
    // Once the reader reports its end, later polls return the end without asking the reader again.
    if (!*item) state_->ended = true;
    // After the exit, the drain lasts while lines keep coming: a backlog is read whole.
    if (state_->exited_at) state_->exited_at = runtime::Clock::now();
    return item;
  }
  if (!state_->exited_at) {
    // Reaps the agent once it has exited; an error here means there is no process to wait for.
    if (!child_->poll(cx)) return std::nullopt;
    state_->exited_at = runtime::Clock::now();
  }
  // For example, with the exit seen at t and a drain of 100 ms, polls before t+100ms ask to be
  // woken at that time, and each line taken in between pushes t forward.
  const auto until = *state_->exited_at + drain_;
  if (runtime::Clock::now() >= until) {
    state_->ended = true;
    return Item();
  }
  cx.wake_at(until);
  return std::nullopt;
}

runtime::awaitable<expected<std::string, AcpError>> AcpClient::read_line() {
  auto output = agent_output();
  auto item = co_await runtime::next(output);
  co_return line_from(std::move(item));
}

expected<std::string, AcpError> AcpClient::line_from(
    std::optional<runtime::LineResult> item) const {
  // An empty item is the end of the output, reported as the agent's exit.
  if (!item) return unexpected(AcpError(AcpError::AgentExited{}));
  if (*item) return std::move(**item);
  const auto& error = item->error();
  switch (error.kind) {
    case runtime::LineError::Kind::kTooLong:
      return unexpected(AcpError::protocol("agent stdout line exceeded 10MB limit"));
    case runtime::LineError::Kind::kNotUtf8:
      // The text for a line that is not UTF-8 is built with the client's own line cap.
      return unexpected(AcpError::io(error.message(options_.max_line_bytes)));
    case runtime::LineError::Kind::kIo:
      break;
  }
  // A kIo read error carries its underlying error code into the Io error.
  return unexpected(AcpError::io(error.error));
}

}  // namespace tavrel::acp
