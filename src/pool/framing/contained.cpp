/*
 * Checks the contained root and makes each session's directory below it, calling stat, lstat,
 * mkdir and chmod directly so that ownership, the sticky bit and symlinks can be judged.
 * contain_dev_tools then points the MCP servers at that directory.
 */
#include "pool/framing/contained.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "base/utf8.hpp"

namespace tavrel::pool {
namespace {

namespace fs = std::filesystem;

std::string quoted(const fs::path& path) { return "\"" + path.string() + "\""; }

// Joins the action, the quoted path and the system's text for the error number, as in cannot
// create "/srv/a": followed by that text.
std::string io_text(const std::string& what, const fs::path& path, int error) {
  return what + " " + quoted(path) + ": " + std::generic_category().message(error);
}

// Checks an existing root; `missing` when it does not exist.
expected<void, std::string> check_existing_root(const fs::path& root, bool& missing) {
  struct stat st {};
  if (::stat(root.c_str(), &st) != 0) {
    if (errno == ENOENT) {
      missing = true;
      return {};
    }
    return unexpected(io_text("cannot inspect the contained root", root, errno));
  }
  missing = false;
  std::error_code error;
  // Canonical resolution follows symlinks, so a root that links to "/" is refused here. When
  // resolution fails, this check is skipped and the other checks still run.
  const fs::path resolved = fs::canonical(root, error);
  if (!error && resolved == resolved.root_path()) {
    return unexpected("the contained root " + quoted(root) + " is the file system root");
  }
  if (!S_ISDIR(st.st_mode)) {
    return unexpected("the contained root " + quoted(root) + " is not a directory");
  }
  if (st.st_uid != ::geteuid()) {
    return unexpected("the contained root " + quoted(root) +
                      " is owned by another user; it must belong to the harness's user");
  }
  if ((st.st_mode & S_ISVTX) != 0) {
    return unexpected("the contained root " + quoted(root) +
                      " has the sticky bit set (a shared directory); use a directory of its own");
  }
  return {};
}

expected<void, std::string> set_private(const fs::path& dir) {
  if (::chmod(dir.c_str(), 0700) != 0) {
    return unexpected(io_text("cannot set the permissions of", dir, errno));
  }
  return {};
}

}  // namespace

expected<void, std::string> check_contained_root(const fs::path& root) {
  if (!root.is_absolute()) return unexpected(std::string("the contained root must be absolute"));
  const fs::path normal = root.lexically_normal();
  // Lexical normalisation catches spellings such as "/a/.." before anything on disk is touched.
  if (normal == normal.root_path()) {
    return unexpected("the contained root " + quoted(root) + " is the file system root");
  }
  bool missing = false;
  return check_existing_root(root, missing);
}

expected<fs::path, std::string> contained_channel_dir(const fs::path& root,
                                                      const std::optional<base::Uuid>& channel) {
  if (auto checked = check_contained_root(root); !checked) return unexpected(checked.error());
  const fs::path dir = root / (channel ? channel->to_string() : std::string("direct"));

  // The root: created here with mode 0700 when missing; an existing root keeps its mode.
  bool missing = false;
  // Checked again after check_contained_root to learn whether the root is missing; a root that
  // exists passes through unchanged and keeps its mode.
  if (auto checked = check_existing_root(root, missing); !checked) {
    return unexpected(checked.error());
  }
  if (missing) {
    std::error_code error;
    fs::create_directories(root.parent_path(), error);
    if (error) return unexpected(io_text("cannot create", root.parent_path(), error.value()));
    if (::mkdir(root.c_str(), 0700) == 0) {
      if (auto set = set_private(root); !set) return unexpected(set.error());
    } else if (errno != EEXIST) {
      return unexpected(io_text("cannot create", root, errno));
    } else if (auto checked = check_existing_root(root, missing); !checked) {
      return unexpected(checked.error());  // made by someone else meanwhile: checked again
    }
  }

  // The channel directory is the harness's own.
  if (::mkdir(dir.c_str(), 0777) != 0 && errno != EEXIST) {
    return unexpected(io_text("cannot create", dir, errno));
  }
  struct stat st {};
  // lstat does not follow links, so a symlink in the channel directory's place is refused as not a
  // directory instead of being followed.
  if (::lstat(dir.c_str(), &st) != 0) return unexpected(io_text("cannot inspect", dir, errno));
  if (!S_ISDIR(st.st_mode)) {
    return unexpected("the contained directory " + quoted(dir) + " is not a directory");
  }
  if (auto set = set_private(dir); !set) return unexpected(set.error());
  return dir;
}

void contain_dev_tools(std::vector<acp::McpServer>& servers, const fs::path& dir) {
  for (auto& server : servers) {
    if (server.name == kKeelbrookServerName) continue;
    // Erasing before appending leaves exactly one contained entry per server, so repeated calls do
    // not pile up entries.
    std::erase_if(server.env, [](const acp::EnvVar& e) { return e.name == kContainedEnvName; });
    server.env.push_back(acp::EnvVar{std::string(kContainedEnvName),
                                     base::SecretString(base::sanitize_utf8(dir.string()))});
  }
}

}  // namespace tavrel::pool
