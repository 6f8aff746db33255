// The exchange against socat as the broker: a program we did not write checks our framing (it
// hands the request line to a shell that stores it, and serves a canned answer line).
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <sstream>

#include "keelbrook_protocol/broker.hpp"
#include "keelbrook_protocol/fake_broker.hpp"

// Passed to posix_spawnp so socat runs with the test's own environment.
extern char** environ;

namespace tavrel::keelbrook {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

// The longest wait for each chunk of socat's stderr before giving up on it listening.
constexpr int kListenWaitMs = 10'000;

// Reads the whole file as bytes.
std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

// Owns the socat child and the read end of its stderr pipe; the destructor kills and reaps a child
// that is still known.
struct Socat {
  pid_t pid = -1;
  int stderr_fd = -1;  // kept open until socat ends, so its diagnostics never meet a closed pipe

  // Reaps the child, closes the pipe and resets both fields, so a second call does nothing.
  void wait() {
    if (pid > 0) waitpid(pid, nullptr, 0);
    if (stderr_fd >= 0) close(stderr_fd);
    pid = -1;
    stderr_fd = -1;
  }
  ~Socat() {
    if (pid > 0) kill(pid, SIGKILL);
    wait();
  }
};

// Starts socat and returns once it reports that it listens (read from its stderr).
void start_socat(Socat& socat, const std::vector<std::string>& args) {
  // Every failure leaves socat.pid at -1, and the test checks for that.
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) return;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDERR_FILENO);
  posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, "socat", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // Closing the parent's write end lets read return 0 once socat exits, rather than blocking.
  close(pipe_fds[1]);
  if (rc != 0) {
    close(pipe_fds[0]);
    return;
  }
  socat.pid = pid;
  socat.stderr_fd = pipe_fds[0];
  std::string seen;
  pollfd pfd{.fd = pipe_fds[0], .events = POLLIN, .revents = 0};
  // The "-d -d" options make socat log "listening on"; reading stops when that appears, when poll
  // times out or errs, or at end of stream.
  while (seen.find("listening on") == std::string::npos) {
    if (poll(&pfd, 1, kListenWaitMs) <= 0) break;
    char buf[512];
    ssize_t n = read(pipe_fds[0], buf, sizeof buf);
    if (n <= 0) break;
    seen.append(buf, static_cast<std::size_t>(n));
  }
  // A socat that never reported listening is killed and reaped, so pid goes back to -1.
  if (seen.find("listening on") == std::string::npos) {
    kill(pid, SIGKILL);
    socat.wait();
  }
}

TEST(BrokerExchangeWithSocat, RequestLineAndCannedAnswer) {
  test::BrokerDir dir;
  BrokerRequest request = BrokerRequest::make(
      BrokerAction::OwnerDevice,
      ScopedGrantAuth{.grant_id = *base::Uuid::parse("0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0"),
                      .token = base::SecretString(std::string(64, 'c'))},
      {{"owner", std::string(64, '1')}, {"pubkey", std::string(64, '2')}});
  const std::string id = request.request_id.to_string();
  // The framing under test: one encoded record followed by a newline.
  const std::string expected_line = std::string(encode_broker_request(request)->expose()) + "\n";
  {
    std::ofstream answer(dir.path() / "answer.txt", std::ios::binary);
    // The canned answer lists its keys in a different order from the request and echoes its
    // request id.
    answer << R"({"message":"yes","code":"owner_device","ok":true,"data":{"device":true},)"
           << R"("request_id":")" << id << R"(","version":1})"
           << "\n";
  }
  // head stores exactly the first line the client sends, then cat sends the answer back.
  const std::string shell = "head -n 1 > '" + (dir.path() / "request.txt").string() + "'; cat '" +
                            (dir.path() / "answer.txt").string() + "'";
  Socat socat;
  start_socat(socat, {"socat", "-d", "-d", "UNIX-LISTEN:" + dir.socket(), "SYSTEM:" + shell});
  ASSERT_GT(socat.pid, 0) << "socat did not start listening";

  asio::io_context ctx;
  auto result = test::run(ctx, exchange_broker_request(dir.socket(), std::move(request), 5s));
  // socat has no fork option, so it exits after this one connection, and waiting here reaps it.
  socat.wait();

  ASSERT_TRUE(result) << result.error();
  EXPECT_TRUE(result->ok);
  EXPECT_EQ(result->code, "owner_device");
  EXPECT_EQ(result->data, nlohmann::json::parse(R"({"device":true})"));
  EXPECT_EQ(slurp(dir.path() / "request.txt"), expected_line);
}

}  // namespace
}  // namespace tavrel::keelbrook
