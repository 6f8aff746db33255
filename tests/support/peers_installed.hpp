// Whether the Node test peers (tests/peers/node_modules) are installed. A missing install fails
// the calling test with the command that fixes it, rather than skipping it quietly.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>

#include "support/paths.hpp"

namespace tavrel::test {

inline bool peers_installed() {
  if (std::filesystem::exists(peers_dir() / "node_modules" / "@agentclientprotocol" / "sdk")) {
    return true;
  }
  ADD_FAILURE() << "tests/peers/node_modules is missing: run `npm ci` in tests/peers "
                   "(scripts/install-deps.sh does it)";
  return false;
}

}  // namespace tavrel::test
