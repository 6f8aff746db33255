#include "runtime/process.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "kit_fixture.hpp"
#include "runtime/lines.hpp"
#include "runtime/select.hpp"
#include "runtime/task.hpp"
#include "runtime/time.hpp"
#include "support/processes.hpp"

namespace tavrel::runtime {
namespace {

using namespace std::chrono_literals;

class ProcessTest : public ::testing::Test {
 protected:
  Runtime rt{test::small_runtime()};
};

Command shell(std::string script) {
  Command command("/bin/sh");
  command.arg("-c").arg(std::move(script));
  return command;
}

awaitable<std::vector<LineResult>> all_lines(StreamReader<LineResult>& reader) {
  std::vector<LineResult> lines;
  for (;;) {
    auto line = co_await reader.next();
    if (!line) co_return lines;
    lines.push_back(std::move(*line));
  }
}

TEST_F(ProcessTest, OutputLinesAndTheExitStatus) {
  rt.block_on([&]() -> awaitable<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto child = spawn(ex, shell("printf 'one\\r\\ntwo\\n\\nlast'; exit 3"));
    CO_ASSERT(child.has_value());
    auto reader = spawn_line_reader(ex, *child->take_stdout(), {.max_line_bytes = 100});
    auto lines = co_await all_lines(reader);
    CO_ASSERT(lines.size() == 4u);
    EXPECT_EQ(lines[0].value(), "one");
    EXPECT_EQ(lines[1].value(), "two");
    EXPECT_EQ(lines[2].value(), "");
    EXPECT_EQ(lines[3].value(), "last");
    auto status = co_await child->wait();
    CO_ASSERT(status.has_value());
    EXPECT_EQ(status->code(), 3);
    EXPECT_EQ(status->to_string(), "exit status: 3");
    EXPECT_FALSE(child->id().has_value());
  }());
}

TEST_F(ProcessTest, TheExitIsASourceForSelect) {
  rt.block_on([&]() -> awaitable<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto child = spawn(ex, shell("exec sleep 0.05"));
    CO_ASSERT(child.has_value());
    auto never = unbounded_channel<int>();
    Select select;
    auto other = select.add(never.second);
    auto exited = select.add(*child);
    auto fired = co_await select.wait();
    EXPECT_NE(fired, other.index());
    CO_ASSERT(fired == exited);
    EXPECT_TRUE(select.take(exited)->success());
  }());
}

TEST_F(ProcessTest, MissingProgramIsAnError) {
  rt.block_on([&]() -> awaitable<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto child = spawn(ex, Command("/nonexistent/program-that-is-not-there"));
    CO_ASSERT(!child.has_value());
    EXPECT_TRUE(child.error() == std::errc::no_such_file_or_directory);
    auto unknown = spawn(ex, Command("no-such-program-on-path-xyz"));
    EXPECT_FALSE(unknown.has_value());
  }());
}

TEST_F(ProcessTest, EnvironmentChangesApplyInOrder) {
  ::setenv("TAVREL_PROCESS_TEST_KEEP", "kept", 1);
  ::setenv("TAVREL_PROCESS_TEST_DROP", "dropped", 1);
  rt.block_on([&]() -> awaitable<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    Command inherit("/usr/bin/env");
    inherit.env_remove("TAVREL_PROCESS_TEST_DROP")
        .env("TAVREL_PROCESS_TEST_NEW", base::SecretString("a"))
        .env("TAVREL_PROCESS_TEST_NEW", base::SecretString("b"))
        .env("TAVREL_PROCESS_TEST_KEEP", base::SecretString("replaced"));
    auto child = spawn(ex, std::move(inherit));
    CO_ASSERT(child.has_value());
    auto reader = spawn_line_reader(ex, *child->take_stdout(), {.max_line_bytes = 100000});
    std::vector<std::string> ours;
    for (auto& line : co_await all_lines(reader)) {
      if (line->starts_with("TAVREL_PROCESS_TEST_")) ours.push_back(*line);
    }
    std::sort(ours.begin(), ours.end());
    EXPECT_EQ(ours, (std::vector<std::string>{"TAVREL_PROCESS_TEST_KEEP=replaced",
                                              "TAVREL_PROCESS_TEST_NEW=b"}));

    Command clean("/usr/bin/env");
    clean.env_clear().env("ONLY", base::SecretString("1"));
    auto bare = spawn(ex, std::move(clean));
    CO_ASSERT(bare.has_value());
    auto bare_reader = spawn_line_reader(ex, *bare->take_stdout(), {.max_line_bytes = 1000});
    auto bare_lines = co_await all_lines(bare_reader);
    CO_ASSERT(bare_lines.size() == 1u);
    EXPECT_EQ(bare_lines[0].value(), "ONLY=1");
  }());
  ::unsetenv("TAVREL_PROCESS_TEST_KEEP");
  ::unsetenv("TAVREL_PROCESS_TEST_DROP");
}

// The agent adapters start helpers of their own; killing the group must end them all, even one
// that ignores the polite signal.
TEST_F(ProcessTest, GroupKillEndsAGrandchildThatIgnoresTerm) {
  rt.block_on([&]() -> awaitable<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto command = shell("trap '' TERM; sleep 1000 & echo $!; wait");
    command.own_process_group(true);
    auto child = spawn(ex, std::move(command));
    CO_ASSERT(child.has_value());
    const pid_t leader = *child->id();
    auto reader = spawn_line_reader(ex, *child->take_stdout(), {.max_line_bytes = 100});
    auto first = co_await reader.next();
    CO_ASSERT(first && first->has_value());
    const pid_t grandchild = std::stoi(**first);

    EXPECT_FALSE(child->signal_group(SIGTERM));
    auto still = co_await with_timeout(50ms, child->wait());
    EXPECT_FALSE(still.has_value());  // TERM is ignored by both
    EXPECT_EQ(tavrel::test::live_group_members(leader).size(), 2u);

    auto status = co_await child->kill_and_wait(5s);
    CO_ASSERT(status.has_value());
    EXPECT_EQ(status->signal(), SIGKILL);
    // The grandchild died with its group: at most a zombie waits for its new parent to reap it.
    for (int i = 0; i < 500 && !tavrel::test::live_group_members(leader).empty(); ++i) co_await sleep(2ms);
    EXPECT_TRUE(tavrel::test::live_group_members(leader).empty());
    auto state = tavrel::test::process_state(grandchild);
    EXPECT_TRUE(!state || *state == 'Z');
  }());
}

// A child that exits on its own may leave helpers behind in its group, holding its pipes. The
// group is ended after the leader's exit too: by `kill` and by dropping the child.
TEST_F(ProcessTest, TheGroupOutlivesItsLeaderAndIsKilledAfterItsExit) {
  rt.block_on([&]() -> awaitable<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    for (bool drop : {false, true}) {
      pid_t leader = 0;
      {
        auto command = shell("sleep 1000 & echo $!; exit 0");
        command.own_process_group(true).kill_on_drop(true);
        auto child = spawn(ex, std::move(command));
        CO_ASSERT(child.has_value());
        leader = *child->id();
        auto status = co_await with_timeout(5s, child->wait());
        CO_ASSERT(status && status->has_value());
        EXPECT_FALSE(child->id().has_value());  // reaped
        EXPECT_EQ(tavrel::test::live_group_members(leader).size(), 1u);  // the helper lives on
        if (!drop) child->kill();
      }
      for (int i = 0; i < 500 && !tavrel::test::live_group_members(leader).empty(); ++i) {
        co_await sleep(2ms);
      }
      EXPECT_TRUE(tavrel::test::live_group_members(leader).empty()) << "drop=" << drop;
    }
  }());
}

// A child that stops reading its input must not hold a thread: with one worker thread, another
// task keeps running while the write waits, and the time limit ends the write.
TEST_F(ProcessTest, TimedWriteToAChildThatStopsReadingFailsWithoutBlockingTheRuntime) {
  Runtime::Options one_worker = test::small_runtime();
  one_worker.worker_threads = 1;
  Runtime single(one_worker);
  single.block_on([&]() -> awaitable<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto command = shell("exec sleep 1000");
    command.kill_on_drop(true).own_process_group(true);
    auto child = spawn(ex, std::move(command));
    CO_ASSERT(child.has_value());
    auto input = *child->take_stdin();

    auto ticks = std::make_shared<std::atomic<int>>(0);
    auto ticker = spawn(ex, [](std::shared_ptr<std::atomic<int>> count) -> awaitable<void> {
      for (;;) {
        co_await sleep(1ms);
        ++*count;
      }
    }(ticks));

    const std::vector<char> big(4 * 1024 * 1024, 'x');  // far more than a pipe holds
    auto written = co_await with_timeout(100ms, input.write_all(big));
    EXPECT_FALSE(written.has_value());
    EXPECT_GT(ticks->load(), 10);
    ticker.abort();

    auto status = co_await child->kill_and_wait(5s);
    EXPECT_TRUE(status.has_value());
    // The reader is gone now: writing fails at once with a broken pipe.
    const char byte = 'x';
    auto broken = co_await input.write_all(std::span<const char>(&byte, 1));
    CO_ASSERT(!broken.has_value());
    EXPECT_TRUE(broken.error() == std::errc::broken_pipe) << broken.error().message();
  }());
}

TEST_F(ProcessTest, ALineOverTheLimitIsReportedNotBufferedAndItsRestIsReadAway) {
  rt.block_on([&]() -> awaitable<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    // The writer of an over-long line is not cut off: the rest of its line is read and dropped
    // up to the line feed, so it finishes its write (no SIGPIPE), and the next item is the end.
    // Nothing is written after that line feed: the reader lets go of the pipe once it has it.
    auto command = shell("echo first; head -c 3000000 /dev/zero; s=$?; echo; exit $s");
    command.kill_on_drop(true).own_process_group(true);
    auto child = spawn(ex, std::move(command));
    CO_ASSERT(child.has_value());
    auto reader = spawn_line_reader(ex, *child->take_stdout(), {.max_line_bytes = 100000});
    auto lines = co_await with_timeout(10s, all_lines(reader));
    CO_ASSERT(lines.has_value());
    CO_ASSERT(lines->size() == 2u);
    EXPECT_EQ((*lines)[0].value(), "first");
    CO_ASSERT(!(*lines)[1].has_value());
    EXPECT_EQ((*lines)[1].error().kind, LineError::Kind::kTooLong);
    EXPECT_EQ((*lines)[1].error().message(100000), "line longer than 100000 bytes");
    auto status = co_await with_timeout(10s, child->wait());
    CO_ASSERT(status && status->has_value());
    EXPECT_EQ((*status)->code(), 0) << (*status)->to_string();

    // A line that never ends is discarded for as long as it lasts, without an end.
    auto endless = shell("echo first; exec cat /dev/zero");
    endless.kill_on_drop(true).own_process_group(true);
    auto writer = spawn(ex, std::move(endless));
    CO_ASSERT(writer.has_value());
    auto endless_lines = spawn_line_reader(ex, *writer->take_stdout(), {.max_line_bytes = 1000});
    EXPECT_EQ((co_await endless_lines.next())->value(), "first");
    auto too_long = co_await endless_lines.next();
    CO_ASSERT(too_long && !too_long->has_value());
    EXPECT_FALSE(co_await with_timeout(50ms, endless_lines.next()));
    EXPECT_FALSE(writer->try_wait().value().has_value());  // still writing
  }());
}

TEST_F(ProcessTest, DroppedChildIsKilledAndReaped) {
  pid_t pid = 0;
  rt.block_on([&]() -> awaitable<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto command = shell("exec sleep 1000");
    command.kill_on_drop(true);
    {
      auto child = spawn(ex, std::move(command));
      CO_ASSERT(child.has_value());
      pid = *child->id();
    }
    // Neither running nor left as a zombie: the background reaper collects it.
    for (int i = 0; i < 1000 && tavrel::test::process_state(pid); ++i) co_await sleep(2ms);
    EXPECT_FALSE(tavrel::test::process_state(pid).has_value());
  }());
}

TEST(LineSplitterTest, LimitsEndingsAndEncoding) {
  LineSplitter splitter(5);
  splitter.feed(std::string_view("12345\nab\r\n\xff\n"));
  EXPECT_EQ(splitter.next_line()->value(), "12345");  // exactly the limit
  EXPECT_EQ(splitter.next_line()->value(), "ab");
  auto bad = splitter.next_line();
  CO_ASSERT(bad && !bad->has_value());
  EXPECT_EQ(bad->error().kind, LineError::Kind::kNotUtf8);
  EXPECT_FALSE(splitter.next_line().has_value());

  LineSplitter long_line(5);
  long_line.feed(std::string_view("12345"));
  EXPECT_FALSE(long_line.next_line().has_value());
  long_line.feed(std::string_view("6"));
  auto too_long = long_line.next_line();
  CO_ASSERT(too_long && !too_long->has_value());
  EXPECT_EQ(too_long->error().kind, LineError::Kind::kTooLong);
  EXPECT_EQ(long_line.buffered(), 0u);

  LineSplitter cr_counts(5);
  cr_counts.feed(std::string_view("12345\r\n"));  // the carriage return counts toward the limit
  EXPECT_FALSE(cr_counts.next_line()->has_value());

  LineSplitter tail(10);
  tail.feed(std::string_view("a\nb\r"));
  EXPECT_EQ(tail.next_line()->value(), "a");
  EXPECT_EQ(tail.finish()->value(), "b");
  LineSplitter lone_cr(10);
  lone_cr.feed(std::string_view("\r"));
  EXPECT_FALSE(lone_cr.finish().has_value());
}

// The rest of an over-long line is dropped up to its line feed, however it arrives, and never
// held; the lines after it are whole.
TEST(LineSplitterTest, TheRestOfAnOverLongLineIsDiscarded) {
  struct Case {
    const char* name;
    std::vector<std::string> feeds;
  };
  const Case cases[] = {
      {"rest in the same read", {"a\n1234567890\nb\n"}},
      {"rest in later reads", {"a\n123456", "7890", "12\nb", "\n"}},
      {"feed at the end of a read", {"a\n123456789", "0\n", "b\n"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LineSplitter splitter(5);
    std::vector<std::string> seen;
    for (const auto& bytes : c.feeds) {
      splitter.feed(bytes);
      while (auto line = splitter.next_line()) {
        seen.push_back(line->has_value() ? **line : "<too long>");
        EXPECT_LE(splitter.buffered(), 5u + bytes.size());
      }
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"a", "<too long>", "b"}));
    EXPECT_FALSE(splitter.discarding());
    EXPECT_FALSE(splitter.finish().has_value());
  }

  LineSplitter endless(5);
  endless.feed(std::string_view("1234567"));
  EXPECT_FALSE(endless.next_line()->has_value());
  for (int i = 0; i < 100; ++i) endless.feed(std::string(1000, 'x'));
  EXPECT_EQ(endless.buffered(), 0u);
  EXPECT_TRUE(endless.discarding());
  EXPECT_FALSE(endless.finish().has_value());  // the end comes in the middle of the line
}

// Many lines from one large read are taken one after another from the same buffer.
TEST(LineSplitterTest, ManyLinesFromOneRead) {
  std::string bytes;
  for (int i = 0; i < 10000; ++i) bytes += std::to_string(i) + "\n";
  bytes += "tail";
  LineSplitter splitter(100);
  splitter.feed(bytes);
  for (int i = 0; i < 10000; ++i) ASSERT_EQ(splitter.next_line()->value(), std::to_string(i));
  EXPECT_FALSE(splitter.next_line().has_value());
  EXPECT_EQ(splitter.buffered(), 4u);
  splitter.feed(std::string_view("!\n"));
  EXPECT_EQ(splitter.next_line()->value(), "tail!");
  EXPECT_EQ(splitter.buffered(), 0u);
}

}  // namespace
}  // namespace tavrel::runtime
