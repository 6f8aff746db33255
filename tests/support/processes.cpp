/*
 * Reads Linux /proc stat lines to report a process's state and find the live members of a process
 * group, and parses the pid lists that test scripts write. read_stat searches from the last ')' so
 * that a command name with blanks or parentheses cannot shift the fields.
 */
#include "support/processes.hpp"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

namespace tavrel::test {

namespace {

// The fields after the command name of /proc/<pid>/stat: state, parent, group.
struct Stat {
  char state = 0;
  long parent = 0;
  long group = 0;
};

std::optional<Stat> read_stat(const std::filesystem::path& dir) {
  std::ifstream file(dir / "stat");
  std::string text;
  if (!std::getline(file, text)) return std::nullopt;
  const auto close = text.rfind(')');  // the command name may hold blanks and parentheses
  // The stat line has ") " and then the state letter, so close + 2 must fall inside the text; a
  // line that ends at the ')' is rejected.
  if (close == std::string::npos || close + 2 >= text.size()) return std::nullopt;
  Stat stat;
  // Fewer than three parsed fields (state letter, parent, group) give nothing.
  if (std::sscanf(text.c_str() + close + 2, "%c %ld %ld", &stat.state, &stat.parent,
                  &stat.group) != 3) {
    return std::nullopt;
  }
  return stat;
}

}  // namespace

std::optional<char> process_state(pid_t pid) {
  auto stat = read_stat(std::filesystem::path("/proc") / std::to_string(pid));
  if (!stat) return std::nullopt;
  return stat->state;
}

std::vector<pid_t> live_group_members(pid_t group) {
  std::vector<pid_t> live;
  std::error_code ec;
  // With ec, a /proc that cannot be opened yields an empty list instead of throwing; a process
  // that exits mid-scan just fails read_stat and is skipped.
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const auto name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    auto stat = read_stat(entry.path());
    // 'Z' (zombie) and 'X' (dead) count as gone.
    if (stat && stat->group == group && stat->state != 'Z' && stat->state != 'X') {
      live.push_back(static_cast<pid_t>(std::stol(name)));
    }
  }
  return live;
}

std::vector<pid_t> read_pids(const std::filesystem::path& file) {
  std::vector<pid_t> out;
  std::ifstream in(file);
  // Stops at end of file or at the first token that is not a number; a missing file reads as
  // empty.
  for (long pid = 0; in >> pid;) out.push_back(static_cast<pid_t>(pid));
  return out;
}

}  // namespace tavrel::test
