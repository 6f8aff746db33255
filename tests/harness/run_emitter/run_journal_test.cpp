// The journal thread's files: modes, collapsed snapshots, a snapshot that survives a failed
// replacement, and a directory that cannot be made until its obstacle goes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "harness/run_emitter/run_emitter_fixture.hpp"
#include "support/temp_dir.hpp"

namespace tavrel::run_emitter::test {
namespace {

namespace fs = std::filesystem;

std::string read_text(const fs::path& path) {
  // A missing file leaves the stream empty, so the text read is "".
  std::ifstream in(path);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

unsigned mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  // Only the permission bits are compared.
  return st.st_mode & 0777;
}

class Journal : public ::testing::Test {
 protected:
  // Sends the operations, closes the channel and runs the thread's body to its end.
  void run_ops(std::vector<DiskOp> ops, JournalFs fs = {}) {
    // Unbounded, so each send succeeds at once and every op is queued before the disk body runs.
    auto [tx, rx] = runtime::unbounded_channel<DiskOp>();
    for (auto& op : ops) ASSERT_TRUE(tx.send(std::move(op)));
    { auto gone = std::move(tx); }
    // The disk body runs here on the test thread, so its files are complete on return.
    run_disk(dir, "run-1", std::move(rx), std::move(fs));
  }
  static DiskOp snapshot(std::string text) { return {DiskOp::Kind::WriteSnapshot, std::move(text)}; }
  static DiskOp line(std::string text) { return {DiskOp::Kind::AppendEvent, std::move(text)}; }

  tavrel::test::TempDir home;
  fs::path dir = home.path() / ".tavrel" / "runs";
  log::CaptureSink logs{"trace"};
};

TEST_F(Journal, WaitingSnapshotsCollapseToTheNewestAndFilesAreOwnerOnly) {
  int renames = 0;
  JournalFs counting{[&](const fs::path& from, const fs::path& to) {
    ++renames;
    // The hook returns 0 on success or the errno of the failed rename.
    return std::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
  }};
  std::vector<DiskOp> ops;
  for (int i = 0; i < 10; ++i) {
    ops.push_back(snapshot("{\"n\":" + std::to_string(i) + "}"));
    ops.push_back(line("{\"seq\":" + std::to_string(i) + "}"));
  }
  run_ops(std::move(ops), counting);
  // All ten snapshots were waiting at once, so they collapse to the newest with a single rename,
  // while every event line is still appended in order.
  EXPECT_EQ(renames, 1);
  EXPECT_EQ(read_text(dir / "run-1.json"), "{\"n\":9}");
  std::string expected;
  for (int i = 0; i < 10; ++i) expected += "{\"seq\":" + std::to_string(i) + "}\n";
  EXPECT_EQ(read_text(dir / "run-1.events.jsonl"), expected);
  // The created directories are owner-only (0700) and the files owner read-write (0600).
  EXPECT_EQ(mode_of(home.path() / ".tavrel"), 0700u);
  EXPECT_EQ(mode_of(dir), 0700u);
  EXPECT_EQ(mode_of(dir / "run-1.json"), 0600u);
  EXPECT_EQ(mode_of(dir / "run-1.events.jsonl"), 0600u);

  // A later thread of the same run appends to the events file.
  run_ops({line("{\"seq\":10}")});
  EXPECT_EQ(read_text(dir / "run-1.events.jsonl"), expected + "{\"seq\":10}\n");
}

TEST_F(Journal, AFailedReplacementLeavesThePreviousSnapshotWhole) {
  run_ops({snapshot("{\"state\":\"working\"}")});
  run_ops({snapshot("{\"state\":\"finished\"}"), line("{\"seq\":1}")},
          JournalFs{[](const fs::path&, const fs::path&) { return EIO; }});
  EXPECT_EQ(read_text(dir / "run-1.json"), "{\"state\":\"working\"}");
  // The new text stays in the .tmp file beside the snapshot, and the previous snapshot is left as
  // it was.
  EXPECT_EQ(read_text(dir / "run-1.json.tmp"), "{\"state\":\"finished\"}");
  // A failed snapshot replacement does not stop the event line from being appended.
  EXPECT_EQ(read_text(dir / "run-1.events.jsonl"), "{\"seq\":1}\n");
  // The failure is logged at debug with the error's message text.
  EXPECT_TRUE(logs.contains(Level::kDebug, "run_progress", "run journal: Input/output error"));
  // The next snapshot goes through.
  run_ops({snapshot("{\"state\":\"finished\"}")});
  EXPECT_EQ(read_text(dir / "run-1.json"), "{\"state\":\"finished\"}");
}

TEST_F(Journal, ADirectoryInTheWayIsTriedAgainWithEveryBatch) {
  fs::create_directories(dir.parent_path());
  { std::ofstream blocker(dir); }
  auto [tx, rx] = runtime::unbounded_channel<DiskOp>();
  // The disk body runs on its own thread, waiting for ops until the channel closes.
  std::thread thread([&, rx = std::move(rx)]() mutable { run_disk(dir, "run-1", std::move(rx)); });
  const std::string refused = "run journal directory: Not a directory";
  ASSERT_TRUE(tx.send(line("{\"seq\":1}")));
  // Each batch tries the directory again and logs one refusal; waiting for the count before the
  // next send keeps the two lines in separate batches.
  ASSERT_TRUE(eventually([&] { return logs.find(Level::kDebug, "run_progress", refused).size() == 1; }));
  ASSERT_TRUE(tx.send(line("{\"seq\":2}")));
  ASSERT_TRUE(eventually([&] { return logs.find(Level::kDebug, "run_progress", refused).size() == 2; }));
  fs::remove(dir);
  ASSERT_TRUE(tx.send(line("{\"seq\":3}")));
  ASSERT_TRUE(tx.send(snapshot("{}")));
  { auto gone = std::move(tx); }
  thread.join();
  // Lines sent while the directory was blocked are not written; only the line sent after the
  // blocker was removed reaches the file.
  EXPECT_EQ(read_text(dir / "run-1.events.jsonl"), "{\"seq\":3}\n");
  EXPECT_EQ(read_text(dir / "run-1.json"), "{}");
}

}  // namespace
}  // namespace tavrel::run_emitter::test
