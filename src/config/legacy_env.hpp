// Older environment variable names that still configure the harness.
//
// `propagate_legacy_env_vars` copies each legacy name to its current name when the current one
// is not set to valid UTF-8 (a current name that is set, even to the empty text, always wins).
// The legacy variable stays in place; nothing is logged. It writes the process environment, so
// it must run first in the process entry, while the process is still single-threaded.
#pragma once

#include <array>
#include <string_view>
#include <utility>

namespace tavrel::config {

// (legacy name, current name), in the order they are processed.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 9> kLegacyEnvNames{{
    {"TAVREL_ACP_PRIVATE_KEY", "TAVREL_PRIVATE_KEY"},
    {"TAVREL_ACP_API_TOKEN", "TAVREL_API_TOKEN"},
    {"PELMAR_KEELBROOK_MCP_COMMAND", "TAVREL_KEELBROOK_MCP_COMMAND"},
    {"PELMAR_KEELBROOK_MCP_ARGS", "TAVREL_KEELBROOK_MCP_ARGS"},
    {"PELMAR_KEELBROOK_BROKER_ENDPOINT", "TAVREL_KEELBROOK_BROKER_ENDPOINT"},
    {"PELMAR_KEELBROOK_GRANT_ID", "TAVREL_KEELBROOK_GRANT_ID"},
    {"PELMAR_KEELBROOK_GRANT_TOKEN", "TAVREL_KEELBROOK_GRANT_TOKEN"},
    {"PELMAR_KEELBROOK_CHANNEL_ID", "TAVREL_KEELBROOK_CHANNEL_ID"},
    {"PELMAR_KEELBROOK_CHANNEL_TYPE", "TAVREL_KEELBROOK_CHANNEL_TYPE"},
}};

void propagate_legacy_env_vars();

}  // namespace tavrel::config
