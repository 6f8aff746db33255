#include "runtime/stdin.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "kit_fixture.hpp"
#include "runtime/line_splitter.hpp"
#include "runtime/task.hpp"
#include "runtime/time.hpp"

namespace tavrel::runtime {
namespace {

using namespace std::chrono_literals;

// What a reader saw, one entry per line: the line, "<too long>", "<error: ...>", then "<end>".
awaitable<std::vector<std::string>> read_all(StdinReader reader) {
  std::vector<std::string> seen;
  for (;;) {
    auto line = co_await reader.next_line();
    if (!line) {
      seen.push_back(line.error().line_too_long() ? "<too long>" : "<error>");
      if (!line.error().line_too_long()) co_return seen;
      continue;
    }
    if (!*line) break;
    seen.push_back(**line);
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

class StdinTest : public ::testing::Test {
 protected:
  Runtime rt{test::small_runtime()};
  StdinReader::Options limit_of(std::size_t bytes) {
    StdinReader::Options options;
    options.max_line_bytes = bytes;
    return options;
  }
};

const std::string kInput = "alpha\n\nbeta gamma\n" + std::string(40, 'x') + "\nafter\ntail";
const std::vector<std::string> kExpected = {"alpha", "",     "beta gamma", "<too long>",
                                            "after", "tail", "<end>"};

TEST(LineSplitterTest, SplitsAcrossFeedsAndSkipsALineOverTheLimit) {
  LineSplitter splitter(8);
  for (std::string_view piece : {"on", "e\ntw", "o\n0123456", "789abc", "def\nlast"}) {
    splitter.feed(piece);
  }
  EXPECT_LE(splitter.pending_bytes(), 8u);
  splitter.finish();
  std::vector<std::string> seen;
  while (auto item = splitter.next()) seen.push_back(*item ? **item : "<too long>");
  EXPECT_EQ(seen, (std::vector<std::string>{"one", "two", "<too long>", "last"}));
}

// A pipe written in small pieces, slower than the reader, closed at the end: the shared
// descriptor is never switched to non-blocking mode.
TEST_F(StdinTest, ReadsLinesFromAPipe) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  std::thread writer([w = fds[1]] {
    for (std::size_t at = 0; at < kInput.size(); at += 7) {
      write_all(w, std::string_view(kInput).substr(at, 7));
      std::this_thread::sleep_for(1ms);  // the reader has to wait for each piece
    }
    ::close(w);
  });
  auto reader = StdinReader::open_fd(rt.executor(), fds[0], limit_of(16));
  ASSERT_TRUE(reader.has_value()) << reader.error();
  auto seen = rt.block_on(read_all(std::move(*reader)));
  writer.join();
  EXPECT_EQ(seen, kExpected);
  EXPECT_FALSE(non_blocking(fds[0]));
  ::close(fds[0]);
}

TEST_F(StdinTest, ReadsLinesFromARegularFileAndFromNothing) {
  char path[] = "/tmp/tavrel-stdin-XXXXXX";
  const int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  ::unlink(path);
  write_all(fd, kInput);
  ASSERT_EQ(::lseek(fd, 0, SEEK_SET), 0);
  auto reader = StdinReader::open_fd(rt.executor(), fd, limit_of(16));
  ASSERT_TRUE(reader.has_value()) << reader.error();
  EXPECT_EQ(rt.block_on(read_all(std::move(*reader))), kExpected);
  ::close(fd);

  const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(null, 0);
  auto empty = StdinReader::open_fd(rt.executor(), null, limit_of(16));
  ASSERT_TRUE(empty.has_value()) << empty.error();
  EXPECT_EQ(rt.block_on(read_all(std::move(*empty))), std::vector<std::string>{"<end>"});
  ::close(null);
}

// A terminal in its usual line mode, as when a person types: end of input is the end-of-file
// character, and a last line without a line feed is sent by it too.
TEST_F(StdinTest, ReadsLinesFromATerminal) {
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  const int terminal = ::open(::ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(terminal, 0);
  auto reader = StdinReader::open_fd(rt.executor(), terminal, limit_of(16));
  ASSERT_TRUE(reader.has_value()) << reader.error();
  std::string typed = kInput + "\x04";  // the end-of-file character ends "tail", then the input
  typed += "\x04";
  write_all(master, typed);
  EXPECT_EQ(rt.block_on(read_all(std::move(*reader))), kExpected);
  EXPECT_FALSE(non_blocking(terminal));
  ::close(terminal);
  ::close(master);
}

// A read waiting for input ends at once when its time limit passes or its task is aborted, and
// takes nothing: the line written afterwards is read by the next call.
TEST_F(StdinTest, AWaitingReadEndsAtOnceAndLosesNothing) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  auto opened = StdinReader::open_fd(rt.executor(), fds[0], limit_of(64));
  ASSERT_TRUE(opened.has_value()) << opened.error();
  auto reader = std::make_shared<StdinReader>(std::move(*opened));
  rt.block_on([&]() -> awaitable<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto nothing = co_await with_timeout(10ms, reader->next_line());
    EXPECT_FALSE(nothing.has_value());
    auto waiting = spawn(ex, [reader]() -> awaitable<void> { (void)co_await reader->next_line(); });
    waiting.abort();
    auto outcome = co_await waiting.join();
    EXPECT_TRUE(outcome.aborted());
    write_all(fds[1], "hello\n");
    auto line = co_await with_timeout(5s, reader->next_line());
    CO_ASSERT(line.has_value() && line->has_value() && line->value().has_value());
    EXPECT_EQ(*line->value(), "hello");
  }());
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
  auto reader = StdinReader::open(rt.executor());
  std::vector<std::string> seen;
  if (reader) seen = rt.block_on(read_all(std::move(*reader)));
  const bool was_non_blocking = non_blocking(STDIN_FILENO);
  ::dup2(saved, STDIN_FILENO);
  ::close(saved);
  ASSERT_TRUE(reader.has_value()) << reader.error();
  EXPECT_EQ(seen, (std::vector<std::string>{"from standard input", "<end>"}));
  EXPECT_FALSE(was_non_blocking);
}

}  // namespace
}  // namespace tavrel::runtime
