/*
 * Checks `read_file_bounded` on regular files, sparse files, procfs files, endless devices,
 * missing paths, directories and FIFOs. It covers size refusals, system error texts and timeouts.
 * Each test gets its own temporary directory, made in `SetUp` and removed in `TearDown`. The FIFO
 * tests run a writer thread alongside the read, so the read has a peer to open against.
 */
#include "base/file.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

namespace tavrel::base {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::size_t kLimit = 16;

class BoundedFileRead : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep directories apart between tests and between runs in
    // parallel processes.
    dir_ = fs::path(::testing::TempDir()) /
           ("file_test_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path write(const std::string& name, const std::string& content) {
    const fs::path p = dir_ / name;
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }
  fs::path fifo() {
    const fs::path p = dir_ / "fifo";
    // Mode 0600 gives only the owner access; a failed mkfifo is reported, but the test carries on.
    EXPECT_EQ(::mkfifo(p.c_str(), 0600), 0);
    return p;
  }

  fs::path dir_;
};

TEST_F(BoundedFileRead, RegularFilesUpToTheLimitAndNoFurther) {
  EXPECT_EQ(read_file_bounded(write("empty", ""), kLimit).value(), "");
  EXPECT_EQ(read_file_bounded(write("exact", std::string(kLimit, 'a')), kLimit).value(),
            std::string(kLimit, 'a'));
  auto over = read_file_bounded(write("over", std::string(kLimit + 1, 'a')), kLimit);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind, FileReadError::Kind::kTooLarge);
  // The reported size is the file's actual size, 17 here, not the limit.
  EXPECT_EQ(over.error().size, kLimit + 1);

  // The size the system reports is refused without reading.
  const fs::path sparse = write("sparse", "");
  // A sparse file of 2^40 bytes takes no disk space, so its reported size can be refused without
  // reading a byte.
  fs::resize_file(sparse, 1ull << 40);
  auto huge = read_file_bounded(sparse, kLimit);
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().size, 1ull << 40);
  EXPECT_EQ(huge.error().to_string(), "larger than the limit (1099511627776 bytes)");

  // Files that report no size are read all the same.
  auto status = read_file_bounded("/proc/self/status", 1 << 20);
  ASSERT_TRUE(status);
  EXPECT_NE(status->find("Name:"), std::string::npos);
}

TEST_F(BoundedFileRead, EndlessDeviceStopsOneBytePastTheLimit) {
  auto zero = read_file_bounded("/dev/zero", kLimit);
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().kind, FileReadError::Kind::kTooLarge);
  // The reader stops at the first byte past the limit, so the size it reports is limit + 1, not
  // the device's endless length.
  EXPECT_EQ(zero.error().size, kLimit + 1);
}

TEST_F(BoundedFileRead, SystemRefusalsKeepTheSystemText) {
  // A missing path and a directory both fail as I/O errors, and their text is the system's own
  // error message.
  for (const fs::path& path : {dir_ / "absent", dir_}) {
    auto r = read_file_bounded(path, kLimit);
    ASSERT_FALSE(r) << path;
    EXPECT_EQ(r.error().kind, FileReadError::Kind::kIo);
  }
  EXPECT_EQ(read_file_bounded(dir_ / "absent", kLimit).error().to_string(),
            "No such file or directory");
  EXPECT_EQ(read_file_bounded(dir_, kLimit).error().to_string(), "Is a directory");
}

TEST_F(BoundedFileRead, FifoWithoutWriterTimesOutInsteadOfHanging) {
  const fs::path path = fifo();
  // With no writer, the read gets neither data nor end of file, so only the 50 ms deadline ends
  // it.
  auto r = read_file_bounded(path, kLimit, FileReadOptions{50ms});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, FileReadError::Kind::kTimedOut);
  EXPECT_EQ(r.error().to_string(), "no data and no end of file within 50ms");
}

TEST_F(BoundedFileRead, FifoIsReadUntilItsWriterCloses) {
  const fs::path path = fifo();
  // The writer's open waits for the reader, whichever comes first.
  std::thread writer([&path] {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    // A failed ASSERT inside the lambda returns only from the writer thread; the main thread still
    // joins it.
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "hello", 5), 5);
    ::close(fd);
  });
  auto r = read_file_bounded(path, kLimit);
  writer.join();
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(*r, "hello");
}

TEST_F(BoundedFileRead, FifoPastTheLimitIsRefusedWithoutWaitingForItsEnd) {
  const fs::path path = fifo();
  std::promise<void> read_done;
  std::thread writer([&path, done = read_done.get_future()] {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const std::string bytes(kLimit + 1, 'x');
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    // Keeping the write end open means no end of file ever arrives, so the read has to give up on
    // size alone; `set_value` releases the writer after that.
    done.wait();  // the write end stays open until the reader has given up
    ::close(fd);
  });
  auto r = read_file_bounded(path, kLimit);
  read_done.set_value();
  writer.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, FileReadError::Kind::kTooLarge);
  EXPECT_EQ(r.error().size, kLimit + 1);
}

}  // namespace
}  // namespace tavrel::base
