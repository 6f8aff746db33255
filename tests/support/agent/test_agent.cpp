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
#include <signal.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>

extern char** environ;

namespace {

void write_line(const nlohmann::json& value) {
  std::cout << value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << '\n'
            << std::flush;
}

[[noreturn]] void sleep_forever() {
  for (;;) ::pause();
}

}  // namespace

int main(int argc, char** argv) {
  // Under Yama's restricted ptrace mode only an ancestor may attach; the tracer of --trace is a
  // sibling, so allow any tracer. Without Yama the call fails and changes nothing.
  (void)::prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY, 0, 0, 0);
  nlohmann::json self = {{"pid", ::getpid()}};
  self["argv"] = nlohmann::json::array();
  for (int i = 1; i < argc; ++i) self["argv"].push_back(argv[i]);
  self["env"] = nlohmann::json::object();
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const char* eq = std::strchr(*entry, '=');
    if (eq != nullptr) self["env"][std::string(*entry, static_cast<std::size_t>(eq - *entry))] = std::string(eq + 1);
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
  while (std::getline(std::cin, line)) std::cout << line << '\n' << std::flush;
  return 0;
}
