// Runs the built tavrel-acp program as a child process: exit statuses and which stream carries
// help, usage errors and the start-up summary.
#include <gtest/gtest.h>

#include "run_program.hpp"

namespace tavrel::test {
namespace {

constexpr const char* kKey = "0000000000000000000000000000000000000000000000000000000000000001";

TEST(Program, ExitStatusesAndStreams) {
  auto help = run_program({"--help"}, {std::string("TAVREL_PRIVATE_KEY=") + kKey});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("--private-key"), std::string::npos);
  EXPECT_EQ(help.out.find(kKey), std::string::npos);

  auto missing = run_program({}, {});
  EXPECT_EQ(missing.status, 2);
  EXPECT_NE(missing.err.find("error: the following required arguments were not provided"),
            std::string::npos);
  EXPECT_TRUE(missing.out.empty());

  auto flag_env =
      run_program({}, {std::string("TAVREL_PRIVATE_KEY=") + kKey, "TAVREL_ACP_NO_TYPING=1"});
  EXPECT_EQ(flag_env.status, 2);

  auto bad_key = run_program({}, {"TAVREL_PRIVATE_KEY=nope"});
  EXPECT_EQ(bad_key.status, 1);
  EXPECT_EQ(bad_key.err.rfind("Error: configuration error: failed to parse nostr keys: ", 0), 0u)
      << bad_key.err;

  // Legacy name feeds the key; the summary is logged at INFO on standard output, and the
  // eager pool start then fails for want of the agent program, before any relay is contacted.
  auto legacy = run_program({"--agent-command", "/nonexistent/adapter"},
                            {std::string("TAVREL_ACP_PRIVATE_KEY=") + kKey});
  EXPECT_EQ(legacy.status, 1);
  EXPECT_NE(legacy.out.find("tavrel-acp starting: relay=ws://localhost:3000 pubkey="),
            std::string::npos)
      << legacy.out << legacy.err;
  EXPECT_EQ(legacy.err, "Error: all 1 agents failed to start — cannot continue\n");
  EXPECT_EQ(legacy.out.find("connected to relay"), std::string::npos);

  // An endless prompt file is refused after its first 1 MB.
  auto endless =
      run_program({"--base-prompt-file", "/dev/zero"}, {std::string("TAVREL_PRIVATE_KEY=") + kKey});
  EXPECT_EQ(endless.status, 1);
  EXPECT_EQ(endless.err,
            "Error: configuration error: config file error: base prompt file /dev/zero exceeds 1 "
            "MB limit (1048577 bytes)\n");

  auto auth = run_program({"authenticate", "--agent-command", "codex-acp"}, {});
  EXPECT_EQ(auth.status, 2);
  EXPECT_NE(auth.err.find("--method-id"), std::string::npos);

  // "Models" is not a helper word: the harness command line is parsed and refuses it.
  auto capital = run_program({"Models"}, {std::string("TAVREL_PRIVATE_KEY=") + kKey});
  EXPECT_EQ(capital.status, 2);
  EXPECT_NE(capital.err.find("'Models'"), std::string::npos);
}

}  // namespace
}  // namespace tavrel::test
