// Shared pieces of the agent-pool tests: a runtime and agent records over real processes (a
// sleeping child leading a process group of its own).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "acp/client.hpp"
#include "base/uuid.hpp"
#include "pool/agents/records.hpp"
#include "runtime/kit_fixture.hpp"
#include "runtime/runtime.hpp"
#include "support/processes.hpp"

namespace tavrel::pool::test {

using namespace std::chrono_literals;

inline base::Uuid channel_n(int n) {
  return *base::Uuid::parse("00000000-0000-4000-8000-00000000000" + std::to_string(n));
}

class AgentsFixture : public ::testing::Test {
 protected:
  // An idle agent of `slot`; its process sleeps until it is killed.
  OwnedAgent agent(std::size_t slot, std::string name = "tavrel-agent",
                   std::uint32_t protocol_version = 1) {
    std::optional<acp::AcpClient> client;
    rt.block_on([&]() -> runtime::awaitable<void> {
      std::vector<std::string> args{"600"};
      auto started = co_await acp::AcpClient::spawn_with_process_group(
          "sleep", std::move(args), std::vector<config::EnvEntry>{}, false, true, false);
      if (started) client.emplace(std::move(*started));
    }());
    if (!client) throw std::runtime_error("cannot start the test agent");
    return OwnedAgent(std::move(*client), slot, std::move(name), protocol_version, std::nullopt);
  }
  // Whether every process of the group has ended within `limit`.
  static bool group_gone_within(pid_t group, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!tavrel::test::live_group_members(group).empty()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(2ms);
    }
    return true;
  }

  runtime::Runtime rt{runtime::test::small_runtime()};
};

}  // namespace tavrel::pool::test
