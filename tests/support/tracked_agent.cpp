/*
 * Writes a shell script that starts the agent adapter, then reads back the files that script
 * leaves in the agent's directory. The constructor writes and marks executable a script that dumps
 * `export -p` to the "environment" file, writes its shell pid to the "pid" file and then execs the
 * adapter with the fixed words followed by the program's own arguments. Because exec keeps the
 * pid, the recorded number is the adapter's own. `pid`, `environment_names` and
 * `group_ends_within` only give results after the program has run the script at least once.
 */
#include "support/tracked_agent.hpp"

#include <sys/stat.h>

#include <fstream>
#include <stdexcept>
#include <thread>

#include "support/paths.hpp"
#include "support/processes.hpp"

namespace tavrel::test {

namespace {

// Wraps the word in single quotes and turns each embedded quote into '\'' (close, escaped quote,
// reopen), e.g. it's becomes 'it'\''s'.
std::string shell_quoted(const std::string& word) {
  std::string quoted = "'";
  for (char c : word) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

}  // namespace

TrackedAgent::TrackedAgent(std::vector<std::string> argv, std::string name)
    : name_(std::move(name)) {
  std::ofstream script(command());
  script << "#!/bin/sh\nexport -p > " << shell_quoted(file("environment").string())
         << "\necho $$ > " << shell_quoted(file("pid").string()) << "\nexec";
  for (const auto& word : argv) script << ' ' << shell_quoted(word);
  // "$@" appends whatever arguments the program passes after the fixed words.
  script << " \"$@\"\n";
  script.close();
  // A failed write or chmod throws, so a test never hands the program a script that cannot run.
  if (!script || ::chmod(command().c_str(), 0755) != 0) {
    throw std::runtime_error("cannot write the agent script " + command());
  }
}

TrackedAgent TrackedAgent::sdk_agent(std::vector<std::string> args) {
  args.insert(args.begin(), {"node", (peers_dir() / "acp_agent.mjs").string()});
  return TrackedAgent(std::move(args));
}

std::optional<pid_t> TrackedAgent::pid() const {
  std::ifstream in(file("pid"));
  long pid = 0;
  // A missing, unparsable or non-positive pid file reads as "not started".
  if (!(in >> pid) || pid <= 0) return std::nullopt;
  return static_cast<pid_t>(pid);
}

std::set<std::string> TrackedAgent::environment_names() const {
  // `export -p` writes one "export NAME=..." (dash: "export NAME='...'") line per variable; a
  // value's own line breaks stay inside its quotes and never start a line with "export ".
  std::set<std::string> names;
  std::ifstream in(file("environment"));
  for (std::string line; std::getline(in, line);) {
    constexpr std::string_view kPrefix = "export ";
    if (line.rfind(kPrefix, 0) != 0) continue;
    // A line with no '=' gives npos here, and substr then keeps the rest of the line as the name.
    const auto end = line.find('=', kPrefix.size());
    names.insert(line.substr(kPrefix.size(), end - kPrefix.size()));
  }
  return names;
}

bool TrackedAgent::group_ends_within(std::chrono::milliseconds limit) const {
  const auto group = pid();
  // Without a recorded pid there is no group to wait for, so the wait succeeds at once.
  if (!group) return true;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!live_group_members(*group).empty()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace tavrel::test
