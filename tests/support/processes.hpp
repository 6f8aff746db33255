// What the process table says about processes the tests started (read from /proc).
#pragma once

#include <sys/types.h>

#include <optional>
#include <vector>

namespace tavrel::test {

// The state letter of a process ('S', 'R', 'Z' for a zombie ...), or nothing once it is gone.
std::optional<char> process_state(pid_t pid);

// The processes of a process group that are still alive (zombies only wait to be reaped).
std::vector<pid_t> live_group_members(pid_t group);

}  // namespace tavrel::test
