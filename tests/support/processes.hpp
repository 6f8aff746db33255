// What the process table says about processes the tests started (read from /proc).
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <vector>

namespace tavrel::test {

// The state letter of a process ('S', 'R', 'Z' for a zombie ...), or nothing once it is gone.
std::optional<char> process_state(pid_t pid);

// The processes of a process group that are still alive (zombies only wait to be reaped).
std::vector<pid_t> live_group_members(pid_t group);

// The process ids in a file of one id per line, in order (as the tests' agent start scripts
// append `$$`); empty when the file does not exist yet.
std::vector<pid_t> read_pids(const std::filesystem::path& file);

}  // namespace tavrel::test
