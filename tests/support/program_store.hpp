// What the tests of the built tavrel-acp program share: its path, the agent key most of them run
// it as, and the relay store entries that make the agent a member of a channel.
//
// Header-only: only test programs that link the Nostr library include it.
#pragma once

#include <ostream>
#include <string>

#include "nostr/event.hpp"
#include "nostr/keys.hpp"
#include "support/paths.hpp"

namespace tavrel::test {

inline constexpr const char* kProgramAgentKey =
    "0000000000000000000000000000000000000000000000000000000000000001";
inline constexpr const char* kProgramAgentPubkey =
    "79be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798";

inline std::string tavrel_acp_program() { return (binary_dir() / "src/tavrel-acp").string(); }

// Writes the membership of `channel` (the agent in it) and the channel's metadata named `name`,
// both signed by `admin`, one event per line as the Node test relay's store holds them.
inline void write_channel(std::ostream& out, const nostr::Keys& admin, const std::string& channel,
                          const std::string& agent_pubkey, const std::string& name = "general") {
  nostr::EventTemplate members;
  members.kind = 39002;
  members.tags = {{"d", channel}, {"p", agent_pubkey}};
  nostr::EventTemplate metadata;
  metadata.kind = 39000;
  metadata.tags = {{"d", channel}, {"name", name}};
  out << nostr::sign_event(members, admin)->as_json() << "\n";
  out << nostr::sign_event(metadata, admin)->as_json() << "\n";
}

}  // namespace tavrel::test
