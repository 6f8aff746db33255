// An agent adapter started through a small shell script that writes its process id and the names
// of its environment variables to files and then becomes the adapter (exec), so a test that hands
// the script to the program as its agent command learns the adapter's process id, which is also its
// process group when the program gives it a group of its own. The script is named as the test asks
// (the program chooses default arguments by the command's name), and it lives in a temporary
// directory removed with this object.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace tavrel::test {

class TrackedAgent {
 public:
  // `argv`: the adapter's command line; argv[0] is looked up in PATH when it has no slash. The
  // arguments the program passes come after these.
  explicit TrackedAgent(std::vector<std::string> argv, std::string name = "acp-agent");

  // The SDK test agent of tests/peers (acp_agent.mjs) under node, with `args`.
  static TrackedAgent sdk_agent(std::vector<std::string> args = {});

  // The script, to pass as the agent command.
  std::string command() const { return (dir_ / name_).string(); }
  // A file in the agent's directory, for the agent's own records.
  std::filesystem::path file(std::string_view name) const { return dir_ / name; }

  // The process id the last start wrote, if it started.
  std::optional<pid_t> pid() const;
  // The names of the environment variables the last start received.
  std::set<std::string> environment_names() const;
  // Waits up to `limit` for every process of the agent's group to end; true when none is left.
  bool group_ends_within(std::chrono::milliseconds limit) const;

 private:
  TempDir dir_{"tavrel-agent"};
  std::string name_;
};

}  // namespace tavrel::test
