// The setup payload: reading it in its accepted forms, the fixed error wording of a malformed
// one, the instruction and closing-sentence tables, and the nudge text with its JSON block.
#include "setup_mode/payload.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavrel::setup_mode {
namespace {

using namespace requirements;
using Status = AcpAvailabilityStatus;

// Builds a CliLogin requirement from probe arguments, setup copy and availability. The copy
// defaults to "run x" because, in the cases below, only the Available status puts the copy into
// the instruction; the other statuses ignore it.
RequirementPayload login(std::vector<std::string> probe, Status status,
                         std::string copy = "run x") {
  return {CliLogin{std::move(probe), std::move(copy), status}};
}
// Only the status and reason vary here; the capability is fixed to "orv" and the audience to
// "owner", so every native expectation below names Orv.
RequirementPayload native(std::string status, std::string reason) {
  return {NativeCapability{"orv", std::move(status), std::move(reason), "owner"}};
}
// The diagnostic is fixed, so the expected lines can show it word for word after "is invalid: ".
RequirementPayload config_invalid(std::vector<std::string> probe) {
  return {CliConfigInvalid{std::move(probe), "copy", "bad key `x` at line 3"}};
}
const RequirementPayload kEnv{EnvKey{"OPENAI_API_KEY"}};
const RequirementPayload kField{NormalizedField{"model"}};
const RequirementPayload kGit{GitBash{}};

// The tool name in an instruction tracks the first probe argument. For example, {"codex"} gives
// "install codex CLI" and "~/.codex/config.toml", while an empty probe falls back to "the agent"
// wording. With Available, the setup copy is the whole instruction, even when it is empty. Native
// reasons match only exactly and case-sensitively: an unknown reason, "Unavailable" or any other
// status gives the sign-in line.
TEST(SetupInstruction, EachRequirementHasItsLine) {
  struct Case {
    RequirementPayload requirement;
    std::string instruction;
  };
  const Case cases[] = {
      {kField, "set the **model** field in Edit Agent dropdowns"},
      {kEnv, "set `OPENAI_API_KEY` in Edit Agent → Environment variables"},
      {login({"codex", "login", "status"}, Status::Available, "run `codex login`"),
       "run `codex login`"},
      {login({"codex"}, Status::Available, ""), ""},
      {login({"codex"}, Status::AdapterMissing),
       "install the codex ACP adapter (open Agent runtimes in Settings to diagnose)"},
      {login({"codex"}, Status::AdapterOutdated),
       "reinstall the codex ACP adapter — the installed version is outdated (open Agent runtimes "
       "in Settings to diagnose)"},
      {login({"codex"}, Status::CliMissing),
       "install codex CLI (open Agent runtimes in Settings to diagnose)"},
      {login({"codex"}, Status::NotInstalled),
       "install codex (open Agent runtimes in Settings to diagnose)"},
      {config_invalid({"codex"}),
       "~/.codex/config.toml is invalid: bad key `x` at line 3 — fix the config and restart the "
       "agent"},
      {kGit, "install Git for Windows (open Agent runtimes in Settings to diagnose)"},
      // Without a tool name.
      {login({}, Status::CliMissing),
       "install the agent CLI (open Agent runtimes in Settings to diagnose)"},
      {login({}, Status::NotInstalled),
       "install the agent (open Agent runtimes in Settings to diagnose)"},
      {login({}, Status::AdapterMissing),
       "install the agent's ACP adapter (open Agent runtimes in Settings to diagnose)"},
      {login({}, Status::AdapterOutdated),
       "reinstall the agent's ACP adapter — the installed version is outdated (open Agent "
       "runtimes in Settings to diagnose)"},
      {config_invalid({}),
       "the agent's config file is invalid: bad key `x` at line 3 — fix the config and restart "
       "the agent"},
      // Native capabilities, by status and reason (exact, case-sensitive).
      {native("unavailable", "offline"), "restore network connectivity for Orv"},
      {native("unavailable", "billing_required"),
       "resolve the Keelbrook account entitlement for Orv"},
      {native("unavailable", "native_broker_unavailable"),
       "restart Tavrel to restore Orv's native broker"},
      {native("unavailable", "grant_exchange_unavailable"),
       "Orv is not enabled on this installation yet"},
      {native("unavailable", "keelbrook_auth_unavailable"),
       "check your connection so Tavrel can reach your Keelbrook account"},
      {native("unavailable", "something_new"), "Sign in to use Orv"},
      {native("Unavailable", "offline"), "Sign in to use Orv"},
      {native("signed_out", "offline"), "Sign in to use Orv"},
  };
  for (const auto& c : cases) {
    // The surface name is streamed so a failing row can be told apart from the others.
    EXPECT_EQ(c.requirement.instruction(), c.instruction) << c.requirement.surface();
  }
}

// The rows go from the highest-priority rule down. Git for Windows outranks a native requirement.
// All-native, and native mixed with others, give different sentences. A list made only of
// config-invalid items asks for a config fix. A list made only of Tavrel-managed fields points to
// Edit Agent. Managed fields mixed with external config files get both instructions.
TEST(SetupNudge, ClosingSentenceFollowsTheFirstRuleThatHolds) {
  struct Case {
    std::vector<RequirementPayload> requirements;
    std::string sentence;
  };
  const Case cases[] = {
      {{kGit, native("unavailable", "offline")},
       "Open Agent runtimes in Settings, install Git for Windows, then re-check and restart the "
       "agent."},
      {{native("unavailable", "offline"), native("signed_out", "")},
       "Resolve the native Tavrel requirement above, then restart the agent."},
      {{kEnv, native("unavailable", "offline")},
       "Resolve the native Tavrel requirement above and the remaining configuration items, then "
       "restart the agent."},
      {{config_invalid({"codex"}), config_invalid({"claude"})},
       "Fix the config file(s) and restart the agent."},
      {{kEnv, kField}, "Open Edit Agent in the Tavrel app to set these."},
      {{kEnv, config_invalid({"codex"})},
       "Open Edit Agent in the Tavrel app for the Tavrel-managed fields; fix the external CLI "
       "config files manually and restart the agent."},
  };
  for (const auto& c : cases) EXPECT_EQ(closing_sentence(c.requirements), c.sentence);
}

// The agent name is inserted as given, "*" included. The body has a bold headline, one "- " bullet
// per requirement in list order, a blank line, the closing sentence, another blank line, and a
// fence tagged tavrel:config-nudge that holds to_json_text.
TEST(SetupNudge, BodyHasHeadlineBulletsClosingAndTheJsonBlock) {
  const SetupPayload payload{"Ada *bot*", "abc", {kEnv, kField}};
  EXPECT_EQ(
      payload.nudge_body(),
      "**Ada *bot*** needs configuration before it can respond:\n"
      "- set `OPENAI_API_KEY` in Edit Agent → Environment variables\n"
      "- set the **model** field in Edit Agent dropdowns\n\n"
      "Open Edit Agent in the Tavrel app to set these.\n\n"
      "```tavrel:config-nudge\n"
      R"({"agent_name":"Ada *bot*","agent_pubkey":"abc","requirements":[)"
      R"({"surface":"env_key","key":"OPENAI_API_KEY"},{"surface":"normalized_field","field":"model"}]})"
      "\n```");

  // An empty requirement list gives a one-line headline with a fixed sentence and no bullets or
  // closing sentence. The JSON block still follows, with an empty requirements array.
  const SetupPayload empty{"Ada", "abc", {}};
  EXPECT_EQ(
      empty.nudge_body(),
      "**Ada** needs configuration before it can respond. Open Edit Agent to configure it.\n\n"
      "```tavrel:config-nudge\n"
      R"({"agent_name":"Ada","agent_pubkey":"abc","requirements":[]})"
      "\n```");
}

// Keys may come in any order and unknown keys are dropped at both levels. The surface tag may come
// last. An availability given as a one-key map with a null value reads the same as the bare
// string. Output always uses the fixed key order shown below.
TEST(SetupPayloadRead, AcceptedFormsAndTheBlockKeepsOnlyKnownKeysInOrder) {
  // Keys reordered, unknown keys at both levels, the tag last, an availability as a map.
  const std::string object = R"({
    "requirements": [
      {"availability": {"cli_missing": null}, "extra": [1, {"x": 2}], "setup_copy": "c",
       "probe_args": ["claude", "--version"], "surface": "cli_login"},
      {"surface": "git_bash", "note": "ignored"},
      {"audience": "owner", "reason_code": "offline", "status": "unavailable",
       "capability": "orv", "surface": "native_capability"},
      {"diagnostic": "d", "setup_copy": "s", "probe_args": [], "surface": "cli_config_invalid"}
    ],
    "version": 7,
    "agent_pubkey": "k",
    "agent_name": "Zoë \"q\"\\\u0001"
  })";
  // The result has two layers. The outer one is either success or an error string; on success, the
  // inner one says whether a payload exists.
  auto read = SetupPayload::from_raw_env_value(object);
  ASSERT_TRUE(read) << read.error();
  ASSERT_TRUE(*read);
  EXPECT_EQ(
      (*read)->to_json_text(),
      R"({"agent_name":"Zoë \"q\"\\\u0001","agent_pubkey":"k","requirements":[)"
      R"({"surface":"cli_login","probe_args":["claude","--version"],"setup_copy":"c","availability":"cli_missing"},)"
      R"({"surface":"git_bash"},)"
      R"({"surface":"native_capability","capability":"orv","status":"unavailable","reason_code":"offline","audience":"owner"},)"
      R"({"surface":"cli_config_invalid","probe_args":[],"setup_copy":"s","diagnostic":"d"}]})");

  // The array form, three values in field order; surrounding white space is fine.
  auto array =
      SetupPayload::from_raw_env_value(R"( ["Ada", "k", [{"surface": "env_key", "key": "K"}]] )");
  // The array form is positional: agent_name, agent_pubkey, requirements, and it must have exactly
  // three elements, as the length errors below show.
  ASSERT_TRUE(array && *array);
  EXPECT_EQ(**array, (SetupPayload{"Ada", "k", {{EnvKey{"K"}}}}));

  // Written and read again, a payload is the same.
  auto again = SetupPayload::from_raw_env_value((*read)->to_json_text());
  // Reading the written text back gives an equal payload, so to_json_text loses nothing that
  // from_raw_env_value keeps.
  ASSERT_TRUE(again && *again);
  EXPECT_EQ(**again, **read);
}

// An unset variable, an empty value and bytes that are not UTF-8 all read successfully as "no
// payload" rather than as an error. A value of only spaces, by contrast, is malformed (see the
// last row below).
TEST(SetupPayloadRead, NoPayloadWhenUnsetEmptyOrNotUtf8) {
  for (std::optional<std::string_view> raw :
       {std::optional<std::string_view>{}, std::optional<std::string_view>{""},
        std::optional<std::string_view>{"\xff\xfe"}}) {
    auto read = SetupPayload::from_raw_env_value(raw);
    ASSERT_TRUE(read);
    EXPECT_FALSE(*read);
  }
}

TEST(SetupPayloadRead, MalformedPayloadsGiveTheFixedWording) {
  const std::string ok_req = R"({"surface":"env_key","key":"K"})";
  // This wraps a requirements fragment in an otherwise valid document, so each row tests one fault
  // in a single requirement.
  auto doc = [](std::string requirements) {
    return R"({"agent_name":"a","agent_pubkey":"k","requirements":[)" + requirements + "]}";
  };
  struct Case {
    std::string raw;
    // A "…" row pins no wording; it only requires some message after the prefix.
    std::string
        message;  // after "malformed TAVREL_ACP_SETUP_PAYLOAD: "; a prefix when it ends in "…"
  };
  // Duplicate keys are rejected at both levels, even though unknown keys are ignored. Text after a
  // complete document is rejected, and so is a document of only white space. A multi-key
  // availability map, or one whose value is not null, is also rejected.
  const Case cases[] = {
      {doc(R"({"key":"K"})"), "missing field `surface`"},
      {doc(R"({"surface":"env_var","key":"K"})"),
       "unknown variant `env_var`, expected one of `normalized_field`, `env_key`, `cli_login`, "
       "`cli_config_invalid`, `git_bash`, `native_capability`"},
      {doc(R"({"surface":7})"), "invalid type: integer `7`, expected variant identifier"},
      {doc(R"("env_key")"),
       "invalid type: string \"env_key\", expected internally tagged enum RequirementPayload"},
      {doc(R"({"surface":"env_key"})"), "missing field `key`"},
      {doc(R"({"surface":"env_key","key":true})"),
       "invalid type: boolean `true`, expected a string"},
      {doc(R"({"surface":"cli_login","probe_args":"x","setup_copy":"","availability":"available"})"),
       "invalid type: string \"x\", expected a sequence"},
      {doc(R"({"surface":"cli_login","probe_args":[],"setup_copy":"","availability":"gone"})"),
       "unknown variant `gone`, expected one of `available`, `adapter_missing`, "
       "`adapter_outdated`, `cli_missing`, `not_installed`"},
      {doc(R"({"surface":"cli_login","probe_args":[],"setup_copy":"","availability":{"available":null,"cli_missing":null}})"),
       "invalid value: map, expected map with a single key"},
      {doc(R"({"surface":"cli_login","probe_args":[],"setup_copy":"","availability":1.5})"),
       "invalid type: floating point `1.5`, expected string or map"},
      {doc(R"({"surface":"cli_login","probe_args":[],"setup_copy":"","availability":{"available":1}})"),
       "invalid type: integer `1`, expected unit"},
      {doc(ok_req) + " x", "…"},
      {R"({"agent_name":"a","agent_name":"b","agent_pubkey":"k","requirements":[]})",
       "duplicate field `agent_name`"},
      {doc(R"({"surface":"env_key","key":"K","key":"L"})"), "duplicate field `key`"},
      {R"({"agent_name":"a","requirements":[]})", "missing field `agent_pubkey`"},
      {R"({"agent_name":"a","agent_pubkey":"k","requirements":{}})",
       "invalid type: map, expected a sequence"},
      {R"(["a","k"])", "invalid length 2, expected struct SetupPayload with 3 elements"},
      {R"(["a","k",[],null])", "invalid length 4, expected struct SetupPayload with 3 elements"},
      {R"("payload")", "invalid type: string \"payload\", expected struct SetupPayload"},
      {"null", "invalid type: null, expected struct SetupPayload"},
      {"   ", "…"},
  };
  for (const auto& c : cases) {
    auto read = SetupPayload::from_raw_env_value(c.raw);
    ASSERT_FALSE(read) << c.raw;
    const std::string prefix = "malformed TAVREL_ACP_SETUP_PAYLOAD: ";
    // rfind with a start position of 0 can only match at index 0, so this checks that the error
    // starts with the prefix.
    ASSERT_EQ(read.error().rfind(prefix, 0), 0u) << read.error();
    if (c.message == "…") {
      // For "…" rows, this only checks that the error is longer than the prefix.
      EXPECT_GT(read.error().size(), prefix.size()) << c.raw;
    } else {
      // For all other rows, everything after the prefix must equal the expected message exactly.
      EXPECT_EQ(read.error().substr(prefix.size()), c.message) << c.raw;
    }
  }
}

}  // namespace
}  // namespace tavrel::setup_mode
