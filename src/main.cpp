// Entry point of tavrel-acp.
#include <cstdio>

#include "base/log.hpp"

int main() {
  tavrel::log::init_from_env();
  std::fputs("Error: the long-running mode is not available in this build yet\n", stderr);
  return 1;
}
