// A scripted stand-in for an agent adapter, started by the agent-client tests as a real process.
//
// It first writes one JSON line describing itself: {"argv": [...], "env": {...}, "pid": n}.
// Then, by its arguments:
//   --grandchild   starts a grandchild that ignores SIGTERM and sleeps, and writes
//                  {"grandchild": pid};
//   --no-read      never reads its input (sleeps until killed);
//   --trace PID    attaches to process PID as its tracer, writes {"traced": PID} and sleeps
//                  without ever collecting it (so the tracee cannot be reaped by its parent);
//   otherwise      echoes every input line until the input ends, then exits 0.
//
// With --script STEPS (a JSON array) it writes no description and plays the steps in order:
//   {"read": N}        reads N input lines (at the end of the input it exits 0);
//   {"send": VALUE}    writes VALUE as one compact JSON line;
//   {"raw": TEXT}      writes TEXT exactly (no line feed added);
//   {"big_line": N}    writes a line of N bytes ("x" repeated);
//   {"exit": CODE}     exits with CODE at once;
//   {"sleep_ms": N}    waits N milliseconds (an agent that is slow or silent for a while);
//   {"close_stdin": true} closes its input (the client's next write fails), keeps its output;
//   {"helper": true}   starts a helper that sleeps holding the agent's output open, and writes
//                      {"helper": pid}.
// Then it reads its input until the end and exits 0. With --record PATH every input line it
// reads (in either mode) is appended to the file PATH as it arrives.
//
// With --acp it is instead the smallest agent that answers at once, for whole-program
// benchmarks: "initialize" gets protocol version 1, "session/new" a fresh session id,
// "session/prompt" one agent_message_chunk ("Done.") and then stopReason "end_turn"; other
// requests get -32601, notifications and answers are ignored. With --stamp-lines PATH every line
// it reads is appended to PATH preceded by CLOCK_MONOTONIC in nanoseconds and a tab, taken when
// the line was read.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <unistd.h>

#include <time.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>

extern char** environ;

namespace {

void write_line(const nlohmann::json& value) {
  std::cout << value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << '\n'
            << std::flush;
}

[[noreturn]] void sleep_forever() {
  for (;;) ::pause();
}

int record_fd = -1;

// The next input line, recorded when asked to.
bool read_input_line(std::string& line) {
  if (!std::getline(std::cin, line)) return false;
  if (record_fd >= 0) {
    const std::string copy = line + "\n";
    if (::write(record_fd, copy.data(), copy.size()) < 0) std::exit(3);
  }
  return true;
}

[[noreturn]] void drain_and_exit() {
  std::string line;
  while (read_input_line(line)) {
  }
  std::exit(0);
}

[[noreturn]] void play(const nlohmann::json& steps) {
  std::string line;
  for (const auto& step : steps) {
    if (step.contains("read")) {
      for (int i = step["read"].get<int>(); i > 0; --i) {
        if (!read_input_line(line)) std::exit(0);
      }
    } else if (step.contains("send")) {
      write_line(step["send"]);
    } else if (step.contains("raw")) {
      std::cout << step["raw"].get<std::string>() << std::flush;
    } else if (step.contains("big_line")) {
      std::cout << std::string(step["big_line"].get<std::size_t>(), 'x') << '\n' << std::flush;
    } else if (step.contains("sleep_ms")) {
      std::this_thread::sleep_for(std::chrono::milliseconds(step["sleep_ms"].get<int>()));
    } else if (step.contains("helper")) {
      std::cout << std::flush;
      const pid_t pid = ::fork();
      if (pid == 0) sleep_forever();
      write_line({{"helper", pid}});
    } else if (step.contains("close_stdin")) {
      ::close(0);
    } else if (step.contains("exit")) {
      std::cout << std::flush;
      std::_Exit(step["exit"].get<int>());
    }
  }
  drain_and_exit();
}

std::string monotonic_ns() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return std::to_string(static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec);
}

[[noreturn]] void serve_acp(int stamp_fd) {
  // A prompt line is tens of kilobytes: read it through the stream's own buffer, not a character
  // at a time through stdio.
  std::ios::sync_with_stdio(false);
  int sessions = 0;
  std::string line;
  while (std::getline(std::cin, line)) {
    if (stamp_fd >= 0) {
      const std::string stamped = monotonic_ns() + "\t" + line + "\n";
      if (::write(stamp_fd, stamped.data(), stamped.size()) < 0) std::exit(3);
    }
    const auto request = nlohmann::json::parse(line, nullptr, false);
    if (!request.is_object() || !request.contains("id") || !request.contains("method")) continue;
    const std::string method = request["method"].is_string() ? request["method"].get<std::string>() : "";
    nlohmann::json answer = {{"jsonrpc", "2.0"}, {"id", request["id"]}};
    if (method == "initialize") {
      answer["result"] = {{"protocolVersion", 1},
                          {"agentCapabilities", nlohmann::json::object()},
                          {"authMethods", nlohmann::json::array()}};
    } else if (method == "session/new") {
      answer["result"] = {{"sessionId", "instant-" + std::to_string(++sessions)}};
    } else if (method == "session/prompt") {
      const auto session = request["params"].value("sessionId", std::string());
      write_line({{"jsonrpc", "2.0"},
                  {"method", "session/update"},
                  {"params",
                   {{"sessionId", session},
                    {"update",
                     {{"sessionUpdate", "agent_message_chunk"},
                      {"content", {{"type", "text"}, {"text", "Done."}}}}}}}});
      answer["result"] = {{"stopReason", "end_turn"}};
    } else {
      answer["error"] = {{"code", -32601}, {"message", "Method not found"}};
    }
    write_line(answer);
  }
  std::exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<nlohmann::json> script;
  bool acp = false;
  int stamp_fd = -1;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--acp") acp = true;
    if (arg == "--stamp-lines" && i + 1 < argc) {
      stamp_fd = ::open(argv[i + 1], O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
      if (stamp_fd < 0) return 2;
    }
  }
  if (acp) serve_acp(stamp_fd);
  for (int i = 1; i + 1 < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--record") {
      record_fd = ::open(argv[i + 1], O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
      if (record_fd < 0) return 2;
    } else if (arg == "--script") {
      script = nlohmann::json::parse(argv[i + 1]);
    }
  }
  if (script) play(*script);

  // Under Yama's restricted ptrace mode only an ancestor may attach; the tracer of --trace is a
  // sibling, so allow any tracer. Without Yama the call fails and changes nothing.
  (void)::prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY, 0, 0, 0);
  nlohmann::json self = {{"pid", ::getpid()}};
  self["argv"] = nlohmann::json::array();
  for (int i = 1; i < argc; ++i) self["argv"].push_back(argv[i]);
  self["env"] = nlohmann::json::object();
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const char* eq = std::strchr(*entry, '=');
    if (eq != nullptr)
      self["env"][std::string(*entry, static_cast<std::size_t>(eq - *entry))] = std::string(eq + 1);
  }
  write_line(self);

  bool read_input = true;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--grandchild") {
      const pid_t pid = ::fork();
      if (pid == 0) {
        ::signal(SIGTERM, SIG_IGN);
        sleep_forever();
      }
      write_line({{"grandchild", pid}});
    } else if (arg == "--no-read") {
      read_input = false;
    } else if (arg == "--trace" && i + 1 < argc) {
      const pid_t target = static_cast<pid_t>(std::atol(argv[++i]));
      if (::ptrace(PTRACE_SEIZE, target, nullptr, nullptr) != 0) {
        write_line({{"error", std::string("ptrace: ") + std::strerror(errno)}});
        return 1;
      }
      write_line({{"traced", target}});
      sleep_forever();
    }
  }
  if (!read_input) sleep_forever();
  std::string line;
  while (read_input_line(line)) std::cout << line << '\n' << std::flush;
  return 0;
}
