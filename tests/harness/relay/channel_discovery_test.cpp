// Channel discovery: the two searches against the scripted server, the merge of member lists
// with metadata, and the channel-type rule.
#include "relay/channel_discovery.hpp"

#include <gtest/gtest.h>

#include "rest_support.hpp"

namespace tavrel::relay {

// gtest finds this printer by argument-dependent lookup, so it stays in the type's namespace
// rather than the anonymous one; failures then show name and type.
void PrintTo(const ChannelInfo& info, std::ostream* os) {
  *os << "{" << info.name << ", " << info.channel_type << "}";
}

namespace {

using log::Level;

const std::string kA = "3f2504e0-4f89-41d3-9a0c-0305e82c3301";
const std::string kB = "5b2f0b6e-1d0a-4c59-8a53-3a3a1b2c9e11";
const std::string kC = "9d1c7a52-0c3e-4f5b-b1a2-6e7f8091a2b3";

// value() throws on bad text, so a malformed constant fails the test at once.
base::Uuid uuid(const std::string& text) { return base::Uuid::parse(text).value(); }

// A tag as JSON (a braced list of two texts would read as an object member).
nlohmann::json tag(std::vector<nlohmann::json> values) { return nlohmann::json(values); }

// Only kind and tags are set, with no id or signature, so these events test parsing alone.
nlohmann::json event_with_tags(std::uint16_t kind, std::vector<nlohmann::json> tags) {
  nlohmann::json out = nlohmann::json::object();
  out["kind"] = kind;
  out["tags"] = nlohmann::json(tags);
  return out;
}

// The d tag naming the channel always comes first, and the kind is 39000.
nlohmann::json metadata(const std::string& channel, std::vector<nlohmann::json> extra_tags) {
  extra_tags.insert(extra_tags.begin(), tag({"d", channel}));
  return event_with_tags(39000, std::move(extra_tags));
}

TEST(ChannelTypeFromTags, HiddenOrDmThenPrivateElseStream) {
  struct Case {
    const char* tags;
    const char* type;
  };
  // Hidden or a "t" of "dm" gives dm, and the check is case-sensitive. Otherwise a private marker
  // or a "t" of "private" gives private, and anything else gives stream.
  const Case cases[] = {
      {R"([["t","dm"]])", "dm"},
      {R"([["hidden"],["t","private"]])", "dm"},
      {R"([["private"]])", "private"},
      {R"([["t","private"]])", "private"},
      {R"([["t","private"],["t"]])", "stream"},  // a "t" without value clears it
      {R"([["t","DM"]])", "stream"},
      {R"([["name","x"]])", "stream"},
      {R"([])", "stream"},
      {R"([["t","dm"],["t","stream"]])", "stream"},  // the last "t" counts
      {R"([7,[],[1,"dm"],["t",5],["private"]])", "private"},
      {R"({"t":"dm"})", "stream"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(channel_type_from_tags(nlohmann::json::parse(c.tags)), c.type) << c.tags;
  }
}

TEST(MergeDiscoveredChannels, ArchivedLeftOutAndMissingMetadataUnknown) {
  // kB is archived and left out. kC is kept although its archived value is "TRUE", and it has no
  // name. An id that is not a UUID, a channel that was not asked for, an event without tags and a
  // plain string are all ignored.
  const nlohmann::json answer = nlohmann::json::array({
      metadata(kA, {tag({"name", "general"}), tag({"archived", "false"})}),
      metadata(kB, {tag({"name", "old"}), tag({"archived", "true"})}),
      metadata(kC, {tag({"archived", "TRUE"}), tag({"private"})}),  // no name; kept
      metadata("not-a-uuid", {tag({"name", "x"})}),
      metadata("0c8a4ffb-7e1b-4c5d-9f0a-3b2c1d0e9f8a", {tag({"name", "not mine"})}),
      nlohmann::json::parse(R"({"kind":39000})"),  // no tags
      "garbage",
  });
  const base::Uuid missing = uuid("11111111-2222-4333-8444-555555555555");
  // kA is listed twice but yields one map entry; missing has no metadata, so both its fields are
  // unknown.
  auto result =
      merge_discovered_channels({uuid(kA), uuid(kB), uuid(kC), missing, uuid(kA)}, answer);
  const DiscoveredChannels expected = {
      {uuid(kA), {"general", "stream"}},
      {uuid(kC), {"unknown", "private"}},
      {missing, {"unknown", "unknown"}},
  };
  EXPECT_EQ(result, expected);
}

TEST(MergeDiscoveredChannels, ArchivedOnlyForTheExactValueTrue) {
  // A missing value, different case or a JSON boolean all count as not archived.
  for (const nlohmann::json& archived_tag : {tag({"archived", "false"}), tag({"archived"}),
                                             tag({"archived", "True"}), tag({"archived", true})}) {
    auto result = merge_discovered_channels(
        {uuid(kA)}, nlohmann::json::array({metadata(kA, {tag({"name", "n"}), archived_tag})}));
    EXPECT_EQ(result.size(), 1u) << archived_tag;
  }
  auto archived = merge_discovered_channels(
      {uuid(kA)}, nlohmann::json::array({metadata(kA, {tag({"archived", "true"})})}));
  EXPECT_TRUE(archived.empty());
}

TEST(MergeDiscoveredChannels, LaterEventDecidesAndNonArrayMeansNoMetadata) {
  const nlohmann::json answer =
      nlohmann::json::array({metadata(kA, {tag({"name", "first"})}),
                             metadata(kA, {tag({"name", "second"}), tag({"t", "dm"})})});
  EXPECT_EQ(merge_discovered_channels({uuid(kA)}, answer).at(uuid(kA)),
            (ChannelInfo{"second", "dm"}));
  // A non-array answer is read as no metadata at all, not as an error.
  EXPECT_EQ(merge_discovered_channels({uuid(kA)}, nlohmann::json::object()).at(uuid(kA)),
            (ChannelInfo{"unknown", "unknown"}));
}

// The fixture supplies the scripted server, the client keys, the captured logs, and the
// make_client, run and url helpers.
class DiscoverChannelsTest : public test::RestFixture {};

TEST_F(DiscoverChannelsTest, AsksForMemberListsThenMetadata) {
  // Members come from the d tags of kind-39002 events. The duplicate kA and the non-UUID "nope"
  // add nothing, and the 32-hex-digit text is parsed as a UUID without dashes.
  const nlohmann::json members = nlohmann::json::array({
      event_with_tags(39002, {tag({"d", kA}), tag({"p", keys->public_key().to_hex()}),
                              tag({"d", "nope"}), tag({"d", kA})}),
      event_with_tags(39002, {tag({"d", "5B2F0B6E5B2F0B6E5B2F0B6E5B2F0B6E"})}),
      nlohmann::json::parse(R"({"kind":39002})"),
  });
  // Scripted answers are served in order: the member search first, then the metadata search.
  server.script({.body = members.dump()});
  server.script({.body = nlohmann::json::array({metadata(kA, {tag({"name", "general"})})}).dump()});

  auto found = run(discover_channels(make_client()));
  ASSERT_TRUE(found) << found.error().to_string();
  // The UUID written with dashes and in lower case, as it appears in the second query.
  const base::Uuid b = uuid("5b2f0b6e-5b2f-0b6e-5b2f-0b6e5b2f0b6e");
  const DiscoveredChannels expected = {{uuid(kA), {"general", "stream"}},
                                       {b, {"unknown", "unknown"}}};
  EXPECT_EQ(*found, expected);

  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 2u);
  // Bodies are compared as exact text, so key order and the dashed UUID form matter.
  EXPECT_EQ(seen[0].body, R"([{"#p":[")" + keys->public_key().to_hex() + R"("],"kinds":[39002]}])");
  EXPECT_EQ(seen[1].body, R"([{"#d":[")" + kA + R"(","5b2f0b6e-5b2f-0b6e-5b2f-0b6e5b2f0b6e"],)" +
                              R"("kinds":[39000]}])");
  EXPECT_TRUE(logs.contains(Level::kDebug, kRelayLogTarget, "discovered 2 channel(s)"));
}

TEST_F(DiscoverChannelsTest, NoChannelMeansNoSecondQuery) {
  // No valid channel id leaves nothing to look up, so discovery returns an empty result without a
  // second request.
  server.script({.body = R"([{"kind":39002,"tags":[["d","not-a-uuid"]]}])"});
  auto found = run(discover_channels(make_client()));
  ASSERT_TRUE(found) << found.error().to_string();
  EXPECT_TRUE(found->empty());
  EXPECT_EQ(server.request_count(), 1u);
  EXPECT_TRUE(logs.contains(Level::kDebug, kRelayLogTarget, "discovered 0 channel(s)"));
}

TEST_F(DiscoverChannelsTest, FailuresOfEitherSearchFailDiscovery) {
  server.script({.body = R"({"events":[]})"});
  auto not_array = run(discover_channels(make_client()));
  ASSERT_FALSE(not_array);
  EXPECT_EQ(not_array.error().to_string(), "HTTP error: expected JSON array from /query (members)");

  server.script({.status = 404});
  auto refused = run(discover_channels(make_client()));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(),
            "HTTP error: POST " + url("/query") + " returned HTTP 404 Not Found");

  // This member event has no kind but still yields kA, so the metadata search runs and its 400 is
  // the error returned.
  server.script({.body = R"([{"tags":[["d",")" + kA + R"("]]}])"});
  server.script({.status = 400});
  auto second = run(discover_channels(make_client()));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().to_string(),
            "HTTP error: POST " + url("/query") + " returned HTTP 400 Bad Request");
}

}  // namespace
}  // namespace tavrel::relay
