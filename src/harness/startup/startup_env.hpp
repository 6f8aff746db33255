// The settings that start-up reads straight from the environment, as pure functions over the
// variables' texts (the callers read the environment; tests pass texts).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/expected.hpp"
#include "config/agent_command.hpp"
#include "nostr/event.hpp"

namespace tavrel {

inline constexpr std::string_view kLookbackEnv = "TAVREL_SUBSCRIBE_LOOKBACK_SECS";
inline constexpr std::string_view kStartNonceEnv = "TAVREL_MANAGED_AGENT_START_NONCE";
inline constexpr std::string_view kAgentProviderEnv = "TAVREL_AGENT_PROVIDER";

// The look-back in seconds: an unsigned 64-bit decimal number with an optional leading "+";
// anything else (a sign "-", spaces, other characters, an empty text, overflow) is none.
std::optional<std::uint64_t> parse_lookback(std::optional<std::string_view> text);

// Seconds since the epoch at `now`, minus the look-back, saturating at 0; 0 before the epoch.
std::uint64_t startup_watermark(std::chrono::system_clock::time_point now,
                                std::optional<std::uint64_t> lookback);

// The owner attestation tag handed to the relay: none when the text is absent, empty or does
// not parse as a tag (silently; owner resolution verifies it later).
std::optional<nostr::Tag> read_auth_tag(const std::optional<std::string>& text);

// Whether the agent runs under a managed provider ("vantrelle" or "orv", trimmed, any ASCII
// case): the process's `TAVREL_AGENT_PROVIDER` when it is set as text, else the last entry of
// that name among the agent's environment entries.
bool is_managed_provider(const std::optional<std::string>& process_value,
                         const std::vector<config::EnvEntry>& agent_env);

}  // namespace tavrel
