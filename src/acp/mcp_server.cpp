/*
 * Copies an MCP server entry, cloning each secret environment value explicitly, and turns it into
 * its wire JSON, where those secret values appear as plain text.
 */
#include "acp/mcp_server.hpp"

namespace tavrel::acp {

McpServer McpServer::clone() const {
  McpServer copy{name, command, args, {}};
  copy.env.reserve(env.size());
  for (const auto& var : env) copy.env.push_back(var.clone());
  return copy;
}

nlohmann::json McpServer::to_json() const {
  auto env_list = nlohmann::json::array();
  for (const auto& var : env) {
    env_list.push_back({{"name", var.name}, {"value", std::string(var.value.expose())}});
  }
  return {{"name", name}, {"command", command}, {"args", args}, {"env", std::move(env_list)}};
}

}  // namespace tavrel::acp
