// Contained mode: every session works in a directory of its own below the contained root (one
// per channel, "direct" for heartbeat sessions), and the MCP servers learn that directory.
//
// The root is shared with whatever else lives on the machine, so it is handled with care: it is
// created with mode 0700 when missing, and its mode is changed only when the harness created it.
// A root that is "/", that belongs to another user or that has the sticky bit (a shared
// directory such as /tmp) is refused. The channel directories are the harness's own: created
// when missing and always set to mode 0700.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "acp/mcp_server.hpp"
#include "base/expected.hpp"
#include "base/uuid.hpp"

namespace tavrel::pool {

// The name of the contained MCP server environment entry.
inline constexpr std::string_view kContainedEnvName = "TAVREL_DEV_MCP_CONTAINED";
// The one server contained mode leaves alone.
inline constexpr std::string_view kKeelbrookServerName = "tavrel_keelbrook";

// Checks a root before it is used: absolute ("the contained root must be absolute"), not "/",
// and, when it exists, a directory owned by this process's user without the sticky bit. The
// error names the path and the reason.
expected<void, std::string> check_contained_root(const std::filesystem::path& root);

// The session directory below the root: named after the channel (hyphenated lower-case UUID) or
// "direct" without one. Creates what is missing (the root itself with mode 0700), sets the
// channel directory to 0700 and the root to 0700 only when this call created it. The error text
// names the path and the reason.
expected<std::filesystem::path, std::string> contained_channel_dir(
    const std::filesystem::path& root, const std::optional<base::Uuid>& channel);

// Points every server but the Keelbrook one at the contained directory: its
// "TAVREL_DEV_MCP_CONTAINED" entries are replaced by one with the directory.
void contain_dev_tools(std::vector<acp::McpServer>& servers, const std::filesystem::path& dir);

}  // namespace tavrel::pool
