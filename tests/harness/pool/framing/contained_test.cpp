/*
 * Tests the contained root checks and the per-channel directories on real temporary directories.
 * check_contained_root refuses relative roots, the file system root (also when reached through a
 * symlink), non-directories, sticky directories and directories of another user, naming both the
 * path and the reason. contained_channel_dir returns the same error and leaves the refused root
 * unchanged. On success it creates the root and the channel directory with mode 0700 whatever the
 * umask; the directory is named by the lower-case UUID, or "direct" without a channel. An existing
 * root keeps its mode, and a channel entry that is a symlink is refused. contain_dev_tools is
 * checked for rewriting the containment variable of every MCP server except the one named exactly
 * tavrel_keelbrook.
 */
#include "pool/framing/contained.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "support/temp_dir.hpp"

namespace tavrel::pool {
namespace {

namespace fs = std::filesystem;

// Parsed from upper-case text; the directory name expected below is the lower-case form.
const base::Uuid kChannel = *base::Uuid::parse("0F8E1C2A-3B4D-4E5F-8A9B-0C1D2E3F4A5B");

// Keeps the permission, setuid, setgid and sticky bits. A stat failure returns 0, so a missing
// path fails any mode comparison.
mode_t mode_of(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Sets the process umask for the life of the object.
class Umask {
 public:
  // umask returns the previous mask, and the destructor restores it so that later tests run with
  // the usual mask.
  explicit Umask(mode_t mask) : old_(::umask(mask)) {}
  ~Umask() { ::umask(old_); }

 private:
  mode_t old_;
};

class ContainedTest : public ::testing::Test {
 protected:
  tavrel::test::TempDir tmp{"tavrel-contained"};
};

TEST_F(ContainedTest, RootsThatMayNotServeAreRefusedWithThePathAndTheReason) {
  std::ofstream(tmp / "file") << "x";
  fs::create_directory(tmp / "shared");
  ASSERT_EQ(::chmod((tmp / "shared").c_str(), 01777), 0);
  // A symlink to "/" shows that the root is resolved before it is compared with the file system
  // root.
  fs::create_directory_symlink("/", tmp / "to-root");

  struct Case {
    fs::path root;
    std::string error;  // the whole text, or a part that names the reason
  };
  const std::vector<Case> cases = {
      {"relative/root", "the contained root must be absolute"},
      {"/", "the contained root \"/\" is the file system root"},
      {"//./", "is the file system root"},
      {tmp / "to-root", "is the file system root"},
      {tmp / "file", "is not a directory"},
      {tmp / "shared", "has the sticky bit set"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.root.string());
    auto checked = check_contained_root(c.root);
    ASSERT_FALSE(checked.has_value());
    EXPECT_NE(checked.error().find(c.error), std::string::npos) << checked.error();
    // A relative path has no absolute form to look for in the text.
    if (c.root.is_absolute()) {
      EXPECT_NE(checked.error().find(c.root.string()), std::string::npos);
    }
    // The directory call runs the same check and must return exactly the same error.
    auto dir = contained_channel_dir(c.root, kChannel);
    ASSERT_FALSE(dir.has_value());
    EXPECT_EQ(dir.error(), checked.error());
  }
  // The refusal neither changes the mode nor creates anything inside.
  EXPECT_EQ(mode_of(tmp / "shared"), 01777u) << "a refused root keeps its mode";
  EXPECT_TRUE(fs::is_empty(tmp / "shared"));
}

TEST_F(ContainedTest, ARootOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand a directory to another user";
  const fs::path foreign = tmp / "foreign";
  fs::create_directory(foreign);
  ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
  auto dir = contained_channel_dir(foreign, kChannel);
  ASSERT_FALSE(dir.has_value());
  EXPECT_NE(dir.error().find("is owned by another user"), std::string::npos) << dir.error();
  EXPECT_NE(dir.error().find(foreign.string()), std::string::npos);
  EXPECT_TRUE(fs::is_empty(foreign));
}

TEST_F(ContainedTest, AMissingRootIsCreatedPrivateWhatEverTheUmask) {
  // Under this mask a plain mkdir would give 0500, so the 0700 expected below shows the mode is
  // set explicitly.
  Umask mask(0277);  // would leave the harness's own directory unwritable
  // The intermediate directories a and b are missing as well, so the whole chain is created.
  const fs::path root = tmp / "a" / "b" / "root";
  auto dir = contained_channel_dir(root, kChannel);
  ASSERT_TRUE(dir.has_value()) << dir.error();
  EXPECT_EQ(*dir, root / "0f8e1c2a-3b4d-4e5f-8a9b-0c1d2e3f4a5b");
  EXPECT_EQ(mode_of(root), 0700u);
  EXPECT_EQ(mode_of(*dir), 0700u);

  // Without a channel, the directory is named "direct".
  auto heartbeat = contained_channel_dir(root, std::nullopt);
  ASSERT_TRUE(heartbeat.has_value()) << heartbeat.error();
  EXPECT_EQ(*heartbeat, root / "direct");
  EXPECT_EQ(mode_of(*heartbeat), 0700u);
}

TEST_F(ContainedTest, AnExistingRootKeepsItsModeItsChannelDirectoriesBecomePrivate) {
  const fs::path root = tmp / "root";
  fs::create_directory(root);
  ASSERT_EQ(::chmod(root.c_str(), 0755), 0);
  fs::create_directory(root / "direct");
  ASSERT_EQ(::chmod((root / "direct").c_str(), 0755), 0);

  // Two runs show the call can repeat: the root stays at 0755, while the existing "direct",
  // created at 0755, becomes 0700.
  for (int again = 0; again < 2; ++again) {
    auto dir = contained_channel_dir(root, std::nullopt);
    ASSERT_TRUE(dir.has_value()) << dir.error();
    EXPECT_EQ(mode_of(root), 0755u);
    EXPECT_EQ(mode_of(*dir), 0700u);
  }

  // A channel entry that is not a directory is refused, not followed.
  const fs::path elsewhere = tmp / "elsewhere";
  fs::create_directory(elsewhere);
  ASSERT_EQ(::chmod(elsewhere.c_str(), 0755), 0);
  // The symlink takes the channel's directory name, so the call meets a link where it expects a
  // directory.
  fs::create_directory_symlink(elsewhere, root / kChannel.to_string());
  auto linked = contained_channel_dir(root, kChannel);
  ASSERT_FALSE(linked.has_value());
  EXPECT_NE(linked.error().find("is not a directory"), std::string::npos) << linked.error();
  // The link's target keeps its mode, which shows the link was not followed.
  EXPECT_EQ(mode_of(elsewhere), 0755u);
}

TEST(ContainDevTools, EveryServerButKeelbrookGetsTheDirectoryOnce) {
  std::vector<acp::McpServer> servers(3);
  // Only this exact name keeps its own value; tavrel_keelbrook2 below is rewritten like any other
  // server.
  servers[0].name = "tavrel_keelbrook";
  servers[0].env.push_back({"TAVREL_DEV_MCP_CONTAINED", base::SecretString("kept")});
  servers[1].name = "dev";
  servers[1].env.push_back({"TAVREL_DEV_MCP_CONTAINED", base::SecretString("old")});
  servers[1].env.push_back({"A", base::SecretString("a")});
  // Both duplicates are removed, and a single entry with the directory is appended after the other
  // variables.
  servers[1].env.push_back({"TAVREL_DEV_MCP_CONTAINED", base::SecretString("older")});
  // A server with no variables gains just the one entry.
  servers[2].name = "tavrel_keelbrook2";

  contain_dev_tools(servers, "/srv/root/direct");
  auto env = [](const acp::McpServer& s) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& e : s.env) out.emplace_back(e.name, std::string(e.value.expose()));
    return out;
  };
  using Env = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(env(servers[0]), (Env{{"TAVREL_DEV_MCP_CONTAINED", "kept"}}));
  EXPECT_EQ(env(servers[1]), (Env{{"A", "a"}, {"TAVREL_DEV_MCP_CONTAINED", "/srv/root/direct"}}));
  EXPECT_EQ(env(servers[2]), (Env{{"TAVREL_DEV_MCP_CONTAINED", "/srv/root/direct"}}));
}

}  // namespace
}  // namespace tavrel::pool
