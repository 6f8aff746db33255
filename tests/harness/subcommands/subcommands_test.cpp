// The subcommands run in the test's own process, where their time limits can be shortened: an
// adapter that never answers, a login that never ends, output that cannot be written. The
// program's own runs (tests/harness/program) cover the rest.
#include "subcommands/subcommands.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <thread>

#include "runtime/runtime.hpp"
#include "subcommands/output.hpp"
#include "subcommands_test_support.hpp"

namespace tavrel {
namespace {

using nlohmann::json;
using namespace test_support;

// limit_text drops the fraction instead of rounding, so 1999 ms reads as 1s.
TEST(Subcommands, LimitsAreShownInWholeSeconds) {
  EXPECT_EQ(limit_text(kAuthInitializeLimit), "10s");
  EXPECT_EQ(limit_text(kModelDiscoveryLimit), "10s");
  EXPECT_EQ(limit_text(kAuthLoginLimit), "600s");
  EXPECT_EQ(limit_text(std::chrono::milliseconds(1999)), "1s");
}

// Each method gives one tab-separated line of id and name. A non-text id reads as unknown, and a
// missing or non-text name falls back to the id text. An entry that is not an object gives unknown
// twice. The JSON form returns the methods unchanged under "methods".
TEST(Subcommands, MethodLines) {
  struct Case {
    json methods;
    std::string text;
  };
  const Case cases[] = {
      {json::array(), "No auth methods advertised.\n"},
      {{{{"id", "a"}, {"name", "Alpha"}}, {{"id", "b"}}}, "a\tAlpha\nb\tb\n"},
      // Only texts count: a numeric id is no id, a name that is not a text is no name.
      {{{{"id", 7}, {"name", "Seven"}}, {{"name", "Nameless"}}, {{"id", "c"}, {"name", 1}}, "x"},
       "unknown\tSeven\nunknown\tNameless\nc\tc\nunknown\tunknown\n"},
  };
  for (const auto& c : cases) {
    const std::vector<json> methods(c.methods.begin(), c.methods.end());
    EXPECT_EQ(auth_methods_text(methods), c.text) << c.methods;
    EXPECT_EQ(auth_methods_json(methods), (json{{"methods", c.methods}}));
  }
}

// A small runtime, and streams that capture what a subcommand writes so the tests can compare it.
class SubcommandsTest : public ::testing::Test {
 protected:
  runtime::Runtime rt{small_runtime()};
  Streams streams;
};

// A handshake that never answers fails both subcommands with status 1 and nothing on out. The
// wording differs: auth methods says the agent timed out, while authenticate names the initialize
// step. In both runs, the adapter's process group must end within the bound.
TEST_F(SubcommandsTest, AnAdapterThatNeverAnswersTheHandshake) {
  ASSERT_TRUE(peers_installed());
  auto agent = test::TrackedAgent::sdk_agent({"--hang", "initialize"});
  auto options = streams.options();
  options.initialize_limit = kShortLimit;

  config::AuthMethodsArgs methods;
  methods.agent.agent_command = agent.command();
  EXPECT_EQ(rt.block_on(run_auth_methods(methods, options)), 1);
  EXPECT_EQ(streams.err(), "error: agent timed out (1s)\n");
  EXPECT_EQ(streams.out(), "");
  EXPECT_TRUE(agent.group_ends_within(kGroupEndBound));

  // Fresh streams, so the second run's output is checked on its own.
  Streams again;
  options = again.options();
  options.initialize_limit = kShortLimit;
  config::AuthenticateArgs login;
  login.agent.agent_command = agent.command();
  login.method_id = "peer-login";
  EXPECT_EQ(rt.block_on(run_authenticate(login, options)), 1);
  EXPECT_EQ(again.err(), "error: agent initialize timed out (1s)\n");
  EXPECT_EQ(again.out(), "");
  EXPECT_TRUE(agent.group_ends_within(kGroupEndBound));
}

TEST_F(SubcommandsTest, ADiscoveryThatNeverEnds) {
  ASSERT_TRUE(peers_installed());
  auto agent = test::TrackedAgent::sdk_agent({"--hang", "session/new"});
  auto options = streams.options();
  options.discovery_limit = kShortLimit;
  config::ModelsArgs models;
  models.agent.agent_command = agent.command();
  EXPECT_EQ(rt.block_on(run_models(models, options)), 1);
  EXPECT_EQ(streams.err(), "error: agent timed out (1s)\n");
  EXPECT_EQ(streams.out(), "");
  EXPECT_TRUE(agent.group_ends_within(kGroupEndBound));
}

// With JSON events on, the progress line is already on out before the login waits. Only the
// time-out error goes to err.
TEST_F(SubcommandsTest, ALoginThatNeverEnds) {
  ASSERT_TRUE(peers_installed());
  auto agent = test::TrackedAgent::sdk_agent({"--hang", "authenticate"});
  auto options = streams.options();
  options.login_limit = kShortLimit;
  config::AuthenticateArgs login;
  login.agent.agent_command = agent.command();
  login.method_id = "peer-login";
  login.json_events = true;
  EXPECT_EQ(rt.block_on(run_authenticate(login, options)), 1);
  EXPECT_EQ(streams.err(), "error: authenticate timed out (1s)\n");
  EXPECT_EQ(streams.out(),
            "{\"type\":\"progress\",\"message\":\"Waiting for authorization\u2026\"}\n");
  EXPECT_TRUE(agent.group_ends_within(kGroupEndBound));
}

// Ctrl-C, a termination request or a hang-up in the middle of a login: the adapter's group
// (which the terminal's signals do not reach) is ended, and the status is 128 + the signal.
TEST_F(SubcommandsTest, ASignalEndsTheAdapterAndTheSubcommand) {
  ASSERT_TRUE(peers_installed());
  struct Case {
    int signal;
    int status;
  };
  // Each status is 128 plus the signal number: 2 gives 130, 15 gives 143 and 1 gives 129.
  for (const Case c : {Case{SIGINT, 130}, Case{SIGTERM, 143}, Case{SIGHUP, 129}}) {
    SCOPED_TRACE(c.signal);
    test::TempDir records("tavrel-records");
    const auto requests = records / "requests";
    auto agent =
        test::TrackedAgent::sdk_agent({"--hang", "authenticate", "--record", requests.string()});
    Streams quiet;
    auto options = quiet.options();
    config::AuthenticateArgs login;
    login.agent.agent_command = agent.command();
    login.method_id = "peer-login";
    // Once the login has reached the adapter, the signal comes to this process.
    std::thread signaller([&] {
      // The thread polls the adapter's request record up to 3000 times, 5 ms apart. It signals
      // this process only once authenticate has been recorded, so the signal is sure to land while
      // the login is waiting.
      for (int i = 0; i < 3000; ++i) {
        std::ifstream in(requests);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (text.find("authenticate") != std::string::npos) {
          ::kill(::getpid(), c.signal);
          return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      ADD_FAILURE() << "the login never reached the adapter";
    });
    const int status = rt.block_on(run_authenticate(login, options));
    // Joined after the run returns, so the thread is finished before it is destroyed.
    signaller.join();
    EXPECT_EQ(status, c.status);
    EXPECT_TRUE(agent.group_ends_within(kGroupEndBound));
  }
}

// error_line returns status 1 and writes the message on one line. Control characters and the
// newline are written as escapes.
TEST(SubcommandOutput, ErrorLinesEscapeControlCharacters) {
  Streams streams;
  EXPECT_EQ(subcommand_output::error_line(streams.options().err,
                                          "authenticate failed: \x1b]0;owned\x07\x1b[2J\nfake"),
            1);
  EXPECT_EQ(streams.err(), "error: authenticate failed: \\u001b]0;owned\\u0007\\u001b[2J\\nfake\n");
}

TEST_F(SubcommandsTest, OutputThatCannotBeWrittenIsAFatalError) {
  ASSERT_TRUE(peers_installed());
  // Every write to /dev/full fails with no space left on the device, which the subcommands must
  // report as a fatal error.
  std::FILE* full = std::fopen("/dev/full", "w");
  ASSERT_NE(full, nullptr);
  const std::string fatal =
      "Error: IO error: No space left on device\n\nCaused by:\n    No space left on device\n";

  test::TempDir records("tavrel-records");
  auto agent = test::TrackedAgent::sdk_agent({"--record", (records / "requests").string()});
  auto options = streams.options();
  options.out = full;
  config::AuthMethodsArgs methods;
  methods.agent.agent_command = agent.command();
  // JSON output, so the method list is written to the full stream and the write fails.
  methods.json = true;
  EXPECT_EQ(rt.block_on(run_auth_methods(methods, options)), 1);
  EXPECT_EQ(streams.err(), fatal);
  EXPECT_TRUE(agent.group_ends_within(kGroupEndBound));

  // The first progress event cannot be written: no login is attempted.
  Streams again;
  options = again.options();
  options.out = full;
  config::AuthenticateArgs login;
  login.agent.agent_command = agent.command();
  login.method_id = "peer-login";
  login.json_events = true;
  EXPECT_EQ(rt.block_on(run_authenticate(login, options)), 1);
  EXPECT_EQ(again.err(), fatal);
  EXPECT_TRUE(agent.group_ends_within(kGroupEndBound));
  // Closed only after both runs, which share the handle.
  std::fclose(full);

  std::ifstream in(records / "requests");
  std::string received((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Each run sent only its handshake. The failed progress write kept the authenticate request from
  // ever reaching the adapter.
  EXPECT_EQ(received, "initialize\ninitialize\n");
}

}  // namespace
}  // namespace tavrel
