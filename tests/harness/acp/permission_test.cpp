#include "acp/permission.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "base/json.hpp"
#include "base/log.hpp"
#include "relay_command.hpp"

namespace tavrel::acp {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

fs::path exe_dir() { return fs::read_symlink("/proc/self/exe").parent_path(); }

// A copy of the tool beside the test program, made before any test asks for the list of copies
// (which is computed once per process).
class ToolCopyEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    std::ofstream(exe_dir() / "tavrel") << "#!/bin/sh\n";
    fs::permissions(exe_dir() / "tavrel", fs::perms::owner_all);
  }
};
[[maybe_unused]] auto* const kToolCopy =
    ::testing::AddGlobalTestEnvironment(new ToolCopyEnvironment);

json params_for(json command, std::string kind = "execute") {
  return {{"toolCall", {{"kind", kind}, {"rawInput", {{"command", std::move(command)}}}}}};
}

const std::vector<json> kAllowAndReject = {
    {{"kind", "allow_once"}, {"optionId", "allow"}},
    {{"kind", "reject_once"}, {"optionId", "reject"}},
};

std::string decision(const json& params, const std::vector<json>& options = kAllowAndReject) {
  auto answer = permission_response(1, params, options);
  if (!answer) return "error: " + answer.error().to_string();
  const auto& outcome = (*answer)["result"]["outcome"];
  if (outcome["outcome"] == "cancelled") return "cancelled";
  return outcome["optionId"].get<std::string>();
}

TEST(RelayCommandTest, OnlyANonWritingRunOfTheToolIsApproved) {
  struct Case {
    json command;
    const char* expected;
  };
  const fs::path copy = exe_dir() / "tavrel";
  const fs::path link = fs::temp_directory_path() / ("tavrel-link-" + std::to_string(getpid()));
  fs::remove(link);
  fs::create_symlink(copy, link);
  const Case cases[] = {
      {"tavrel channel list --limit 5", "allow"},
      {"tavrel-dev messages read", "allow"},
      {"tavrel messages send --output", "reject"},
      {"tavrel messages send --output=/tmp/x", "reject"},
      {"tavrel messages send -o", "reject"},
      {"tavrel messages send -o/tmp/x", "reject"},
      {"tavrel emoji export --file /tmp/e", "reject"},
      {"tavrel export --file=/tmp/e emoji", "reject"},
      {"tavrel emoji export", "allow"},
      {"tavrel send 'hello world'", "allow"},
      {"tavrel send \"hello world\"", "allow"},
      {"tavrel send \"cost $5\"", "reject"},
      {"tavrel send a\\ b", "allow"},
      {"tavrel list | sh", "reject"},
      {"tavrel list; rm -rf /", "reject"},
      {"tavrel list && true", "reject"},
      {"tavrel send $(id)", "reject"},
      {"tavrel send `id`", "reject"},
      {"tavrel list\nrm x", "reject"},
      {"tavrel send 'unclosed", "reject"},
      {"tavrel send \"unclosed", "reject"},
      {"", "reject"},
      {"./tavrel list", "reject"},
      {"bin/tavrel list", "reject"},
      {"/bin/sh -c tavrel", "reject"},
      {copy.string() + " list", "allow"},
      {link.string() + " list", "allow"},
      {json::array({"tavrel", "list"}), "allow"},
      {json::array({"tavrel", 5}), "reject"},
      {json::array(), "reject"},
      {json::array({"tavrel", "send", "a b; c"}), "allow"},  // array elements are not parsed
      {json::array({"tavrel", "-o", "x"}), "reject"},
      {42, "reject"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decision(params_for(c.command)), c.expected) << c.command.dump();
  }
  fs::remove(link);

  EXPECT_EQ(decision(params_for("tavrel list", "edit")), "reject");
  EXPECT_EQ(decision(params_for("tavrel list", "read")), "reject");
  EXPECT_EQ(decision(json::object()), "reject");
  EXPECT_EQ(decision(nullptr), "reject");
}

TEST(RelayCommandTest, TokenizerJoinsQuotedPiecesAndRefusesShellSyntax) {
  using Tokens = std::vector<std::string>;
  struct Case {
    const char* text;
    std::optional<Tokens> tokens;
  };
  const Case cases[] = {
      {"a  b\tc", Tokens{"a", "b", "c"}},
      {"  ", Tokens{}},
      {"''", Tokens{""}},
      {"a '' b", Tokens{"a", "", "b"}},
      {"pre'mid dle'\"post\"\\ x", Tokens{"premid dlepost x"}},
      {"'a|b;c$d'", Tokens{"a|b;c$d"}},
      {"\\|\\$", Tokens{"|$"}},
      {"\"it's\"", Tokens{"it's"}},
      {"caf\u00e9 na\u00efve", Tokens{"caf\u00e9", "na\u00efve"}},
      {"a=b,c:d@e+f%g^h", Tokens{"a=b,c:d@e+f%g^h"}},
      {"a\\", std::nullopt},
      {"a\\\tb", std::nullopt},
      {"'a\tb'", std::nullopt},
      {"\"a!\"", std::nullopt},
      {"\"a\\b\"", std::nullopt},
      {"a\u0085b", std::nullopt},
      {"a\rb", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(relay_command::tokenize_command(c.text), c.tokens) << c.text;
  }
  for (const char* meta : {"!", "#", "$", "&", "(", ")", "*", ";", "<", ">", "?", "[", "]", "`",
                           "{", "|", "}", "~"}) {
    EXPECT_FALSE(relay_command::tokenize_command(std::string("a") + meta).has_value()) << meta;
  }
}

TEST(PermissionResponseTest, AnswersHaveTheExactShape) {
  EXPECT_EQ(base::dump_compact(permission_response_selected("p-1", "allow")),
            R"({"id":"p-1","jsonrpc":"2.0","result":{"outcome":{"optionId":"allow","outcome":"selected"}}})");
  EXPECT_EQ(base::dump_compact(permission_response_cancelled(7)),
            R"({"id":7,"jsonrpc":"2.0","result":{"outcome":{"outcome":"cancelled"}}})");
  EXPECT_EQ(base::dump_compact(permission_response_cancelled(nullptr)),
            R"({"id":null,"jsonrpc":"2.0","result":{"outcome":{"outcome":"cancelled"}}})");
}

TEST(PermissionResponseTest, OptionChoiceEdgeCases) {
  const json tool = params_for("tavrel list");
  const json other = params_for("rm -rf /");
  struct Case {
    const json* params;
    std::vector<json> options;
    const char* expected;
  };
  const Case cases[] = {
      // Recognised command without allow_once: rejected; with no options at all: cancelled.
      {&tool, {{{"kind", "reject_once"}, {"optionId", "r"}}}, "r"},
      {&tool, {}, "cancelled"},
      // The first allow_once decides; a numeric id falls back to rejecting.
      {&tool, {{{"kind", "allow_once"}, {"optionId", 5}}, {{"kind", "allow_once"}, {"optionId", "a2"}},
               {{"kind", "reject_once"}, {"optionId", "r"}}}, "r"},
      // Kinds are compared exactly.
      {&tool, {{{"kind", "ALLOW_ONCE"}, {"optionId", "a"}}, {{"kind", "reject_once"}, {"optionId", "r"}}}, "r"},
      {&tool, {{{"kind", "allow_always"}, {"optionId", "a"}}}, "cancelled"},
      {&other, {{{"kind", "allow_once"}, {"optionId", "a"}}}, "cancelled"},
      {&other, {{{"kind", "reject_always"}, {"optionId", "x"}}, {{"kind", "reject_once"}, {"optionId", "r"}}}, "r"},
      {&other, {{{"kind", "reject_once"}}}, "error: Protocol error: reject_once option missing optionId"},
      {&other, {{{"kind", "reject_once"}, {"optionId", json::array()}}},
       "error: Protocol error: reject_once option missing optionId"},
  };
  log::CaptureSink logs;
  for (const auto& c : cases) EXPECT_EQ(decision(*c.params, c.options), c.expected);
  EXPECT_TRUE(logs.contains(log::Level::kWarn, kPermissionLogTarget,
                            "no reject_once option found in permission request id=1, cancelling"));
  EXPECT_TRUE(logs.contains(log::Level::kInfo, kPermissionLogTarget,
                            "rejecting permission id=1 with reject_once optionId=\"r\""));
  logs.clear();
  EXPECT_EQ(decision(tool), "allow");
  EXPECT_TRUE(logs.contains(log::Level::kInfo, kPermissionLogTarget,
                            "approving the tavrel CLI outside the sandbox: permission id=1 "
                            "optionId=\"allow\""));
}

TEST(PermissionResponseTest, WritesFilesRules) {
  using Args = std::vector<std::string>;
  struct Case {
    Args args;
    bool writes;
  };
  const Case cases[] = {
      {{}, false},
      {{"--output"}, true},
      {{"--output=x"}, true},
      {{"--outputs"}, false},
      {{"-o"}, true},
      {{"-ofile"}, true},
      // A cluster of short options reaching -o is -o for the tool's parser, its value attached
      // or following.
      {{"-vo", "file"}, true},
      {{"-vofile"}, true},
      {{"-qvo"}, true},
      {{"-v", "-q"}, false},
      {{"-"}, false},
      {{"-vq", "other"}, false},
      {{"file.o"}, false},
      {{"emoji", "export", "--file", "x"}, true},
      {{"export", "--file=x", "emoji"}, true},
      {{"emoji", "export"}, false},
      {{"emoji", "--file", "x"}, false},
      {{"export", "--files", "emoji"}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(relay_command::writes_files(c.args), c.writes) << ::testing::PrintToString(c.args);
  }
}

}  // namespace
}  // namespace tavrel::acp
