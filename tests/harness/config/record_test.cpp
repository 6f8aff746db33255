/*
 * Tests how Config::from_args turns command-line arguments and environment variables into a
 * validated configuration record. It covers defaults and the one-line summary, exact validation
 * error texts, accepted boundary values, warnings logged for corrected input, prompt-file size
 * limits, wiping the private key, and field normalisation. Most cases go through build, which sets
 * variables under an EnvGuard, prepends the program name, runs try_parse_cli_args and then
 * Config::from_args. TempDir supplies real files for the prompt-file options and deletes them
 * afterwards. The warning checks keep only records logged under kTarget.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "base/log.hpp"
#include "config/config.hpp"
#include "harness/config/env_guard.hpp"

namespace tavrel::config {
namespace {

// Private key that build puts in TAVREL_PRIVATE_KEY and that the hand-built arguments pass
// directly; the key test asserts it yields kPubkey.
constexpr const char* kRecordKey =
    "0000000000000000000000000000000000000000000000000000000000000001";
// Hex public key the tests expect from kRecordKey; it appears in every summary and is compared
// with keys.public_key().to_hex().
constexpr const char* kPubkey = "79be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798";
// Log target carried by configuration warnings; the correction tests keep only warnings with this
// target, so logging from other code does not change their comparisons.
constexpr const char* kTarget = "tavrel_acp::config";
const std::string kHexKey(64, 'a');

using EnvList = std::vector<std::pair<std::string, std::string>>;

// Parses "tavrel-acp args..." (the key comes from TAVREL_PRIVATE_KEY unless given) and builds
// the record.
expected<Config, ConfigError> build(std::vector<std::string> args, const EnvList& env_values = {}) {
  // The guard restores the environment when build returns, so one case's variables never reach the
  // next; env_values are set after the key, so a case may override TAVREL_PRIVATE_KEY.
  test::EnvGuard env;
  env.set("TAVREL_PRIVATE_KEY", kRecordKey);
  for (const auto& [name, value] : env_values) env.set(name, value);
  // The parser treats argv[0] as the program name, so the options proper start at index 1.
  args.insert(args.begin(), "tavrel-acp");
  std::vector<char*> argv;
  // argv points into the strings of args, which lives until build returns, so the pointers stay
  // valid through the parse.
  for (auto& a : args) argv.push_back(a.data());
  auto parsed = try_parse_cli_args(static_cast<int>(argv.size()), argv.data());
  // A parse failure is reported as a test failure and then returned as a ConfigFile error with its
  // own text, so a validation case still fails its text comparison rather than passing.
  if (!parsed) ADD_FAILURE() << parsed.error().text;
  if (!parsed) return unexpected(ConfigError::config_file("parse failed"));
  return Config::from_args(std::move(*parsed));
}

// Gives failure messages something to print either way: "(built)" on success, otherwise the
// error's display text.
std::string error_text(const expected<Config, ConfigError>& r) {
  return r ? "(built)" : r.error().to_string();
}

// Scratch directory under /tmp, made unique by mkdtemp filling in the XXXXXX characters; the
// destructor removes the whole tree.
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/tavrel-config-test-XXXXXX";
    // mkdtemp writes into tmpl and returns a pointer to it, so path_ must copy the name before
    // tmpl goes out of scope.
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  // Binary mode writes bytes such as \xff\xfe and newlines unchanged; the temporary stream is
  // flushed and closed at the end of its statement, before the path is returned.
  std::string write(const std::string& name, const std::string& content) {
    auto p = path_ / name;
    std::ofstream(p, std::ios::binary) << content;
    return p.string();
  }
  // A path inside the directory that is never written, so any read of it fails with not-found.
  std::string missing() const { return (path_ / "missing.txt").string(); }

 private:
  std::filesystem::path path_;
};

// With only the key supplied, the summary lists every default in a fixed order; an empty mcp_cmd
// and model=(agent default) show how unset values are rendered.
TEST(ConfigRecord, DefaultsAndTheirSummary) {
  auto c = build({});
  ASSERT_TRUE(c) << error_text(c);
  EXPECT_EQ(c->summary(),
            std::string("relay=ws://localhost:3000 pubkey=") + kPubkey +
                " agent_cmd=goose acp mcp_cmd= keelbrook_mcp=disabled keelbrook_broker=absent "
                "idle_timeout=900s max_turn=7200s agents=1 heartbeat=0s subscribe=Mentions "
                "dedup=Queue meh=Steer ignore_self=true context_limit=12 max_turns_per_session=0 "
                "presence=true typing=true memory=true model=(agent default) "
                "permission_mode=dontAsk respond_to=owner-only");
  EXPECT_EQ(c->idle_timeout_secs, 900u);
  EXPECT_FALSE(c->date_time);
  EXPECT_FALSE(c->system_prompt);
  EXPECT_TRUE(c->agent_env.empty());
  EXPECT_FALSE(c->codex_network_access);
  EXPECT_EQ(c->reasoning, reasoning::ReasoningPolicy{});
}

// Exercises normalisation: the two allowlist keys differ only in case and spacing and count once,
// and the heartbeat of 86401 is capped.
TEST(ConfigRecord, SummaryOfAConfiguredRecord) {
  const std::string grant_id = "123e4567-e89b-12d3-a456-426614174000";
  auto c = build({"--agent-command",
                  "codex-acp",
                  "--agent-args",
                  "acp",
                  "--mcp-command",
                  "dev-mcp",
                  "--keelbrook-mcp-command",
                  " kb ",
                  "--model",
                  "gpt-x",
                  "--permission-mode",
                  "acceptEdits",
                  "--respond-to",
                  "allowlist",
                  "--respond-to-allowlist",
                  " " + std::string(64, 'A') + " ," + std::string(64, 'a'),
                  "--allowed-respond-to",
                  "owner-only,Allowlist, anyone",
                  "--no-presence",
                  "--no-ignore-self",
                  "--no-memory",
                  "--heartbeat-interval",
                  "86401",
                  "--multiple-event-handling",
                  "queue",
                  "--dedup",
                  "drop",
                  "--subscribe",
                  "all"},
                 {{"TAVREL_KEELBROOK_BROKER_ENDPOINT", " unix:/run/kb.sock "},
                  {"TAVREL_KEELBROOK_GRANT_ID", grant_id},
                  {"TAVREL_KEELBROOK_GRANT_TOKEN", std::string(64, 'f')}});
  ASSERT_TRUE(c) << error_text(c);
  // The capped heartbeat reads 86400s. allowed_respond_to comes out lowercased and sorted:
  // "owner-only,Allowlist, anyone" becomes [allowlist,anyone,owner-only]. The broker shows
  // attached because endpoint, grant id and grant token are all set.
  EXPECT_EQ(c->summary(),
            std::string("relay=ws://localhost:3000 pubkey=") + kPubkey +
                " agent_cmd=codex-acp  mcp_cmd=dev-mcp keelbrook_mcp=enabled "
                "keelbrook_broker=attached idle_timeout=900s max_turn=7200s agents=1 "
                "heartbeat=86400s subscribe=All dedup=Drop meh=Queue ignore_self=false "
                "context_limit=12 max_turns_per_session=0 presence=false typing=true "
                "memory=false model=gpt-x permission_mode=acceptEdits respond_to=allowlist(1) "
                "allowed_respond_to=[allowlist,anyone,owner-only]");
  // " AAA…A " and "aaa…a" both trim and lowercase to the same 64-character key, so the set holds
  // one entry and the summary shows allowlist(1).
  EXPECT_EQ(c->respond_to_allowlist, std::set<std::string>{std::string(64, 'a')});
  EXPECT_EQ(c->keelbrook_mcp_command, "kb");
  EXPECT_EQ(c->keelbrook_broker_endpoint, "unix:/run/kb.sock");
  EXPECT_EQ(c->keelbrook_grant_id->to_string(), grant_id);
  EXPECT_EQ(c->keelbrook_grant_token->expose(), std::string(64, 'f'));
  // With codex-acp as the agent command, the record enables network access and adds exactly one
  // agent environment entry, named CODEX_CONFIG.
  EXPECT_TRUE(c->codex_network_access);
  ASSERT_EQ(c->agent_env.size(), 1u);
  EXPECT_EQ(c->agent_env[0].first, "CODEX_CONFIG");
  // The grant token must never appear in the summary, even though it is stored in the record.
  EXPECT_EQ(c->summary().find(std::string(64, 'f')), std::string::npos);
}

// Each case must fail with kind ConfigFile and exactly its text after "config file error: ". Some
// texts show derived values. A max turn duration of 0 is raised to 60, so an idle timeout of 60
// fails as "60s must be less than 60s". Plain --dedup drop fails because the default handling is
// Steer. An empty allowlist variable yields one empty entry, quoted as ''.
TEST(ConfigRecord, ValidationFailuresCarryTheirTexts) {
  struct Case {
    std::vector<std::string> args;
    EnvList env;
    std::string text;
  } cases[] = {
      {{"--heartbeat-interval", "9"}, {}, "heartbeat interval must be 0 (disabled) or ≥10 seconds"},
      {{},
       {{"TAVREL_ACP_TURN_LIVENESS_SECS", "4"}},
       "turn liveness interval must be 0 (disabled) or ≥5 seconds"},
      {{"--agent-command", "   "}, {}, "agent_command must not be empty"},
      {{"--max-turn-duration", "604801"},
       {},
       "max_turn_duration (604801s) exceeds ceiling (604800s / 7 days)"},
      {{"--max-turn-duration", "600"},
       {},
       "idle_timeout (900s) must be less than max_turn_duration (600s)"},
      {{"--max-turn-duration", "0", "--idle-timeout", "60"},
       {},
       "idle_timeout (60s) must be less than max_turn_duration (60s)"},
      {{"--respond-to", "allowlist"},
       {},
       "--respond-to=allowlist requires --respond-to-allowlist with at least one pubkey"},
      {{"--respond-to", "allowlist", "--respond-to-allowlist", "abc"},
       {},
       "invalid pubkey in --respond-to-allowlist: 'abc' (must be exactly 64 hex characters)"},
      {{"--respond-to", "allowlist"},
       {{"TAVREL_ACP_RESPOND_TO_ALLOWLIST", ""}},
       "invalid pubkey in --respond-to-allowlist: '' (must be exactly 64 hex characters)"},
      // An owner key the gates could never match is refused, not left to drop every message.
      {{"--agent-owner", "npub1sg6plzptd64u62a878hep2kev88swjh3tw00gjsfl8f237lmu63q0uf63m"},
       {},
       "invalid pubkey in --agent-owner: "
       "'npub1sg6plzptd64u62a878hep2kev88swjh3tw00gjsfl8f237lmu63q0uf63m' (must be exactly 64 hex "
       "characters: the owner's public key in hex, not npub)"},
      {{},
       {{"TAVREL_ACP_AGENT_OWNER", " " + std::string(63, 'a') + " "}},
       "invalid pubkey in --agent-owner: ' " + std::string(63, 'a') +
           " ' (must be exactly 64 hex characters: the owner's public key in hex, not npub)"},
      {{"--agent-owner", std::string(63, 'a') + "g"},
       {},
       "invalid pubkey in --agent-owner: '" + std::string(63, 'a') +
           "g' (must be exactly 64 hex characters: the owner's public key in hex, not npub)"},
      {{"--respond-to", "anyone"},
       {{"TAVREL_ACP_ALLOWED_RESPOND_TO", "owner-only,allowlist"}},
       "respond_to 'anyone' is not permitted on this deployment "
       "(TAVREL_ACP_ALLOWED_RESPOND_TO=owner-only,allowlist)"},
      {{"--allowed-respond-to", "owner-only, everyone"},
       {},
       "invalid value in TAVREL_ACP_ALLOWED_RESPOND_TO: ' everyone' (valid values: owner-only, "
       "allowlist, anyone, nobody)"},
      {{"--reasoning-effort", std::string(129, 'x')},
       {},
       "reasoning effort must be an adapter option value of at most 128 characters"},
      {{"--reasoning-effort", " high"},
       {},
       "reasoning effort must be an adapter option value of at most 128 characters"},
      {{"--reasoning-effort", "hi.gh"},
       {},
       "reasoning effort must be an adapter option value of at most 128 characters"},
      {{"--reasoning-effort-by-task", "not json"},
       {},
       core::TaskReasoningPolicy::parse("not json").error()},
      {{"--dedup", "drop"},
       {},
       "--multiple-event-handling=steer (or interrupt/owner-interrupt) requires --dedup=queue. "
       "DedupMode::Drop discards events during the cancel drain window, producing incomplete "
       "merged prompts."},
      {{"--dedup", "drop", "--multiple-event-handling", "interrupt"},
       {},
       "--multiple-event-handling=steer (or interrupt/owner-interrupt) requires --dedup=queue. "
       "DedupMode::Drop discards events during the cancel drain window, producing incomplete "
       "merged prompts."},
      {{"--dedup", "drop", "--multiple-event-handling", "owner-interrupt"},
       {},
       "--multiple-event-handling=steer (or interrupt/owner-interrupt) requires --dedup=queue. "
       "DedupMode::Drop discards events during the cancel drain window, producing incomplete "
       "merged prompts."},
      {{},
       {{"TAVREL_KEELBROOK_BROKER_ENDPOINT", "unix:/x"}},
       "the Keelbrook broker endpoint, grant id, and grant token must be supplied together"},
      {{}, {{"TAVREL_KEELBROOK_GRANT_ID", "  "}}, "TAVREL_KEELBROOK_GRANT_ID is invalid"},
      {{},
       {{"TAVREL_KEELBROOK_GRANT_ID", "not-a-uuid"}},
       "TAVREL_KEELBROOK_GRANT_ID must be a UUID"},
      {{},
       {{"TAVREL_KEELBROOK_GRANT_TOKEN", std::string(63, 'a')}},
       "TAVREL_KEELBROOK_GRANT_TOKEN must be a 256-bit hexadecimal grant"},
      {{},
       {{"TAVREL_KEELBROOK_BROKER_ENDPOINT", std::string(513, 'e')}},
       "TAVREL_KEELBROOK_BROKER_ENDPOINT is invalid"},
      {{},
       {{"TAVREL_KEELBROOK_GRANT_TOKEN", "\xff"}},
       "TAVREL_KEELBROOK_GRANT_TOKEN must contain valid UTF-8"},
  };
  // ASSERT_FALSE ends the loop at the first case that unexpectedly builds, printing its expected
  // text to identify it.
  for (const auto& c : cases) {
    auto r = build(c.args, c.env);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().kind(), ConfigError::Kind::ConfigFile);
    EXPECT_EQ(r.error().to_string(), "config file error: " + c.text);
  }
}

// Values exactly at each limit must build: heartbeat 10 and liveness 5, 0 to disable both, 604800
// seconds (7 days), and a 128-character effort. Blank effort strings also build, as does drop with
// queue handling. Allowed respond-to names match regardless of case.
TEST(ConfigRecord, AcceptedBoundaries) {
  struct Case {
    std::vector<std::string> args;
    EnvList env;
  } cases[] = {
      {{"--heartbeat-interval", "10", "--turn-liveness-secs", "5"}, {}},
      {{"--heartbeat-interval", "0", "--turn-liveness-secs", "0"}, {}},
      {{"--max-turn-duration", "604800"}, {}},
      {{"--reasoning-effort", std::string(128, 'x')}, {}},
      {{"--reasoning-effort", "   "}, {}},
      {{"--reasoning-effort-by-task", "  "}, {}},
      {{"--dedup", "drop", "--multiple-event-handling", "queue"}, {}},
      {{"--respond-to", "nobody", "--allowed-respond-to", "Nobody"}, {}},
      {{"--respond-to", "owner-only"}, {{"TAVREL_ACP_ALLOWED_RESPOND_TO", "Owner-Only"}}},
  };
  for (const auto& c : cases) {
    auto r = build(c.args, c.env);
    // The first argument identifies the failing case; the environment-only case prints
    // --respond-to.
    EXPECT_TRUE(r) << c.args.front() << ": " << error_text(r);
  }
  // A blank effort is stored as no effort at all, not as an empty string.
  auto blank = build({"--reasoning-effort", "  "});
  ASSERT_TRUE(blank);
  EXPECT_EQ(blank->reasoning.default_effort, std::nullopt);
  // An effort with a hyphen, an underscore and a digit is kept as given, while "hi.gh" and " high"
  // were refused above.
  auto effort = build({"--reasoning-effort", "x-high_2"});
  ASSERT_TRUE(effort);
  EXPECT_EQ(effort->reasoning.default_effort, "x-high_2");
}

// Corrected input only logs warnings, so every case must still build; each list gives the expected
// warnings under kTarget in order. An empty list means no warning: 86400 sits exactly at the cap,
// and 32 hex digits without hyphens, or a braced UUID, count as valid channel UUIDs.
TEST(ConfigRecord, CorrectionsAreLoggedWithTheirFields) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> messages;
  } cases[] = {
      {{"--subscribe", "config", "--kinds", "9", "--channels", "x", "--no-mention-filter"},
       {"--kinds is ignored in config mode", "--channels is ignored in config mode",
        "--no-mention-filter is ignored in config mode",
        "--channels entry is not a valid UUID and will be ignored"}},
      {{"--idle-timeout", "30", "--turn-timeout", "45"},
       {"--turn-timeout / TAVREL_ACP_TURN_TIMEOUT is deprecated and ignored when --idle-timeout / "
        "TAVREL_ACP_IDLE_TIMEOUT is also set"}},
      {{"--turn-timeout", "45"},
       {"--turn-timeout / TAVREL_ACP_TURN_TIMEOUT is deprecated; use --idle-timeout / "
        "TAVREL_ACP_IDLE_TIMEOUT instead"}},
      {{"--idle-timeout", "0"}, {"idle timeout of 0 is invalid — using 1s minimum"}},
      {{"--max-turn-duration", "0", "--idle-timeout", "59"},
       {"max turn duration of 0 is invalid — using 60s minimum"}},
      {{"--respond-to-allowlist", "zz"},
       {"--respond-to-allowlist is ignored when --respond-to is not 'allowlist'"}},
      {{"--heartbeat-interval", "86400", "--turn-liveness-secs", "86400"}, {}},
      {{"--channels", "0123456789ABCDEF0123456789ABCDEF,{01234567-89ab-cdef-0123-456789abcdef}"},
       {}},
  };
  for (const auto& c : cases) {
    // The sink is created fresh in each iteration, before build, and read after it, so only that
    // case's records are compared.
    log::CaptureSink capture;
    auto r = build(c.args);
    ASSERT_TRUE(r) << error_text(r);
    std::vector<std::string> got;
    for (const auto& rec : capture.records()) {
      if (rec.level == log::Level::kWarn && rec.target == kTarget) got.push_back(rec.message);
    }
    EXPECT_EQ(got, c.messages) << c.args.front();
  }

  // A combined run checks the corrected values and the structured fields attached to each warning.
  log::CaptureSink capture;
  auto c = build({"--idle-timeout", "30", "--turn-timeout", "45", "--channels", "general",
                  "--heartbeat-interval", "86401", "--turn-liveness-secs", "90000"});
  ASSERT_TRUE(c);
  EXPECT_EQ(c->idle_timeout_secs, 30u);
  // Both 86401 and 90000 exceed 24h and are capped to 86400.
  EXPECT_EQ(c->heartbeat_interval_secs, 86400u);
  EXPECT_EQ(c->turn_liveness_secs, 86400u);
  // Although the warning says the entry will be ignored, the record still holds "general" as
  // given.
  EXPECT_EQ(c->channels, std::vector<std::string>{"general"});
  auto channel = capture.find(log::Level::kWarn, kTarget,
                              "--channels entry is not a valid UUID and will be ignored");
  ASSERT_EQ(channel.size(), 1u);
  // The warning carries the offending input as a "channel" field; the cap warnings keep the raw
  // interval text, not the capped value.
  EXPECT_EQ(channel[0].field("channel")->value, "general");
  auto hb = capture.find(log::Level::kWarn, kTarget,
                         "heartbeat interval exceeds 24h — capping at 86400s");
  ASSERT_EQ(hb.size(), 1u);
  EXPECT_EQ(hb[0].field("interval")->value, "86401");
  auto tl = capture.find(log::Level::kWarn, kTarget,
                         "turn liveness interval exceeds 24h — capping at 86400s");
  ASSERT_EQ(tl.size(), 1u);
  EXPECT_EQ(tl[0].field("interval")->value, "90000");

  // Without --idle-timeout, the deprecated --turn-timeout value of 45 becomes the idle timeout.
  auto turn_only = build({"--turn-timeout", "45"});
  ASSERT_TRUE(turn_only);
  EXPECT_EQ(turn_only->idle_timeout_secs, 45u);
  // An idle timeout of 0 is raised to the 1-second minimum.
  auto zero = build({"--idle-timeout", "0"});
  ASSERT_TRUE(zero);
  EXPECT_EQ(zero->idle_timeout_secs, 1u);
  // 0 is raised to 60, and idle 59 < 60 passes; the validation table shows idle 60 failing against
  // the same 60.
  auto zero_max = build({"--max-turn-duration", "0", "--idle-timeout", "59"});
  ASSERT_TRUE(zero_max);
  EXPECT_EQ(zero_max->max_turn_duration_secs, 60u);
}

// A phrase in the system prompt is replaced wherever it occurs, inline text wins over files, and
// each prompt file is bounded at 1 MB.
TEST(ConfigRecord, PromptFiles) {
  TempDir dir;
  const std::string sentence = "- Never sign in, sign up or start a trial anywhere.";
  const std::string replaced =
      "- Sign in only with the person's saved sign-ins (the ones you may use here); never sign "
      "up or start a trial anywhere.";
  // The sentence appears once after a newline and once mid-line; both copies must be replaced.
  auto system = dir.write("system.txt", "A\n" + sentence + "\nB " + sentence);
  auto c = build({"--system-prompt-file", system});
  ASSERT_TRUE(c) << error_text(c);
  EXPECT_EQ(c->system_prompt, "A\n" + replaced + "\nB " + replaced);

  // A prompt text wins and the file is never opened; --no-base-prompt skips the file too.
  // The parser refuses these pairs, so the record is built from arguments made by hand.
  CliArgs direct;
  direct.private_key = base::SecretString(kRecordKey);
  direct.agent_command = "goose";
  direct.system_prompt = sentence;
  direct.system_prompt_file = dir.missing();
  direct.heartbeat_prompt = "hb";
  direct.heartbeat_prompt_file = dir.missing();
  direct.no_base_prompt = true;
  direct.base_prompt_file = dir.missing();
  // Inline system and heartbeat text take precedence, and --no-base-prompt skips the base file, so
  // none of the missing files is opened and no Io error arises; replacement also applies to inline
  // text.
  auto no_open = Config::from_args(std::move(direct));
  ASSERT_TRUE(no_open) << error_text(no_open);
  EXPECT_EQ(no_open->system_prompt, replaced);
  EXPECT_EQ(no_open->heartbeat_prompt, "hb");
  EXPECT_FALSE(no_open->base_prompt);

  // 1048576 bytes is exactly the limit and is accepted; 1048577 is refused, and the error quotes
  // the path and that size.
  auto exact = dir.write("base.txt", std::string(1048576, 'b'));
  auto ok = build({"--base-prompt-file", exact});
  ASSERT_TRUE(ok) << error_text(ok);
  EXPECT_EQ(ok->base_prompt->size(), 1048576u);
  auto big = dir.write("big.txt", std::string(1048577, 'b'));
  EXPECT_EQ(error_text(build({"--base-prompt-file", big})),
            "config file error: base prompt file " + big + " exceeds 1 MB limit (1048577 bytes)");

  // Heartbeat prompt files are kept verbatim, with spaces and the trailing newline intact.
  auto heartbeat = dir.write("hb.txt", "  beat  \n");
  auto hb = build({"--heartbeat-prompt-file", heartbeat});
  ASSERT_TRUE(hb);
  EXPECT_EQ(hb->heartbeat_prompt, "  beat  \n");

  // For each prompt option, a missing file gives kind Io with the "failed to read file: " prefix,
  // and the text must not contain the path.
  for (const char* option :
       {"--system-prompt-file", "--heartbeat-prompt-file", "--base-prompt-file"}) {
    auto missing = build({option, dir.missing()});
    ASSERT_FALSE(missing) << option;
    EXPECT_EQ(missing.error().kind(), ConfigError::Kind::Io);
    EXPECT_EQ(missing.error().to_string().rfind("failed to read file: ", 0), 0u);
    EXPECT_EQ(missing.error().to_string().find(dir.missing()), std::string::npos);
  }
  // Bytes that are not valid UTF-8 are also reported as Io, not ConfigFile.
  auto binary = dir.write("bin.txt", "\xff\xfe");
  auto not_utf8 = build({"--system-prompt-file", binary});
  ASSERT_FALSE(not_utf8);
  EXPECT_EQ(not_utf8.error().kind(), ConfigError::Kind::Io);
}

// Every prompt file is read up to one byte past 1 MB: an endless or huge file costs no more.
TEST(ConfigRecord, PromptFilesAreReadNoFurtherThanTheirLimit) {
  TempDir dir;
  const std::string sparse = dir.write("sparse.txt", "");
  // Grows an empty file to 5 << 30 = 5 × 1073741824 = 5368709120 bytes without writing data, so
  // the size is real but the disk cost is small.
  std::filesystem::resize_file(sparse, 5ull << 30);
  const std::string exact = dir.write("exact.txt", std::string(1048576, 'p'));
  struct Option {
    const char* name;
    const char* label;
  } options[] = {{"--system-prompt-file", "system prompt file"},
                 {"--heartbeat-prompt-file", "heartbeat prompt file"},
                 {"--base-prompt-file", "base prompt file"}};
  for (const auto& o : options) {
    auto at_limit = build({o.name, exact});
    ASSERT_TRUE(at_limit) << o.name << ": " << error_text(at_limit);
    // For the sparse file the error reports its full size. /dev/zero never ends, so its reported
    // 1048577 (the limit + 1) is how far the read went before stopping.
    for (const auto& [path, size] : {std::pair<std::string, std::string>{sparse, "5368709120"},
                                     {"/dev/zero", "1048577"}}) {
      EXPECT_EQ(error_text(build({o.name, path})), "config file error: " + std::string(o.label) +
                                                       " " + path + " exceeds 1 MB limit (" +
                                                       size + " bytes)");
    }
  }
}

TEST(ConfigRecord, KeyIsParsedThenWipedFromTheArguments) {
  test::EnvGuard env;
  std::string nsec_or_hex = kRecordKey;
  std::vector<std::string> args = {"tavrel-acp", "--private-key", nsec_or_hex};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  // argc is 3: the program name, the option and its value.
  auto parsed = try_parse_cli_args(3, argv.data());
  ASSERT_TRUE(parsed);
  CliArgs cli = std::move(*parsed);
  // from_args takes the arguments by rvalue; cli stays a valid moved-from object, and the test
  // then checks that its private_key was emptied.
  auto c = Config::from_args(std::move(cli));
  ASSERT_TRUE(c);
  EXPECT_TRUE(cli.private_key.empty());  // scrubbed inside the consumed arguments
  EXPECT_EQ(c->keys.public_key().to_hex(), kPubkey);

  // A key that fails to parse gives kind KeyParse, and its argument is wiped all the same.
  CliArgs bad;
  bad.private_key = base::SecretString("not a key");
  auto r = Config::from_args(std::move(bad));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ConfigError::Kind::KeyParse);
  EXPECT_EQ(r.error().to_string().rfind("failed to parse nostr keys: ", 0), 0u);
  EXPECT_TRUE(bad.private_key.empty());
}

// agent_command is kept untrimmed, while the other text fields are trimmed or otherwise
// normalised. Agent args split on commas, with entries trimmed and empty ones dropped. The owner
// key is trimmed and lowercased. In the session title, \x07 is removed and the space run
// collapsed, so " Release\x07  planning " becomes "Release planning".
TEST(ConfigRecord, CopiedAndNormalisedFields) {
  auto c = build({"--agent-command", "  goose  ", "--agent-args", " acp ,, --verbose",
                  "--agent-owner", "  " + std::string(64, 'B') + " ", "--team-instructions",
                  "  be kind \n", "--session-title", " Release\x07  planning ", "--time-zone",
                  "America/Los_Angeles", "--no-typing", "--kinds", "9", "--config", "rules.toml"});
  ASSERT_TRUE(c) << error_text(c);
  EXPECT_EQ(c->agent_command, "  goose  ");
  EXPECT_EQ(c->agent_args, (std::vector<std::string>{"acp", "--verbose"}));
  EXPECT_EQ(c->agent_owner, std::string(64, 'b'));
  EXPECT_EQ(c->team_instructions, "be kind");
  EXPECT_EQ(c->session_title, "Release planning");
  ASSERT_TRUE(c->date_time);
  EXPECT_EQ(c->date_time->time_zone(), "America/Los_Angeles");
  EXPECT_FALSE(c->typing);
  EXPECT_EQ(c->kinds, std::vector<std::uint32_t>{9});
  EXPECT_EQ(c->config_path, "rules.toml");

  // Blank values become unset, except agent_owner, which becomes an empty string; a title made
  // only of a control character also counts as blank.
  auto blank = build({"--agent-owner", "   ", "--team-instructions", " ", "--session-title", "\x01",
                      "--keelbrook-mcp-command", "  "});
  ASSERT_TRUE(blank);
  EXPECT_EQ(blank->agent_owner, "");
  EXPECT_FALSE(blank->team_instructions);
  EXPECT_FALSE(blank->session_title);
  EXPECT_FALSE(blank->keelbrook_mcp_command);
}

// Display text adds a prefix per kind, debug() quotes the message with escaped quotes, and only Io
// errors have a cause, which is the error code's message.
TEST(ConfigError, DisplayDebugAndCause) {
  auto file = ConfigError::config_file("bad \"x\"");
  EXPECT_EQ(file.to_string(), "config file error: bad \"x\"");
  EXPECT_EQ(file.debug(), "ConfigFile(\"bad \\\"x\\\"\")");
  EXPECT_FALSE(file.cause());
  auto io = ConfigError::io(std::make_error_code(std::errc::no_such_file_or_directory));
  EXPECT_EQ(io.to_string(), "failed to read file: No such file or directory");
  EXPECT_EQ(io.cause(), "No such file or directory");
  EXPECT_EQ(ConfigError::key_parse("invalid secret key").debug(),
            "KeyParse(\"invalid secret key\")");
}

}  // namespace
}  // namespace tavrel::config
