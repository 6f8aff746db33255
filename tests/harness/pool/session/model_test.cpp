// The model and the permission mode of a new session, against the ACP SDK test agent: which
// request each offered model gets, what the session response becomes, the refusal of an
// unoffered model, every failure of the two requests and its log line.
#include "pool/session/model.hpp"

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "observer.hpp"
#include "sdk_agent.hpp"

namespace tavrel::pool {
namespace {

using namespace std::chrono_literals;
using log::Level;
using nlohmann::json;

// A session response that offers models through a config option of category "model", currently
// "m-small"; the "selector" case expects session/set_config_option to switch it to "m-large".
const json kModelSelector = {
    {"configOptions",
     json::array({{{"id", "model"},
                   {"name", "Model"},
                   {"category", "model"},
                   {"type", "select"},
                   {"currentValue", "m-small"},
                   {"options", json::array({{{"value", "m-small"}, {"name", "Small"}},
                                            {{"value", "m-large"}, {"name", "Large"}}})}}})}};
// The legacy "models" shape, with currentModelId "a" and availableModels "a" and "b"; a model
// offered this way is switched through session/set_model.
const json kLegacyModelList = {
    {"models",
     {{"currentModelId", "a"},
      {"availableModels",
       json::array({{{"modelId", "a"}, {"name", "A"}}, {{"modelId", "b"}, {"name", "B"}}})}}}};
// Model ids that carry an effort in brackets; under the codex-acp agent name, a configured "o3" is
// expected to be sent and recorded as "o3[high]".
const json kCodexModels = {
    {"models",
     {{"currentModelId", "gpt-5[high]"},
      {"availableModels", json::array({{{"modelId", "gpt-5[low]"}, {"name", "g low"}},
                                       {{"modelId", "gpt-5[high]"}, {"name", "g high"}},
                                       {{"modelId", "o3[low]"}, {"name", "o low"}},
                                       {{"modelId", "o3[high]"}, {"name", "o high"}}})}}}};
// The modes the agent offers. Only "default" and "dontAsk" are listed, so Plan counts as not
// offered and is never sent.
const json kModes = {
    {"modes",
     {{"currentModeId", "default"},
      {"availableModes", json::array({{{"id", "default"}, {"name", "Default"}},
                                      {{"id", "dontAsk"}, {"name", "Don't ask"}}})}}}};

// One runtime, observer bus and log capture serve every case of a test, so each loop clears the
// logs before its case runs.
class SessionModel : public ::testing::Test {
 protected:
  // Opens a session on an SDK agent started with `args` and runs `step` on it.
  template <class Step>
  void with_session(test::SdkAgent& agent, Step step) {
    // block_on runs the coroutine to completion. The lambda captures by reference, so `agent` and
    // `step` outlive it.
    rt.block_on([&]() -> runtime::awaitable<void> {
      auto [client, init] = co_await agent.start();
      // The bus is attached before the session opens, so the control results the step emits show
      // up in bus.snapshot().
      client.observer = bus;
      // "/tmp" is the working directory and every optional argument is left empty. The agent
      // answers with the JSON given to --session, under the session id "peer-session-1" that the
      // tests expect.
      auto opened = co_await client.session_new_in_conversation(
          "/tmp", {}, std::monostate{}, std::nullopt, std::nullopt, std::nullopt);
      // The error text is printed first because SESSION_CO_ASSERT only reports the condition, then
      // throws and ends the coroutine before shutdown.
      if (!opened) ADD_FAILURE() << opened.error().to_string();
      SESSION_CO_ASSERT(opened.has_value());
      co_await step(client, *opened);
      // Reached only when the step returns normally; a failed SESSION_CO_ASSERT skips it.
      co_await client.shutdown();
    }());
  }

  // Keeps the records whose level and target both match exactly, in capture order. Tests compare
  // the whole vector, so any extra line at that level and target fails them.
  std::vector<std::string> messages(Level level, std::string_view target) const {
    std::vector<std::string> out;
    for (const auto& r : logs.records()) {
      if (r.level == level && r.target == target) out.push_back(r.message);
    }
    return out;
  }

  runtime::Runtime rt{runtime::Runtime::Options{.worker_threads = 2, .blocking_threads = 2}};
  observer::ObserverHandle bus = observer::ObserverHandle::in_process();
  // Captures at "trace", so info, warn and error records all reach messages().
  log::CaptureSink logs{"trace"};
};

// Each offered shape is switched through its own request. The test checks the params the agent
// read, the session response afterwards and the single info line.
TEST_F(SessionModel, EachOfferedModelIsSwitchedThroughTheRequestThatOffersIt) {
  struct Case {
    const char* name;
    json session;
    std::string agent_name;
    std::string model;
    std::string method;  // the request the agent receives
    json params;         // its parameters besides the session id
    std::string label;
    json answer;          // what the agent answers
    std::string current;  // the session response's model afterwards
  };
  // The agent's answer to set_config_option: the model option now at "m-large", with the same
  // options. The response's configOptions[0].currentValue is then expected to read "m-large".
  const json selector_answer = {
      {"configOptions",
       json::array({{{"id", "model"},
                     {"category", "model"},
                     {"type", "select"},
                     {"currentValue", "m-large"},
                     {"options", kModelSelector["configOptions"][0]["options"]}}})}};
  const Case cases[] = {
      {"selector",
       kModelSelector,
       "some-agent",
       "m-large",
       "session/set_config_option",
       {{"configId", "model"}, {"value", "m-large"}},
       "configOption (configId=model)",
       selector_answer,
       "m-large"},
      {"legacy list",
       kLegacyModelList,
       "some-agent",
       "b",
       "session/set_model",
       {{"modelId", "b"}},
       "set_model",
       json::object(),
       "b"},
      {"bracketed effort",
       kCodexModels,
       "@agentclientprotocol/codex-acp",
       "o3",
       "session/set_model",
       {{"modelId", "o3[high]"}},
       "set_model",
       json::object(),
       "o3[high]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    logs.clear();
    // The method picks the agent option that scripts the answer. For set_model the answer is an
    // empty object, yet currentModelId is still expected to change, so it must take the chosen id
    // rather than the answer.
    const std::string answer_option =
        c.method == "session/set_model" ? "--set-model" : "--set-config-option";
    test::SdkAgent agent({"--session", c.session.dump(), answer_option, c.answer.dump()});
    with_session(
        agent,
        [&](acp::AcpClient& client, acp::SessionNewResponse& opened) -> runtime::awaitable<void> {
          // A copy, because apply_configured_model rewrites the response it is given.
          json response = opened.result;
          // A named choice: g++ 12 mishandles a braced temporary inside a co_await expression.
          const ModelChoice choice{.model = c.model, .agent_name = c.agent_name};
          auto applied =
              co_await apply_configured_model(client, opened.session_id, response, choice);
          if (!applied) ADD_FAILURE() << applied.error().to_string();
          SESSION_CO_ASSERT(applied.has_value());
          // A value of true means a switch request was sent and accepted.
          EXPECT_TRUE(*applied);
          if (c.method == "session/set_model") {
            EXPECT_EQ(response["models"]["currentModelId"], c.current);
          } else {
            EXPECT_EQ(response["configOptions"][0]["currentValue"], c.current);
          }
        });
    // Exactly one request of that method is expected: the case's params plus the session id. A
    // second request would fail the vector comparison.
    json expected = c.params;
    expected["sessionId"] = "peer-session-1";
    EXPECT_EQ(agent.params_of(c.method), std::vector<json>{expected});
    // The line names the configured model ("o3", not "o3[high]") and the route label, such as
    // "configOption (configId=model)".
    EXPECT_EQ(messages(Level::kInfo, kModelLogTarget),
              std::vector<std::string>{"applied model " + c.model + " via " + c.label +
                                       " on session peer-session-1"});
  }
}

// unoffered_model_error is a pure check on the response. It refuses only when a non-empty catalog
// exists and the model is neither switched at run time nor inherited.
TEST_F(SessionModel, AnUnofferedModelFailsOnlyAgainstACatalogWhenItIsTheAgentsOwnSetting) {
  // Both catalog shapes are present, but neither offers anything, so this case passes like "no
  // catalog".
  const json empty_catalog = {
      {"configOptions", json::array({{{"id", "x"}, {"options", json::array()}}})},
      {"models", {{"availableModels", json::array()}}}};
  // A config option of category "mode" with one option still counts as a catalog, so an absent
  // model is refused.
  const json other_category = {
      {"configOptions", json::array({{{"id", "mode"},
                                      {"category", "mode"},
                                      {"options", json::array({{{"value", "fast"}}})}}})}};
  struct Case {
    const char* name;
    json response;
    bool switched, inherited;
    bool refused;
  };
  const Case cases[] = {
      {"model selector catalog", kModelSelector, false, false, true},
      {"legacy catalog", kLegacyModelList, false, false, true},
      {"a catalog of any category", other_category, false, false, true},
      {"switched at run time", kModelSelector, true, false, false},
      {"inherited", kModelSelector, false, true, false},
      {"no catalog", json::object(), false, false, false},
      {"empty catalogs", empty_catalog, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto checked = unoffered_model_error(c.response, ModelChoice{.model = "m-huge",
                                                                 .agent_name = "some-agent",
                                                                 .switched = c.switched,
                                                                 .inherited = c.inherited});
    // A value means the model is allowed to proceed; only the refused cases carry an error.
    ASSERT_EQ(checked.has_value(), !c.refused);
    if (c.refused) {
      const auto* error = checked.error().get_if<acp::AcpError::AgentError>();
      ASSERT_NE(error, nullptr);
      EXPECT_EQ(error->code, -32602);
      EXPECT_EQ(error->message,
                "The configured model 'm-huge' is not available in some-agent. Choose the correct "
                "agent runtime and a model it supports in the agent settings");
    }
  }
  // A model the catalog does offer after all passes.
  EXPECT_TRUE(
      unoffered_model_error(kLegacyModelList, ModelChoice{.model = "b", .agent_name = "x"}));
}

// The full apply path for a model no catalog offers: the warning lines, the recorded control
// result, and refusal or fallback to the agent's default, with no switch request ever sent.
TEST_F(SessionModel, AnUnofferedModelIsWarnedRecordedAndRefusedOrLeftToTheAgent) {
  struct Case {
    const char* name;
    json session;
    bool inherited;
    const char* error;  // nullptr: the session keeps the agent's default model
    std::size_t warnings;
  };
  // With a catalog, the model is refused. Without one, a single warning is logged and the session
  // keeps its default. When the model is inherited, a second warning about the global default is
  // logged and the session proceeds.
  const Case cases[] = {
      {"catalog", kLegacyModelList, false,
       "The configured model 'm-huge' is not available in some-agent. Choose the correct agent "
       "runtime and a model it supports in the agent settings",
       1},
      {"no catalog", json::object(), false, nullptr, 1},
      {"inherited", kLegacyModelList, true, nullptr, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    logs.clear();
    test::SdkAgent agent({"--session", c.session.dump()});
    std::size_t records_before = bus.snapshot().size();
    with_session(
        agent,
        [&](acp::AcpClient& client, acp::SessionNewResponse& opened) -> runtime::awaitable<void> {
          records_before = bus.snapshot().size();
          json response = opened.result;
          const ModelChoice choice{
              .model = "m-huge", .agent_name = "some-agent", .inherited = c.inherited};
          auto applied =
              co_await apply_configured_model(client, opened.session_id, response, choice);
          // The call fails only in the refused case; otherwise it returns false because nothing
          // was switched.
          EXPECT_EQ(applied.has_value(), c.error == nullptr);
          if (applied) {
            EXPECT_FALSE(*applied);
          }
          if (!applied && c.error != nullptr) {
            EXPECT_EQ(applied.error().to_string(),
                      acp::AcpError(acp::AcpError::AgentError{-32602, c.error}).to_string());
          }
          // In every case the response stays as the agent sent it.
          EXPECT_EQ(response, opened.result);
        });
    // The first warning is expected in all three cases; the second only when the model was
    // inherited.
    std::vector<std::string> warnings = {
        "desired model m-huge not found in agent's available models"};
    if (c.warnings == 2) {
      warnings.push_back(
          "the global default model m-huge is not one some-agent offers; it runs its own default");
    }
    EXPECT_EQ(messages(Level::kWarn, kModelLogTarget), warnings);
    std::vector<json> results;
    // Only control_result events count. The last one must report unsupported_model for "m-huge",
    // whether the session was refused or kept its default.
    for (const auto& e : bus.snapshot()) {
      if (e.kind == "control_result") results.push_back(e.payload);
    }
    ASSERT_FALSE(results.empty());
    EXPECT_EQ(
        results.back(),
        (json{{"type", "switch_model"}, {"status", "unsupported_model"}, {"modelId", "m-huge"}}));
    // Neither switch request reaches the agent in any of these cases.
    EXPECT_TRUE(agent.params_of("session/set_model").empty());
    EXPECT_TRUE(agent.params_of("session/set_config_option").empty());
  }
}

// Each way the set_model request can fail: the error it returns and the log line that goes with
// it, if any.
TEST_F(SessionModel, AFailedModelRequestFailsTheSessionWithItsOwnTextAndLogLine) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string error;  // the returned error's text
    Level level;
    std::string line;  // empty: no log line
  };
  // The same text is used both as the returned error and inside the log line.
  const std::string exited = acp::AcpError(acp::AcpError::AgentExited{}).to_string();
  // A timeout and an exited agent each log an error line. An agent refusal instead returns its
  // message prefixed with "Could not select the configured model 'b': " and logs nothing at error
  // level.
  const Case cases[] = {
      {"slow",
       {"--hang", "session/set_model"},
       acp::AcpError(acp::AcpError::Timeout{300ms}).to_string(),
       Level::kError,
       "model set via set_model timed out (300ms) — treating as fatal"},
      {"refused",
       {"--error", "session/set_model", R"({"code":-32602,"message":"no model b"})"},
       acp::AcpError(acp::AcpError::AgentError{
                         -32602, "Could not select the configured model 'b': no model b"})
           .to_string(),
       Level::kError,
       ""},
      {"agent gone",
       {"--exit", "session/set_model"},
       exited,
       Level::kError,
       "fatal error setting model b via set_model: " + exited},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    logs.clear();
    // The session always offers model "b" through the legacy list, so set_model is sent. The
    // case's options then script how the agent fails that method.
    std::vector<std::string> args = {"--session", kLegacyModelList.dump()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    test::SdkAgent agent(args);
    with_session(
        agent,
        [&](acp::AcpClient& client, acp::SessionNewResponse& opened) -> runtime::awaitable<void> {
          json response = opened.result;
          const ModelChoice choice{.model = "b", .agent_name = "x"};
          auto applied =
              co_await apply_configured_model(client, opened.session_id, response, choice, 300ms);
          SESSION_CO_ASSERT(!applied.has_value());
          EXPECT_EQ(applied.error().to_string(), c.error);
          // A failed request leaves the response untouched.
          EXPECT_EQ(response, opened.result);
        });
    // Only lines at the case's level are read; for "refused" this checks that no error line is
    // written.
    const auto lines = messages(c.level, kModelLogTarget);
    if (c.line.empty()) {
      EXPECT_TRUE(lines.empty());
    } else {
      EXPECT_EQ(lines, std::vector<std::string>{c.line});
    }
  }
}

// The kinds is_fatal_setup_error treats as fatal are io, AgentExited, Timeout, WriteTimeout and
// protocol. json, the idle, hard and cancel-drain timeouts, agent errors and broker errors are not
// fatal.
TEST(SessionSetupErrors, TheFatalSetIsIoAgentExitedTimeoutWriteTimeoutAndProtocol) {
  using E = acp::AcpError;
  const std::pair<E, bool> cases[] = {
      {E::io(std::make_error_code(std::errc::broken_pipe)), true},
      {E::json("bad"), false},
      {E(E::AgentExited{}), true},
      {E(E::IdleTimeout{1s}), false},
      {E(E::HardTimeout{1s}), false},
      {E(E::CancelDrainTimeout{1s}), false},
      {E(E::Timeout{1s}), true},
      {E(E::WriteTimeout{1s}), true},
      {E::protocol("bad"), true},
      {E(E::AgentError{-1, "no"}), false},
      {E(E::BrokerError{"c", "m"}), false},
  };
  for (const auto& [error, fatal] : cases) {
    // debug() names the row that failed.
    EXPECT_EQ(is_fatal_setup_error(error), fatal) << error.debug();
  }
}

// apply_permission_mode sends set_config_option only for a non-default mode the agent lists. An
// agent refusal is only warned about, and only a timeout or an exit fails the session.
TEST_F(SessionModel, ThePermissionModeIsSetOnlyWhenOfferedAndOnlyFatalFailuresCount) {
  struct Case {
    const char* name;
    config::PermissionMode mode;
    std::vector<std::string> args;
    bool sent;
    std::string error;  // empty: creation goes on
    Level level;
    std::string line;  // empty: no log line at all
  };
  const std::string exited = acp::AcpError(acp::AcpError::AgentExited{}).to_string();
  // Default and the unlisted Plan send nothing and log nothing. "dontAsk" is sent: a refusal warns
  // and creation goes on, while a hang or an exit returns the error and logs an error line.
  const Case cases[] = {
      {"default mode", config::PermissionMode::Default, {}, false, "", Level::kInfo, ""},
      {"mode not offered", config::PermissionMode::Plan, {}, false, "", Level::kInfo, ""},
      {"applied",
       config::PermissionMode::DontAsk,
       {},
       true,
       "",
       Level::kInfo,
       R"(applied permission mode "dontAsk" on session peer-session-1)"},
      {"refused",
       config::PermissionMode::DontAsk,
       {"--error", "session/set_config_option", R"({"code":-32603,"message":"nope"})"},
       true,
       "",
       Level::kWarn,
       R"(failed to set permission mode "dontAsk": )" +
           acp::AcpError(acp::AcpError::AgentError{-32603, "nope"}).to_string() +
           " — falling back to per-tool rejection"},
      {"slow",
       config::PermissionMode::DontAsk,
       {"--hang", "session/set_config_option"},
       true,
       acp::AcpError(acp::AcpError::Timeout{300ms}).to_string(),
       Level::kError,
       "permission mode set timed out (300ms) — treating as fatal"},
      {"agent gone",
       config::PermissionMode::DontAsk,
       {"--exit", "session/set_config_option"},
       true,
       exited,
       Level::kError,
       R"(fatal error setting permission mode "dontAsk": )" + exited},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    logs.clear();
    std::vector<std::string> args = {"--session", kModes.dump()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    test::SdkAgent agent(args);
    with_session(
        agent,
        [&](acp::AcpClient& client, acp::SessionNewResponse& opened) -> runtime::awaitable<void> {
          auto applied = co_await apply_permission_mode(client, opened.session_id, opened.result,
                                                        c.mode, 300ms);
          // A refused request still returns a value; only the fatal cases return an error.
          EXPECT_EQ(applied.has_value(), c.error.empty());
          if (!applied) {
            EXPECT_EQ(applied.error().to_string(), c.error);
          }
        });
    // When sent, exactly one set_config_option is expected: configId "mode", value "dontAsk", on
    // "peer-session-1".
    const auto sent = agent.params_of("session/set_config_option");
    if (c.sent) {
      EXPECT_EQ(sent, (std::vector<json>{{{"sessionId", "peer-session-1"},
                                          {"configId", "mode"},
                                          {"value", "dontAsk"}}}));
    } else {
      EXPECT_TRUE(sent.empty());
    }
    std::vector<std::string> lines;
    // Collects records at the permission target at every level, so an empty `line` means no line
    // at any level. messages() then confirms the single line has the expected level.
    for (const auto& r : logs.records()) {
      if (r.target == kPermissionLogTarget) lines.push_back(r.message);
    }
    if (c.line.empty()) {
      EXPECT_TRUE(lines.empty());
    } else {
      EXPECT_EQ(lines, std::vector<std::string>{c.line});
      EXPECT_EQ(messages(c.level, kPermissionLogTarget).size(), 1u);
    }
  }
}

// A mode counts only when availableModes is an array holding an entry whose string id equals the
// name exactly. A different case, a non-array list, a non-string id or a missing "modes" all yield
// false.
TEST(SessionModes, AModeIsSupportedOnlyWhenListedByExactId) {
  EXPECT_TRUE(agent_supports_mode(kModes, "dontAsk"));
  EXPECT_FALSE(agent_supports_mode(kModes, "dontask"));
  EXPECT_FALSE(agent_supports_mode(kModes, "plan"));
  EXPECT_FALSE(agent_supports_mode(json{{"modes", {{"availableModes", "dontAsk"}}}}, "dontAsk"));
  EXPECT_FALSE(agent_supports_mode(
      json{{"modes", {{"availableModes", json::array({{{"id", json::array({"dontAsk"})}}})}}}},
      "dontAsk"));
  EXPECT_FALSE(agent_supports_mode(json::object(), "dontAsk"));
}

}  // namespace
}  // namespace tavrel::pool
