// The channel policy of the hosted Orv assistants: who may dispatch them, who approves their
// work, what they read, their quiet hours and the channel's code repositories.
//
// `parse_policy` reads the policy's JSON document strictly and fails closed: any violation gives
// one fixed message and no policy. The one exception is the repository list, from which unusable
// entries are dropped silently. Pure functions over values; nothing is logged, nothing thrown.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/expected.hpp"

namespace tavrel::core::orvgo::policy {

inline constexpr std::size_t kMaxPolicyBytes = 8192;
inline constexpr std::size_t kMaxPolicyStringUtf16 = 2000;
inline constexpr std::size_t kMaxKeelbrookUtf16 = 200;
inline constexpr std::size_t kMaxQuietTimeUtf16 = 5;
inline constexpr std::size_t kMaxQuietZoneUtf16 = 64;
inline constexpr std::size_t kMaxRepositories = 50;

enum class OrvgoDispatch { Anyone, Owners };

struct OrvgoApprovals {
  enum class Kind { Requester, Owners, Pubkey };
  Kind kind = Kind::Requester;
  std::string pubkey;  // 64 lower-case hex digits when `kind` is Pubkey; empty otherwise

  friend bool operator==(const OrvgoApprovals&, const OrvgoApprovals&) = default;
};

struct OrvgoReadScope {
  std::optional<std::string> keelbrook;  // "<workspace-id>/<project-id>" as written
  bool channel = true;
  bool pins = true;
  bool other_channels = false;

  friend bool operator==(const OrvgoReadScope&, const OrvgoReadScope&) = default;
};

struct OrvgoQuietHours {
  std::string start;  // "HH:MM"
  std::string end;    // "HH:MM"
  std::string tz;     // a zone name, not looked up

  friend bool operator==(const OrvgoQuietHours&, const OrvgoQuietHours&) = default;
};

struct OrvgoChannelPolicy {
  OrvgoDispatch dispatch = OrvgoDispatch::Owners;
  OrvgoApprovals approvals;
  OrvgoReadScope read;
  std::optional<OrvgoQuietHours> quiet_hours;
  // Accepted "owner/name" entries in document order, at most 50, unique ignoring ASCII case.
  std::vector<std::string> repositories;

  friend bool operator==(const OrvgoChannelPolicy&, const OrvgoChannelPolicy&) = default;
};

// Reads a policy document (UTF-8 bytes). The error is one of the fixed policy messages.
expected<OrvgoChannelPolicy, std::string> parse_policy(std::string_view document);

// The read scope object ("keelbrook", "channel", "pins", "otherChannels").
expected<OrvgoReadScope, std::string> parse_read(const nlohmann::json& object);
// The quiet-hours object ("start", "end", "tz"; all required).
expected<OrvgoQuietHours, std::string> parse_quiet_hours(const nlohmann::json& object);
// The repository list from the "repositories" member (nullptr when absent); never fails.
std::vector<std::string> parse_repositories(const nlohmann::json* value);
// "owner/name" as code hosts allow it, tested as bytes.
bool is_repository_name(std::string_view text);

}  // namespace tavrel::core::orvgo::policy
