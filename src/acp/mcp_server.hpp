// One MCP server entry handed to agents in "session/new": the agent starts the server with the
// given command, arguments and environment; the harness never talks to it.
//
// Environment values can be secrets (the agent's signing key, the owner attestation tag, the
// computer-link token), so they are held in wiping storage and copied only with `clone`.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/secret.hpp"

namespace tavrel::acp {

struct EnvVar {
  std::string name;
  base::SecretString value;

  EnvVar clone() const { return EnvVar{name, value.clone()}; }
};

struct McpServer {
  std::string name;
  std::string command;
  std::vector<std::string> args;
  std::vector<EnvVar> env;

  McpServer clone() const;
  // The entry as it goes on the wire: {"args", "command", "env": [{"name", "value"}...],
  // "name"}. The copy holds the secret values in plain text: it is meant for a message that is
  // wiped after it has been sent.
  nlohmann::json to_json() const;
};

}  // namespace tavrel::acp
