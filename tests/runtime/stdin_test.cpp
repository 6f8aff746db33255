#include "runtime/stdin.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "kit_fixture.hpp"
#include "runtime/task.hpp"
#include "runtime/time.hpp"

namespace tavrel::runtime {
namespace {

using namespace std::chrono_literals;
using Lines = StreamReader<LineResult>;

// What a reader saw, one entry per item: the line, or "<too long>", "<not utf-8>", "<error>";
// then "<end>".
awaitable<std::vector<std::string>> read_all(std::shared_ptr<Lines> reader) {
  std::vector<std::string> seen;
  for (;;) {
    auto item = co_await reader->next();
    if (!item) break;
    if (*item) {
      seen.push_back(**item);
    } else if (item->error().kind == LineError::Kind::kTooLong) {
      seen.push_back("<too long>");
    } else if (item->error().kind == LineError::Kind::kNotUtf8) {
      seen.push_back("<not utf-8>");
    } else {
      seen.push_back("<error>");
    }
  }
  seen.push_back("<end>");
  co_return seen;
}

void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const auto n = ::write(fd, bytes.data(), bytes.size());
    ASSERT_GT(n, 0);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

bool non_blocking(int fd) { return (::fcntl(fd, F_GETFL) & O_NONBLOCK) != 0; }

LineReaderOptions limit_of(std::size_t bytes) {
  LineReaderOptions options;
  options.max_line_bytes = bytes;
  return options;
}

class StdinTest : public ::testing::Test {
 protected:
  Runtime rt{test::small_runtime()};
  std::vector<std::string> read_fd(int fd, std::size_t limit) {
    auto reader = read_fd_lines(rt.executor(), fd, limit_of(limit));
    EXPECT_TRUE(reader.has_value());
    if (!reader) return {};
    return rt.block_on(read_all(std::make_shared<Lines>(std::move(*reader))));
  }
};

const std::string kInput = "alpha\n\nbeta gamma\r\ntail";
const std::vector<std::string> kExpected = {"alpha", "", "beta gamma", "tail", "<end>"};

// A pipe written in small pieces, slower than the reader, closed at the end; the shared
// descriptor is never switched to non-blocking mode.
TEST_F(StdinTest, ReadsLinesFromAPipe) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  std::thread writer([w = fds[1]] {
    for (std::size_t at = 0; at < kInput.size(); at += 4) {
      write_all(w, std::string_view(kInput).substr(at, 4));
      std::this_thread::sleep_for(1ms);  // input that trickles in
    }
    ::close(w);
  });
  EXPECT_EQ(read_fd(fds[0], 16), kExpected);
  writer.join();
  EXPECT_FALSE(non_blocking(fds[0]));
  ::close(fds[0]);
}

TEST_F(StdinTest, ReadsLinesFromARegularFileAndFromNothing) {
  char path[] = "/tmp/tavrel-stdin-XXXXXX";
  const int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  ::unlink(path);
  write_all(fd, "skipped\n" + kInput);
  ASSERT_EQ(::lseek(fd, 8, SEEK_SET), 8);  // the process has read its first line already
  EXPECT_EQ(read_fd(fd, 16), kExpected);
  ::close(fd);

  const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(null, 0);
  EXPECT_EQ(read_fd(null, 16), std::vector<std::string>{"<end>"});
  ::close(null);
}

// A terminal in its usual line mode, as when a person types: the end-of-file character sends
// a last line without a line feed, and then ends the input.
TEST_F(StdinTest, ReadsLinesFromATerminal) {
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  const int terminal = ::open(::ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(terminal, 0);
  write_all(master, "alpha\n\nbeta gamma\ntail\x04\x04");
  EXPECT_EQ(read_fd(terminal, 16), kExpected);
  EXPECT_FALSE(non_blocking(terminal));
  ::close(terminal);
  ::close(master);
}

// A line over the limit is reported, not buffered, and ends the input.
TEST_F(StdinTest, ALineOverTheLimitIsReportedAndEndsTheInput) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  write_all(fds[1], "short\n" + std::string(40, 'x') + "\nafter\n");
  ::close(fds[1]);
  EXPECT_EQ(read_fd(fds[0], 16), (std::vector<std::string>{"short", "<too long>", "<end>"}));
  ::close(fds[0]);
}

// A wait for input ends at once when its time limit passes or its task is aborted, and takes
// nothing: the line written afterwards is read by the next call. Dropping the reader stops it.
TEST_F(StdinTest, AWaitForInputEndsAtOnceAndLosesNothing) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  auto opened = read_fd_lines(rt.executor(), fds[0], limit_of(64));
  ASSERT_TRUE(opened.has_value()) << opened.error().message();
  auto reader = std::make_shared<Lines>(std::move(*opened));
  rt.block_on([&]() -> awaitable<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto nothing = co_await with_timeout(10ms, reader->next());
    EXPECT_FALSE(nothing.has_value());
    auto waiting = spawn(ex, [reader]() -> awaitable<void> { (void)co_await reader->next(); });
    waiting.abort();
    auto outcome = co_await waiting.join();
    EXPECT_TRUE(outcome.aborted());
    write_all(fds[1], "hello\n");
    auto line = co_await with_timeout(5s, reader->next());
    CO_ASSERT(line.has_value() && line->has_value() && (*line)->has_value());
    EXPECT_EQ(***line, "hello");
  }());
  reader.reset();
  ::close(fds[0]);
  ::close(fds[1]);
}

// The real descriptor 0, here a pipe put in its place for the length of the test.
TEST_F(StdinTest, ReadsTheProcessStandardInput) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  const int saved = ::dup(STDIN_FILENO);
  ASSERT_EQ(::dup2(fds[0], STDIN_FILENO), STDIN_FILENO);
  ::close(fds[0]);
  write_all(fds[1], "from standard input\n");
  ::close(fds[1]);
  auto reader = read_stdin_lines(rt.executor(), default_stdin_options());
  std::vector<std::string> seen;
  if (reader) seen = rt.block_on(read_all(std::make_shared<Lines>(std::move(*reader))));
  const bool was_non_blocking = non_blocking(STDIN_FILENO);
  ::dup2(saved, STDIN_FILENO);
  ::close(saved);
  ASSERT_TRUE(reader.has_value()) << reader.error().message();
  EXPECT_EQ(seen, (std::vector<std::string>{"from standard input", "<end>"}));
  EXPECT_FALSE(was_non_blocking);
}

}  // namespace
}  // namespace tavrel::runtime
