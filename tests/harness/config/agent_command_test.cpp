/*
 * Tests the configuration helpers that turn an agent command into an identity and derive things
 * from it: the identity's default arguments, its default environment entries, and whether it gets
 * a network-access entry, which depends on the relay URL. They also cover WHATWG host extraction
 * from URLs, bounded reading of an environment variable, copying legacy variable names to current
 * ones, and cleaning and composing session titles. Most tests are tables checked row by row, with
 * the input streamed into the failure message. Tests that touch the environment hold a
 * test::EnvGuard, so every variable they set is restored when the test ends. The network test
 * captures log records through log::CaptureSink so it can check what each branch reports.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "base/log.hpp"
#include "config/agent_command.hpp"
#include "config/legacy_env.hpp"
#include "config/url_host.hpp"
#include "harness/config/env_guard.hpp"

namespace tavrel::config {
namespace {

using Args = std::vector<std::string>;

// The rows pin the identity rules. Surrounding spaces and directories go, case folds, and one
// trailing script or executable suffix is dropped, so a doubled suffix loses only the last one.
// Spaces and underscores become hyphens, and a trailing slash is passed over before the last
// component is taken. A suffix alone, blanks, or separators alone give an empty identity, while a
// tab inside the name is kept as it is.
TEST(AgentIdentity, NormalisesSpellingsOfOneAgent) {
  struct Case {
    std::string command;
    std::string identity;
  } cases[] = {
      {"goose", "goose"},
      {"  /usr/local/bin/goose  ", "goose"},
      {"C:\\Program Files\\Goose\\Goose.EXE", "goose"},
      {"codex.cmd", "codex"},
      {"codex.exe.bat", "codex.exe"},
      {"Claude Code", "claude-code"},
      {"claude_code_acp.BAT", "claude-code-acp"},
      {"tools/agents/", "agents"},
      {".exe", ""},
      {"", ""},
      {"   ", ""},
      {"/", ""},
      {"///", ""},
      {"npx codex-acp", "npx-codex-acp"},
      {"node_modules/.bin/codex-acp", "codex-acp"},
      {"my\tagent", "my\tagent"},
  };
  for (const auto& c : cases) {
    // Streaming the command names the failing row, since the table gives no other label.
    EXPECT_EQ(normalize_agent_command_identity(c.command), c.identity) << c.command;
  }
}

// The rows show three behaviours. An identity with a default gets "acp" when its arguments are
// empty or blank-only, and a caller's casing such as "ACP" is kept. The acp-style identities lose
// a lone "acp" in any case or padding but keep it when other arguments follow. Every identity
// trims its arguments and drops blank ones. The path row normalises to tavrel-agent, which is why
// its "acp" is removed.
TEST(AgentArgs, DefaultsAndCleaningByIdentity) {
  struct Case {
    std::string command;
    Args given;
    Args expected;
  } cases[] = {
      {"goose", {}, {"acp"}},
      {"goose", {"  ", ""}, {"acp"}},
      {"goose", {"ACP"}, {"ACP"}},
      {"goose", {"acp", "--verbose"}, {"acp", "--verbose"}},
      {"codex-acp", {"acp"}, {}},
      {"codex-acp", {"  Acp  "}, {}},
      {"codex-acp", {"acp", "x"}, {"acp", "x"}},
      {"claude-agent-acp", {}, {}},
      {"/opt/bin/Tavrel_Agent.exe", {"acp"}, {}},
      {"my-agent", {" a ", "", "b"}, {"a", "b"}},
      {"my-agent", {}, {}},
      {"my-agent", {"acp"}, {"acp"}},
      {"hermes", {}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(normalize_agent_args(c.command, c.given), c.expected) << c.command;
  }
}

TEST(AgentEnv, OnlyHermesIdentitiesSkipConfiguredMcp) {
  const std::vector<EnvEntry> hermes{{"HERMES_ACP_SKIP_CONFIGURED_MCP", "1"}};
  EXPECT_EQ(default_agent_env("hermes"), hermes);
  EXPECT_EQ(default_agent_env("/usr/bin/Hermes-ACP"), hermes);
  EXPECT_EQ(default_agent_env("hermes_agent.exe"), hermes);
  EXPECT_TRUE(default_agent_env("goose").empty());
  EXPECT_TRUE(default_agent_env("hermes-cli").empty());
}

// Only the code-agent identities get an entry, and only when the relay URL parses and has a host.
// The entry is one name/value pair holding a fixed JSON text. Each way of refusing leaves its own
// trace: a non-matching identity logs nothing, an unparsable URL logs a warning, and a URL without
// a host logs a different warning.
TEST(CodexNetworkEnv, GrantsNetworkOnlyForCodexWithARelayHost) {
  log::CaptureSink capture;
  auto entry = codex_network_env("codex-acp", "ws://localhost:3000");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->first, "CODEX_CONFIG");
  EXPECT_EQ(entry->second, R"({"sandbox_workspace_write":{"network_access":true}})");
  // The byte count pins the exact text, so added whitespace or a trailing newline would fail here
  // even if a JSON comparison would pass.
  EXPECT_EQ(entry->second.size(), 51u);
  auto debug = capture.find(log::Level::kDebug, "tavrel_acp::config",
                            "injecting CODEX_CONFIG network_access for relay host");
  ASSERT_EQ(debug.size(), 1u);
  // The debug record carries the parsed host, not the whole URL.
  EXPECT_EQ(debug[0].field("host")->value, "localhost");

  // Clearing the capture leaves only records from the next calls, so the emptiness check below
  // sees just the non-matching identity.
  capture.clear();
  EXPECT_FALSE(codex_network_env("goose", "ws://localhost:3000"));
  EXPECT_FALSE(codex_network_env("goose", "not a url"));
  // No record even for "not a url" shows that the identity is checked before any attempt to parse
  // the URL.
  EXPECT_TRUE(capture.records().empty());

  EXPECT_FALSE(codex_network_env("codex", "relay at home"));
  auto parse = capture.find(log::Level::kWarn, "tavrel_acp::config",
                            "codex network config: failed to parse relay URL — skipping injection");
  ASSERT_EQ(parse.size(), 1u);
  EXPECT_EQ(parse[0].field("relay_url")->value, "relay at home");
  // Only the presence of an error field is checked, because the parser's wording is not pinned
  // here.
  EXPECT_NE(parse[0].field("error"), nullptr);

  capture.clear();
  // A mailto URL parses but has no host (see the UrlHost table), so it reaches the second warning
  // instead of the parse-failure one.
  EXPECT_FALSE(codex_network_env("Codex.exe", "mailto:relay@example.com"));
  EXPECT_TRUE(capture.contains(log::Level::kWarn, "tavrel_acp::config",
                               "codex network config: no host in relay URL — skipping injection"));
}

// Expected answers checked against Node's URL (a WHATWG implementation).
TEST(UrlHost, FollowsTheWhatwgStandard) {
  // A row with parses set to false expects parse_url_host to fail. A row with parses set to true
  // and no host is a valid URL without a host, such as a mailto URL or a file URL naming
  // localhost. Worked rows show the rules. "127.1" fills the last three bytes from 1, giving
  // 127.0.0.1. 4294967295 is 2^32-1, so every byte is 255. [0:0:1:0:0:0:0:1] compresses its
  // longest zero run of four, not the leading run of two. Non-special schemes keep
  // percent-encoding instead of applying IDNA.
  struct Case {
    std::string url;
    bool parses;
    std::optional<std::string> host;
  } cases[] = {
      {"ws://localhost:3000", true, "localhost"},
      {"ws:foo", true, "foo"},
      {"wss://Relay.Example.COM/x", true, "relay.example.com"},
      {"WS://UP.com", true, "up.com"},
      {"ws:///x", true, "x"},
      {"ws:\\\\host\\path", true, "host"},
      {"  ws://trim.me  ", true, "trim.me"},
      {"ws://a\tb.com", true, "ab.com"},
      {"ws://%41.com", true, "a.com"},
      {"ws://u:p@h.com:1/", true, "h.com"},
      {"ws://bücher.de", true, "xn--bcher-kva.de"},
      {"ws://faß.de", true, "xn--fa-hia.de"},
      {"ws://a@b@c/", true, "c"},
      {"ws://EXAMPLE%2ecom", true, "example.com"},
      {"ws://1.2.3.4.", true, "1.2.3.4"},
      {"sc://ñ", true, "%C3%B1"},
      {"ws:?x", false, std::nullopt},
      {"ws://a.b.c.0x1", false, std::nullopt},
      {"ws://a..b", true, "a..b"},
      {"ws://-x-.com", true, "-x-.com"},
      {"ws://EXAMPLE.com.", true, "example.com."},
      {"ws://0x7f.1:80", true, "127.0.0.1"},
      {"ws://127.1", true, "127.0.0.1"},
      {"ws://4294967295", true, "255.255.255.255"},
      {"ws://[::1]:3000", true, "[::1]"},
      {"ws://[1:2:3:4:5:6:7:8]", true, "[1:2:3:4:5:6:7:8]"},
      {"ws://[::ffff:192.168.0.1]", true, "[::ffff:c0a8:1]"},
      {"ws://[1::]", true, "[1::]"},
      {"ws://[0:0:1:0:0:0:0:1]", true, "[0:0:1::1]"},
      {"file:///tmp/x", true, std::nullopt},
      {"file://localhost/x", true, std::nullopt},
      {"file://host/x", true, "host"},
      {"mailto:someone@example.com", true, std::nullopt},
      {"foo:bar", true, std::nullopt},
      {"foo://host/x", true, "host"},
      {"foo:///x", true, std::nullopt},
      {"foo://h%C3%A9/x", true, "h%C3%A9"},
      {"hello world", false, std::nullopt},
      {"relay.example.com", false, std::nullopt},
      {"/path/only", false, std::nullopt},
      {"ws://", false, std::nullopt},
      {"http://user@/x", false, std::nullopt},
      {"ws://:80", false, std::nullopt},
      {"foo://:80", false, std::nullopt},
      {"ws://1.2.3.256", false, std::nullopt},
      {"ws://1.2.3.4.5", false, std::nullopt},
      {"ws://0x100000000", false, std::nullopt},
      {"ws://09", false, std::nullopt},
      {"ws://foo.0x", false, std::nullopt},
      {"ws://foo.09", false, std::nullopt},
      {"ws://[::1", false, std::nullopt},
      {"ws://exa mple.com", false, std::nullopt},
      {"ws://a%zz", false, std::nullopt},
      {"ws://host:99999", false, std::nullopt},
      {"ws://host:12a", false, std::nullopt},
      {"ws://\u00ad/", false, std::nullopt},
  };
  for (const auto& c : cases) {
    auto parsed = parse_url_host(c.url);
    // ASSERT stops the row when the parse outcome is wrong, before the host is read from an empty
    // result.
    ASSERT_EQ(parsed.has_value(), c.parses) << c.url;
    if (parsed) {
      // The host is compared only for parsed rows, so a nullopt here means a URL that is valid but
      // has no host.
      EXPECT_EQ(parsed->host, c.host) << c.url;
    }
  }
}

// The result is an expected holding an optional. An unset variable succeeds with no value, while a
// set but blank value is refused. Values are trimmed before the 64-character limit applies. C0
// controls, DEL and C1 controls all give the generic "is invalid" error, while malformed UTF-8
// gets its own message.
TEST(BoundedOptionalEnv, TrimsAndRefusesBlankLongOrControlValues) {
  test::EnvGuard env;
  const std::string name = "TAVREL_TEST_BOUNDED";
  env.unset(name);
  // 64 is the maximum length. The rows accept exactly 64 characters, even inside padding, and
  // refuse 65.
  auto unset = bounded_optional_env(name, 64);
  ASSERT_TRUE(unset);
  EXPECT_FALSE(*unset);

  struct Case {
    std::string value;
    std::optional<std::string> accepted;  // none: the "is invalid" error
  } cases[] = {
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"  abc  ", "abc"},
      {std::string(64, 'a'), std::string(64, 'a')},
      {" " + std::string(64, 'a') + " ", std::string(64, 'a')},
      {std::string(65, 'a'), std::nullopt},
      {"a\nb", std::nullopt},
      {"a\x7f"
       "b",
       std::nullopt},
      {"a\xc2\x85"
       "b",
       std::nullopt},  // U+0085, a C1 control
  };
  for (const auto& c : cases) {
    env.set(name, c.value);
    auto got = bounded_optional_env(name, 64);
    if (c.accepted) {
      ASSERT_TRUE(got) << c.value;
      EXPECT_EQ(*got, c.accepted);
    } else {
      ASSERT_FALSE(got) << c.value;
      EXPECT_EQ(got.error(), name + " is invalid");
    }
  }
  // The bytes 0xFF and 0xFE never occur in UTF-8, so the value fails decoding before any other
  // check runs.
  env.set(name, "\xff\xfe");
  auto bad = bounded_optional_env(name, 64);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), name + " must contain valid UTF-8");
}

// Each legacy name is copied to its current name only when the current one is unset. An empty
// current value counts as set, while a current value that is not UTF-8 counts as unset and is
// replaced. A legacy value that is not UTF-8 is not copied, and the legacy variables themselves
// stay in place.
TEST(LegacyEnv, FeedsCurrentNamesOnlyWhenUnset) {
  test::EnvGuard env;
  env.set("TAVREL_ACP_PRIVATE_KEY", "legacy-key");
  env.set("PELMAR_KEELBROOK_GRANT_ID", "legacy-id");
  env.set("TAVREL_KEELBROOK_GRANT_ID", "");      // set, even empty: wins
  env.set("PELMAR_KEELBROOK_CHANNEL_TYPE", "");  // empty legacy value is copied too
  env.set("TAVREL_API_TOKEN", "\xff");           // not UTF-8: counts as unset
  env.set("TAVREL_ACP_API_TOKEN", "legacy-token");
  env.set("PELMAR_KEELBROOK_MCP_ARGS", "\xfe");  // not UTF-8: not copied

  propagate_legacy_env_vars();

  // getenv returns null for an unset variable, so the optional separates unset from an empty
  // value.
  auto get = [](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    return v ? std::optional<std::string>(v) : std::nullopt;
  };
  EXPECT_EQ(get("TAVREL_PRIVATE_KEY"), "legacy-key");
  EXPECT_EQ(get("TAVREL_ACP_PRIVATE_KEY"), "legacy-key");
  EXPECT_EQ(get("TAVREL_KEELBROOK_GRANT_ID"), "");
  EXPECT_EQ(get("TAVREL_KEELBROOK_CHANNEL_TYPE"), "");
  EXPECT_EQ(get("TAVREL_API_TOKEN"), "legacy-token");
  EXPECT_EQ(get("TAVREL_KEELBROOK_MCP_ARGS"), std::nullopt);
  // The EnvGuard unset this variable and no legacy value feeds it, so it stays unset.
  EXPECT_EQ(get("TAVREL_KEELBROOK_BROKER_ENDPOINT"), std::nullopt);
}

TEST(SessionTitle, CleansAndCuts) {
  // Control characters act like whitespace, runs of whitespace collapse to one space, and the ends
  // are trimmed.
  EXPECT_EQ(sanitize_session_title("   Release\x07  planning\nboard "), "Release planning board");
  // The limit is 80 characters, so 100 x's are cut to 80.
  EXPECT_EQ(sanitize_session_title(std::string(100, 'x')), std::string(80, 'x'));
  // The 81st character follows a space: the cut leaves a trailing space, which goes.
  EXPECT_EQ(sanitize_session_title(std::string(79, 'a') + " bcd"), std::string(79, 'a'));
  // Input made only of whitespace and controls yields no title at all, not an empty one.
  EXPECT_EQ(sanitize_session_title(" \t\x01\n\x7f "), std::nullopt);
  EXPECT_EQ(sanitize_session_title(""), std::nullopt);
  // Characters, not bytes: 80 two-byte letters stay whole.
  std::string accents;
  for (int i = 0; i < 90; ++i) accents += "\u00e9";
  // Ninety two-byte letters are cut to 80 characters, which is 160 bytes.
  EXPECT_EQ(sanitize_session_title(accents)->size(), 160u);
}

// The label is trimmed and joined to the base with a four-character separator: space, middle dot,
// space, hash. The whole result must fit in 80 characters. A 76-character base leaves no room for
// any label, so the separator is dropped too. A 75-character base leaves one character, which
// gives "l".
TEST(SessionTitle, ComposesBaseAndLabelWithinTheLimit) {
  EXPECT_EQ(compose_session_title("Ops", std::nullopt), "Ops");
  EXPECT_EQ(compose_session_title("Ops", "   "), "Ops");
  EXPECT_EQ(compose_session_title("Ops", "general"), "Ops \u00b7 #general");
  EXPECT_EQ(compose_session_title("Review", "design notes"), "Review \u00b7 #design notes");
  EXPECT_EQ(compose_session_title(std::string(76, 'b'), "label"), std::string(76, 'b'));
  EXPECT_EQ(compose_session_title(std::string(75, 'b'), "label"),
            std::string(75, 'b') + " \u00b7 #l");
  // A cut that ends at a space drops it: room for 2 characters of "a b" keeps "a".
  EXPECT_EQ(compose_session_title(std::string(74, 'b'), "a b"),
            std::string(74, 'b') + " \u00b7 #a");
}

}  // namespace
}  // namespace tavrel::config
