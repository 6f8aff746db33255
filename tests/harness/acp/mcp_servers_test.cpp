#include "mcp_servers.hpp"

#include <gtest/gtest.h>

#include <cctype>

#include "base/json.hpp"
#include "base/utf8.hpp"
#include "computer_link.hpp"
#include "harness/config/env_guard.hpp"

namespace tavrel {
namespace {

using nlohmann::json;

constexpr const char* kKeyHex = "0000000000000000000000000000000000000000000000000000000000000001";
constexpr const char* kOwner = "79be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798";

config::Config make_config() {
  config::Config c(nostr::Keys::parse(kKeyHex).value());
  c.relay_url = "wss://relay.example";
  c.mcp_command = "/usr/local/bin/tavrel";
  return c;
}

std::vector<std::string> env_names(const acp::McpServer& s) {
  std::vector<std::string> names;
  for (const auto& v : s.env) names.push_back(v.name);
  return names;
}

TEST(McpServersTest, PlatformToolEntryCarriesTheRelayKeyAndReplySettings) {
  test::EnvGuard env;
  env.unset("TAVREL_AUTH_TAG");
  env.unset("TAVREL_ACP_DISPLAY_NAME");
  auto c = make_config();
  auto servers = build_mcp_servers(c);
  ASSERT_EQ(servers.size(), 1u);
  const auto& tool = servers[0];
  EXPECT_EQ(tool.name, "tavrel");
  EXPECT_EQ(tool.command, "/usr/local/bin/tavrel");
  EXPECT_TRUE(tool.args.empty());
  EXPECT_EQ(env_names(tool), (std::vector<std::string>{"TAVREL_RELAY_URL", "TAVREL_PRIVATE_KEY",
                                                       "TAVREL_REPLY_AUDIENCE"}));
  EXPECT_EQ(tool.env[0].value.expose(), "wss://relay.example");
  EXPECT_EQ(tool.env[1].value.expose(), c.keys.secret_key().to_bech32().expose());
  EXPECT_TRUE(tool.env[1].value.expose().starts_with("nsec1"));
  EXPECT_EQ(tool.env[2].value.expose(), "agent");
  EXPECT_EQ(base::dump_compact(tool.to_json()).substr(0, 40),
            R"({"args":[],"command":"/usr/local/bin/tav)");

  env.set("TAVREL_AUTH_TAG", "[\"auth\",\"x\"]");
  env.set("TAVREL_ACP_DISPLAY_NAME", "Helper");
  c.respond_to = config::RespondTo::Anyone;
  servers = build_mcp_servers(c);
  EXPECT_EQ(env_names(servers.at(0)),
            (std::vector<std::string>{"TAVREL_RELAY_URL", "TAVREL_PRIVATE_KEY", "TAVREL_AUTH_TAG",
                                      "TAVREL_ACP_DISPLAY_NAME"}));
  env.set("TAVREL_AUTH_TAG", "");
  for (auto mode : {config::RespondTo::OwnerOnly, config::RespondTo::Allowlist,
                    config::RespondTo::Nobody}) {
    c.respond_to = mode;
    EXPECT_EQ(env_names(build_mcp_servers(c).at(0)),
              (std::vector<std::string>{"TAVREL_RELAY_URL", "TAVREL_PRIVATE_KEY",
                                        "TAVREL_REPLY_AUDIENCE", "TAVREL_ACP_DISPLAY_NAME"}));
  }
}

TEST(McpServersTest, ToolNameIsTheCommandsFileStem) {
  struct Case {
    const char* command;
    const char* name;
  };
  const Case cases[] = {{"/opt/bin/tavrel", "tavrel"}, {"tavrel-mcp.sh", "tavrel-mcp"},
                        {"/opt/bin/..", "mcp"},        {"..", "mcp"},
                        {".", "mcp"},                  {"tools/tavrel/", "tavrel"},
                        {"tools/tavrel/.", "tavrel"},  {".hidden", ".hidden"},
                        {"a.b.c", "a.b"},              {"   ", "   "}};
  for (const auto& c : cases) {
    auto config = make_config();
    config.mcp_command = c.command;
    EXPECT_EQ(build_mcp_servers(config).at(0).name, c.name) << c.command;
  }
}

TEST(McpServersTest, KeelbrookEntryRules) {
  struct Case {
    std::string mcp_command;
    std::optional<std::string> keelbrook;
    std::vector<std::string> args;
    std::vector<std::string> names;
  };
  const Case cases[] = {
      {"", std::nullopt, {}, {}},
      {"", "kb-mcp", {}, {"tavrel_keelbrook"}},
      {"tavrel", "  kb-mcp  ", {"--x", "y"}, {"tavrel", "tavrel_keelbrook"}},
      {"tavrel", "   ", {"a"}, {"tavrel"}},
      {"tavrel", "tavrel", {}, {"tavrel"}},
      {"tavrel", " tavrel ", {}, {"tavrel"}},
      {"tavrel", "tavrel", {"mcp"}, {"tavrel", "tavrel_keelbrook"}},
  };
  for (const auto& c : cases) {
    auto config = make_config();
    config.mcp_command = c.mcp_command;
    config.keelbrook_mcp_command = c.keelbrook;
    config.keelbrook_mcp_args = c.args;
    auto servers = build_mcp_servers(config);
    std::vector<std::string> names;
    for (const auto& s : servers) names.push_back(s.name);
    EXPECT_EQ(names, c.names) << c.mcp_command << "|" << c.keelbrook.value_or("(none)");
    if (!servers.empty() && servers.back().name == "tavrel_keelbrook") {
      EXPECT_EQ(servers.back().command, base::trim_unicode_whitespace(*c.keelbrook));
      EXPECT_EQ(servers.back().args, c.args);
      EXPECT_TRUE(servers.back().env.empty());
    }
  }
}

TEST(ComputerLinkTest, ApprovedOwnerAndChannel) {
  test::EnvGuard env;
  auto c = make_config();
  env.set(computer_link::kOwnerEnv, kOwner);
  EXPECT_FALSE(computer_link::approved_owner(c).has_value());  // no owner configured
  c.agent_owner = kOwner;
  EXPECT_EQ(computer_link::approved_owner(c), kOwner);
  std::string upper = kOwner;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  env.set(computer_link::kOwnerEnv, upper);
  EXPECT_FALSE(computer_link::approved_owner(c).has_value());
  env.unset(computer_link::kOwnerEnv);
  EXPECT_FALSE(computer_link::approved_owner(c).has_value());

  env.set(computer_link::kChannelEnv, "{6BA7B810-9DAD-11D1-80B4-00C04FD430C8}");
  EXPECT_EQ(computer_link::approved_channel()->to_string(), "6ba7b810-9dad-11d1-80b4-00c04fd430c8");
  env.set(computer_link::kChannelEnv, "general");
  EXPECT_FALSE(computer_link::approved_channel().has_value());
  env.unset(computer_link::kChannelEnv);
  EXPECT_FALSE(computer_link::approved_channel().has_value());
}

TEST(ComputerLinkTest, RecognisesOnlyTheExactServerShape) {
  auto server = [](std::string name, std::vector<std::string> args, const char* env_name) {
    acp::McpServer s{std::move(name), "tavrel", std::move(args), {}};
    if (env_name) s.env.push_back(acp::EnvVar{env_name, base::SecretString("t")});
    return s;
  };
  const char* token = "TAVREL_LINK_AGENT_TOKEN";
  EXPECT_TRUE(computer_link::is_computer_server(server("tavrel-computer", {"computer", "mcp"}, token)));
  EXPECT_FALSE(computer_link::is_computer_server(server("tavrel-computer", {"mcp", "computer"}, token)));
  EXPECT_FALSE(
      computer_link::is_computer_server(server("tavrel-computer", {"computer", "mcp", "x"}, token)));
  EXPECT_FALSE(computer_link::is_computer_server(server("tavrel-computer", {"computer", "mcp"}, nullptr)));
  EXPECT_FALSE(computer_link::is_computer_server(
      server("tavrel-computer", {"computer", "mcp"}, "tavrel_link_agent_token")));
  EXPECT_FALSE(computer_link::is_computer_server(server("computer", {"computer", "mcp"}, token)));
}

}  // namespace
}  // namespace tavrel
