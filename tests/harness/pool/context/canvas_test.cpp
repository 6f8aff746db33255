// The channel canvas section: the check chain with its log lines, the rendered text, and the
// search under its time limit against a fake relay. The accepted canvas is signed by
// nostr-tools.
#include "pool/context/canvas.hpp"

#include <gtest/gtest.h>

#include "base/ascii.hpp"
#include "harness/pool/pool_fixture.hpp"
#include "support/node_peer.hpp"

namespace tavrel::pool {
namespace {

using namespace test;

const std::string kSecret = "7f7214f54b9d3cf6fc3f0d55392826736fa01f5109ea820a83ec9812bfbac0a9";
// Fixed created_at of the peer-signed canvas; the expected sections show it rendered as a UTC time
// string.
constexpr std::uint64_t kCanvasTime = 1797104713;  // 2026-12-12T19:45:13Z

// A canvas event of the channel, signed by nostr-tools.
const json& peer_canvas() {
  // Signed once through the nostr-tools peer and then cached. If the peer gives no answer, the
  // event is null JSON and the tests that need it fail their is_object check.
  static const json event = [] {
    const json templates =
        json::array({json{{"kind", 40100},
                          {"created_at", kCanvasTime},
                          {"tags", json::array({json::array({"h", kChannelText})})},
                          {"content", "# Plan\n- ship it"}}});
    auto answer = tavrel::test::run_nostr_peer(
        json{{"op", "sign"}, {"sk", kSecret}, {"templates", templates}});
    return answer ? (*answer)["events"][0] : json();
  }();
  return event;
}

// The expected four-line section for an event id and rendered time in channel kChannelText.
std::string section_for(const std::string& id, const std::string& time) {
  return "[Channel Canvas]\nCanvas revision (event ID): " + id + "\nLast modified: " + time +
         "\nFetch current content with: tavrel canvas get --channel " + kChannelText;
}

class CanvasTest : public PoolFixture {
 protected:
  json canvas(std::vector<nostr::Tag> tags, std::string content = "text",
              std::uint64_t created_at = kCanvasTime, std::uint16_t kind = 40100) {
    return signed_event(alice, kind, created_at, std::move(tags), std::move(content));
  }
  std::optional<std::string> section(const json& event) {
    return canvas_section_from_query_response({event}, kChannelText);
  }
};

TEST(RenderCanvasSection, FourLines) {
  EXPECT_EQ(render_canvas_section("ab", "2026-12-12T19:45:13Z", "c-d"),
            "[Channel Canvas]\nCanvas revision (event ID): ab\nLast modified: "
            "2026-12-12T19:45:13Z\nFetch current content with: tavrel canvas get --channel c-d");
}

TEST_F(CanvasTest, AcceptsAValidCanvas) {
  const json& event = peer_canvas();
  ASSERT_TRUE(event.is_object());
  // The section carries the event id and the rendered created_at, and acceptance logs exactly one
  // info line naming the channel and event_id.
  EXPECT_EQ(section(event), section_for(event["id"], "2026-12-12T19:45:13Z"));
  const auto injected = logs.find(Level::kInfo, "canvas::fetch",
                                  "injected channel canvas metadata section into system prompt");
  ASSERT_EQ(injected.size(), 1u);
  EXPECT_EQ(injected[0].field("channel")->value, kChannelText);
  EXPECT_EQ(injected[0].field("event_id")->value, event["id"]);

  // Only the first event counts; the last representable second is accepted.
  const json last = canvas({{"h", kChannelText}}, "x", kLastCanvasSecond);
  EXPECT_EQ(canvas_section_from_query_response({last, json("junk")}, kChannelText),
            section_for(last["id"], "+262142-12-31T23:59:59Z"));
  EXPECT_EQ(canvas_section_from_query_response({}, kChannelText), std::nullopt);
}

TEST_F(CanvasTest, EveryCheckHasItsLine) {
  const std::string h = "h";
  json altered = peer_canvas();
  ASSERT_TRUE(altered.is_object());
  altered["content"] = "# Plan\n- cancel it";
  json bad_sig = canvas({{h, kChannelText}});
  std::string sig = bad_sig["sig"];
  // Changing the first signature character keeps the hex well formed but breaks verification.
  sig[0] = sig[0] == 'a' ? 'b' : 'a';
  bad_sig["sig"] = sig;
  json no_sig = canvas({{h, kChannelText}});
  // Without sig the event fails to parse at all, before any signature check.
  no_sig.erase("sig");

  struct Case {
    std::string name;
    json event;
    Level level;
    std::string message;
    std::vector<std::pair<std::string, std::string>> fields;  // besides "channel"
  };
  // Every failing check logs one record on canvas::fetch with a channel field. Expected fields are
  // matched by prefix, because the id error goes on past "computed ". The h-tag match is exact and
  // case-sensitive, and neither an h tag without a value nor a d tag carrying the channel counts.
  // Only blank content logs at debug rather than warn.
  const std::vector<Case> cases = {
      {"malformed",
       no_sig,
       Level::kWarn,
       "canvas query returned a malformed event — emitting no section",
       {{"err", "missing field `sig`"}}},
      {"content altered",
       altered,
       Level::kWarn,
       "canvas event failed signature verification — emitting no section",
       {{"err", "invalid event id: computed "}}},
      {"bad signature",
       bad_sig,
       Level::kWarn,
       "canvas event failed signature verification — emitting no section",
       {{"err", "invalid schnorr signature"}}},
      {"kind",
       canvas({{h, kChannelText}}, "x", kCanvasTime, 40101),
       Level::kWarn,
       "canvas event has unexpected kind — emitting no section",
       {{"kind", "40101"}}},
      {"other channel",
       canvas({{h, "11111111-2222-4333-8444-555555555555"}}),
       Level::kWarn,
       "canvas event is missing expected h-tag — emitting no section",
       {}},
      {"upper-case channel",
       canvas({{h, base::ascii_uppercase(kChannelText)}}),
       Level::kWarn,
       "canvas event is missing expected h-tag — emitting no section",
       {}},
      {"h without value",
       canvas({{h}, {"d", kChannelText}}),
       Level::kWarn,
       "canvas event is missing expected h-tag — emitting no section",
       {}},
      {"blank",
       canvas({{h, kChannelText}}, " \n\t\xe3\x80\x80"),
       Level::kDebug,
       "latest canvas event has blank content — emitting no section",
       {}},
      {"i64 overflow",
       canvas({{h, kChannelText}}, "x", std::uint64_t{1} << 63),
       Level::kWarn,
       "canvas event created_at overflows i64 — emitting no section",
       {}},
      {"out of range",
       canvas({{h, kChannelText}}, "x", kLastCanvasSecond + 1),
       Level::kWarn,
       "canvas event has out-of-range created_at — emitting no section",
       {{"ts_secs", "8210266876800"}}},
  };
  for (const auto& c : cases) {
    // Cleared for each case so that exactly one record belongs to it.
    logs.clear();
    EXPECT_EQ(section(c.event), std::nullopt) << c.name;
    const auto records = logs.records();
    ASSERT_EQ(records.size(), 1u) << c.name;
    EXPECT_EQ(records[0].level, c.level) << c.name;
    EXPECT_EQ(records[0].target, "canvas::fetch") << c.name;
    EXPECT_EQ(records[0].message, c.message) << c.name;
    ASSERT_NE(records[0].field("channel"), nullptr) << c.name;
    EXPECT_EQ(records[0].field("channel")->value, kChannelText) << c.name;
    for (const auto& [name, value] : c.fields) {
      ASSERT_NE(records[0].field(name), nullptr) << c.name;
      EXPECT_TRUE(records[0].field(name)->value.starts_with(value))
          << c.name << ": " << records[0].field(name)->value;
    }
  }
}

TEST_F(CanvasTest, FetchSearchesOnceUnderItsLimit) {
  const json& event = peer_canvas();
  ASSERT_TRUE(event.is_object());
  // The same-channel event at kCanvasTime is newer than the one ten seconds before it. The newest
  // event belongs to another channel, so the expected section is the peer-signed one.
  relay->set_events(
      {canvas({{"h", kChannelText}}, "older", kCanvasTime - 10), event,
       canvas({{"h", "11111111-2222-4333-8444-555555555555"}}, "other", kCanvasTime + 5)});
  EXPECT_EQ(run(fetch_canvas_section(make_client(), kChannel, 400ms)),
            section_for(event["id"], "2026-12-12T19:45:13Z"));
  const auto seen = relay->requests();
  // One search per fetch: a single filter with the channel h-tag, kind 40100 and limit 1.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(
      seen[0].body,
      json::array(
          {{{"#h", json::array({kChannelText})}, {"kinds", json::array({40100})}, {"limit", 1}}}));

  // A read that times out, fails or answers no array leaves the section out; no second search.
  logs.clear();
  // Four scripted replies: one slower than the 400 ms limit, an HTTP 500, an object instead of an
  // array, and an empty array. Together with the first search that makes 5 requests. The empty
  // array is the only one that logs nothing, leaving 3 records.
  relay->script("/query", slow_reply());
  relay->script("/query", error_reply());
  relay->script("/query", body_reply(R"({"events":[]})"));
  relay->script("/query", body_reply("[]"));
  for (int i = 0; i < 4; ++i)
    EXPECT_EQ(run(fetch_canvas_section(make_client(), kChannel, 400ms)), std::nullopt);
  EXPECT_EQ(relay->requests().size(), 5u);
  const auto records = logs.records();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].message, "canvas fetch timed out — emitting no section");
  // The time limit is logged in milliseconds.
  EXPECT_EQ(records[0].field("timeout_ms")->value, "400");
  EXPECT_EQ(records[1].message,
            "canvas query failed: " + http_500_text() + " — emitting no section");
  EXPECT_EQ(records[2].message, "canvas query response is not a JSON array — emitting no section");
  for (const auto& r : records) {
    EXPECT_EQ(r.level, Level::kWarn);
    EXPECT_EQ(r.target, "canvas::fetch");
    EXPECT_EQ(r.field("channel")->value, kChannelText);
  }
}

}  // namespace
}  // namespace tavrel::pool
