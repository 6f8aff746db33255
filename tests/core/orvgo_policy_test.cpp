/*
 * Tests parse_policy, which reads an orvgo channel policy from JSON text, together with its
 * helpers bounded and is_repository_name. The builders start from minimal() and change one member
 * at a time, so each case trips exactly the check it targets. The tables check both acceptance and
 * the exact error text. Some cases also show which check wins when several could fail: an
 * over-long text fails on size even when it is garbage, an over-long array fails on bounds before
 * its shape is looked at, and an empty object fails on the version before the dispatch.
 */
#include <gtest/gtest.h>

#include <limits>

#include "core/orvgo.hpp"
#include "core/orvgo/policy.hpp"

namespace tavrel::core::orvgo::policy {
namespace {

using nlohmann::json;

// Expected error texts, compared for exact equality with policy.error(), so any change of wording
// in the parser must be made here too.
constexpr std::string_view kTooLarge = "orvgo channel policy is too large";
constexpr std::string_view kNotJson = "orvgo channel policy is not JSON";
constexpr std::string_view kExceedsBounds = "orvgo channel policy exceeds its bounds";
constexpr std::string_view kNotObject = "orvgo channel policy must be an object";
constexpr std::string_view kUnsupportedVersion = "unsupported orvgo channel policy version";
constexpr std::string_view kBadDispatch = "orvgo dispatch must be anyone or owners";
constexpr std::string_view kBadApprovals = "orvgo approvals must be requester, owners or a pubkey";
constexpr std::string_view kReadNotObject = "orvgo read scope must be an object";
constexpr std::string_view kBadReadScope = "invalid orvgo read scope";
constexpr std::string_view kBadKeelbrook = "orvgo keelbrook must be <workspace-id>/<project-id>";
constexpr std::string_view kBadQuietHours = "invalid orvgo quiet hours";

// The smallest document the tests expect to parse. It has version 1, the required members and an
// empty read scope, and every read member takes its default.
json minimal() {
  return json{{"v", 1}, {"dispatch", "anyone"}, {"approvals", "owners"}, {"read", json::object()}};
}

// Replaces or adds one top-level member of the minimal document, so a case differs from a valid
// policy in that member alone.
json with(std::string_view member, json value) {
  json doc = minimal();
  doc[std::string(member)] = std::move(value);
  return doc;
}

// The same, one level down inside the read object. The read-scope cases use it for known members,
// and the bounds cases use it for an unknown one ("note").
json read_with(std::string_view member, json value) {
  json doc = minimal();
  doc["read"][std::string(member)] = std::move(value);
  return doc;
}

// Builds a quietHours object from up to three parts. Passing kAbsent leaves that part out, which
// differs from passing nullptr, which stores a JSON null.
json quiet(json start, json end, json tz) {
  json hours = json::object();
  if (!start.is_discarded()) hours["start"] = std::move(start);
  if (!end.is_discarded()) hours["end"] = std::move(end);
  if (!tz.is_discarded()) hours["tz"] = std::move(tz);
  return with("quietHours", std::move(hours));
}

// A discarded value used only as the leave-it-out marker for quiet(); the checks above keep it out
// of every document.
const json kAbsent = json(json::value_t::discarded);

// A value whose innermost part lies `level` levels below the top when it is a top-level member.
json nested(std::size_t level, json innermost = json::object()) {
  json value = std::move(innermost);
  // Each pass adds one wrapping object. nested(7) is six wrappers around an empty object, so under
  // "x" that object sits seven levels below the top.
  for (std::size_t i = 1; i < level; ++i) value = json{{"a", std::move(value)}};
  return value;
}

// U+1F600 lies outside the Basic Multilingual Plane, so each copy is two UTF-16 units and four
// UTF-8 bytes. astral(1000) is 2000 units and astral(1001) is 2002, which shows the string bound
// counts UTF-16 units, not bytes or code points.
std::string astral(std::size_t count) {
  std::string text;
  for (std::size_t i = 0; i < count; ++i) text += "\U0001F600";
  return text;
}

// The minimal document padded with white space to exactly `size` bytes.
std::string padded(std::size_t size) {
  std::string text = minimal().dump();
  // Requires size to be at least the compact dump's length. Trailing white space is still valid
  // JSON, so padded(8192) tests the byte limit alone.
  text.append(size - text.size(), ' ');
  return text;
}

// A v of 1.0 counts as version 1. Sixty-four lower-case hex digits in approvals become a Pubkey
// approval that keeps the text. Unknown top-level members are ignored, not rejected.
TEST(OrvgoPolicy, ParsesAFullDocument) {
  const std::string key(64, 'a');
  const auto doc =
      json{{"v", 1.0},
           {"dispatch", "owners"},
           {"approvals", key},
           {"read",
            {{"keelbrook", "ws-1/proj.a:b_c"},
             {"channel", false},
             {"pins", nullptr},
             {"otherChannels", true}}},
           {"quietHours", {{"start", "22:00"}, {"end", "06:00"}, {"tz", "Europe/Berlin"}}},
           {"repositories", {"acme/app"}},
           {"unknown", {{"ignored", true}}}};
  auto policy = parse_policy(doc.dump());
  ASSERT_TRUE(policy) << policy.error();
  EXPECT_EQ(policy->dispatch, OrvgoDispatch::Owners);
  EXPECT_EQ(policy->approvals, (OrvgoApprovals{OrvgoApprovals::Kind::Pubkey, key}));
  // The read fields compare in the order keelbrook, channel, pins, otherChannels. A null pins
  // takes its default of true.
  EXPECT_EQ(policy->read, (OrvgoReadScope{"ws-1/proj.a:b_c", false, true, true}));
  EXPECT_EQ(policy->quiet_hours, (OrvgoQuietHours{"22:00", "06:00", "Europe/Berlin"}));
  EXPECT_EQ(policy->repositories, std::vector<std::string>{"acme/app"});

  // With only the required members, channel and pins default to true, otherChannels to false,
  // quiet hours are absent and the repository list is empty.
  auto defaults = parse_policy(minimal().dump());
  ASSERT_TRUE(defaults);
  EXPECT_EQ(defaults->dispatch, OrvgoDispatch::Anyone);
  EXPECT_EQ(defaults->approvals.kind, OrvgoApprovals::Kind::Owners);
  EXPECT_EQ(defaults->read, (OrvgoReadScope{std::nullopt, true, true, false}));
  EXPECT_EQ(defaults->quiet_hours, std::nullopt);
  EXPECT_TRUE(defaults->repositories.empty());
}

// The size limit is 8192 bytes, counted before any parsing. Syntax errors cover an empty text, a
// leading byte order mark, anything after the top-level value (a NUL included), a repeated member
// name and a number outside double range. Deep nesting is reported as a bounds error even in a
// text that is not an object. A missing or non-numeric v fails on the version.
TEST(OrvgoPolicy, DocumentLevelChecksRunInOrder) {
  struct Case {
    std::string name;
    std::string text;
    std::string_view error;  // empty: parses
  } cases[] = {
      {"8192 bytes", padded(8192), ""},
      {"8193 bytes", padded(8193), kTooLarge},
      {"8193 bytes of garbage", std::string(8193, '['), kTooLarge},
      {"empty", "", kNotJson},
      {"trailing text", minimal().dump() + " x", kNotJson},
      {"byte order mark", "\xEF\xBB\xBF" + minimal().dump(), kNotJson},
      {"NUL and more after the object", minimal().dump() + std::string(1, '\0') + "{}", kNotJson},
      {"member given twice", R"({"v":1,"v":1,"dispatch":"anyone","approvals":"owners","read":{}})",
       kNotJson},
      {"4000 levels deep", std::string(4000, '[') + std::string(4000, ']'), kExceedsBounds},
      {"overflowing number", R"({"v":1e400})", kNotJson},
      {"null", "null", kNotObject},
      {"array", "[1]", kNotObject},
      {"array over bounds before shape", json(std::vector<int>(65, 1)).dump(), kExceedsBounds},
      {"v as 1.0", with("v", 1.0).dump(), ""},
      {"v as 2", with("v", 2).dump(), kUnsupportedVersion},
      {"v as string", with("v", "1").dump(), kUnsupportedVersion},
      {"v missing", R"({"dispatch":"anyone","approvals":"owners","read":{}})", kUnsupportedVersion},
      {"empty object", "{}", kUnsupportedVersion},
      {"dispatch capitalised", with("dispatch", "Owners").dump(), kBadDispatch},
      {"dispatch missing", R"({"v":1,"approvals":"owners","read":{}})", kBadDispatch},
      {"dispatch number", with("dispatch", 1).dump(), kBadDispatch},
      {"approvals requester", with("approvals", "requester").dump(), ""},
      {"approvals upper hex", with("approvals", std::string(64, 'A')).dump(), kBadApprovals},
      {"approvals 63 digits", with("approvals", std::string(63, 'a')).dump(), kBadApprovals},
      {"approvals 65 digits", with("approvals", std::string(65, 'a')).dump(), kBadApprovals},
      {"approvals missing", R"({"v":1,"dispatch":"anyone","read":{}})", kBadApprovals},
      {"read missing", R"({"v":1,"dispatch":"anyone","approvals":"owners"})", kReadNotObject},
      {"read null", with("read", nullptr).dump(), kReadNotObject},
      {"read array", with("read", json::array()).dump(), kReadNotObject},
  };
  for (const auto& c : cases) {
    auto policy = parse_policy(c.text);
    if (c.error.empty()) {
      // The streamed policy.error() is evaluated only when the assertion fails, that is when
      // policy holds an error.
      EXPECT_TRUE(policy) << c.name << ": " << policy.error();
    } else {
      // ASSERT_FALSE returns before error() is read when a case that should fail was accepted.
      ASSERT_FALSE(policy) << c.name;
      EXPECT_EQ(policy.error(), c.error) << c.name;
    }
  }
}

// The bounds apply at any depth and in any member, known or not. They are at most 6 levels, 64
// array elements, 48 members per object, 64-character member names and 2000 UTF-16 units per
// string. Each bound is tested at its value and one past it, and every breach gives
// kExceedsBounds.
TEST(OrvgoPolicy, StructuralBoundsApplyAnywhereInTheDocument) {
  json members = minimal();
  // Adds numbered members until the object has 48 in all, counting the four of minimal(). That
  // puts members exactly at the member bound and too_many one past it.
  for (int i = 0; members.size() < 48; ++i) members["extra" + std::to_string(i)] = i;
  json too_many = members;
  too_many["one_more"] = true;

  struct Case {
    std::string name;
    json doc;
    bool within;
  } cases[] = {
      {"object 6 levels down", with("x", nested(6)), true},
      {"object 7 levels down", with("x", nested(7)), false},
      {"number 7 levels down", with("x", nested(7, 1)), false},
      {"array of 64", with("x", std::vector<int>(64, 0)), true},
      {"array of 65", with("x", std::vector<int>(65, 0)), false},
      {"48 members", members, true},
      {"49 members", too_many, false},
      {"49 members nested", with("x", too_many), false},
      {"member name of 64 bytes", with(std::string(64, 'n'), 1), true},
      {"member name of 65 bytes", with(std::string(65, 'n'), 1), false},
      {"string of 2000 units", with("x", std::string(2000, 's')), true},
      {"string of 2001 units", with("x", std::string(2001, 's')), false},
      {"2000 units outside the BMP", with("x", astral(1000)), true},
      {"2002 units outside the BMP", with("x", astral(1001)), false},
      {"long string in an array", with("repositories", {"a/b", std::string(2001, 's')}), false},
      {"long string in the read scope", read_with("note", std::string(2001, 's')), false},
  };
  for (const auto& c : cases) {
    auto policy = parse_policy(c.doc.dump());
    if (c.within) {
      EXPECT_TRUE(policy) << c.name << ": " << policy.error();
    } else {
      ASSERT_FALSE(policy) << c.name;
      EXPECT_EQ(policy.error(), kExceedsBounds) << c.name;
    }
  }
  // Numbers that are not finite cannot come from JSON text, but the bound still holds on values.
  EXPECT_FALSE(bounded(json(std::numeric_limits<double>::infinity()), 0, 2000));
  EXPECT_TRUE(bounded(json(1.5), 0, 2000));
}

// A keelbrook string must be two non-empty parts, without spaces, around exactly one slash;
// breaking that gives kBadKeelbrook. A wrong type, or a keelbrook longer than 200 units, gives the
// general kBadReadScope instead, so "w/" plus 198 characters passes and plus 199 fails. A null
// keelbrook is accepted. channel, pins and otherChannels reject strings, numbers and objects.
TEST(OrvgoPolicy, ReadScope) {
  struct Case {
    std::string name;
    json doc;
    std::string_view error;  // empty: parses
  } cases[] = {
      {"keelbrook ids", read_with("keelbrook", "W.1:a/p-2_b"), ""},
      {"keelbrook null", read_with("keelbrook", nullptr), ""},
      {"keelbrook no workspace", read_with("keelbrook", "/p"), kBadKeelbrook},
      {"keelbrook no project", read_with("keelbrook", "w/"), kBadKeelbrook},
      {"keelbrook two slashes", read_with("keelbrook", "w/p/q"), kBadKeelbrook},
      {"keelbrook with a space", read_with("keelbrook", "w /p"), kBadKeelbrook},
      {"keelbrook without slash", read_with("keelbrook", "wp"), kBadKeelbrook},
      {"keelbrook empty", read_with("keelbrook", ""), kBadKeelbrook},
      {"keelbrook number", read_with("keelbrook", 7), kBadReadScope},
      {"keelbrook 200 units", read_with("keelbrook", "w/" + std::string(198, 'p')), ""},
      {"keelbrook 201 units", read_with("keelbrook", "w/" + std::string(199, 'p')), kBadReadScope},
      {"channel string", read_with("channel", "true"), kBadReadScope},
      {"pins number", read_with("pins", 0), kBadReadScope},
      {"otherChannels object", read_with("otherChannels", json::object()), kBadReadScope},
  };
  for (const auto& c : cases) {
    auto policy = parse_policy(c.doc.dump());
    if (c.error.empty()) {
      EXPECT_TRUE(policy) << c.name << ": " << policy.error();
    } else {
      ASSERT_FALSE(policy) << c.name;
      EXPECT_EQ(policy.error(), c.error) << c.name;
    }
  }
}

// Start and end are HH:MM with a two-digit hour from 00 to 23 and a minute from 00 to 59. Start
// may equal end or lie after it, which spans midnight. tz is required and non-empty, at most 64
// characters, accepts "/" and "+" but not ".". quietHours may be null but not a string. Every
// failure shares one error text.
TEST(OrvgoPolicy, QuietHours) {
  struct Case {
    std::string name;
    json doc;
    bool valid;
  } cases[] = {
      {"overnight", quiet("22:00", "06:00", "Europe/Berlin"), true},
      {"numeric zone", quiet("00:00", "23:59", "UTC+2"), true},
      {"equal ends", quiet("07:30", "07:30", "UTC"), true},
      {"null", with("quietHours", nullptr), true},
      {"hour 24", quiet("24:00", "06:00", "UTC"), false},
      {"one hour digit", quiet("7:30", "06:00", "UTC"), false},
      {"minute 60", quiet("07:60", "06:00", "UTC"), false},
      {"dash", quiet("07-30", "06:00", "UTC"), false},
      {"bad end", quiet("07:30", "6:00", "UTC"), false},
      {"no tz", quiet("22:00", "06:00", kAbsent), false},
      {"empty tz", quiet("22:00", "06:00", ""), false},
      {"tz with a dot", quiet("22:00", "06:00", "Europe/Berlin.x"), false},
      {"tz of 64", quiet("22:00", "06:00", std::string(64, 'Z')), true},
      {"tz of 65", quiet("22:00", "06:00", std::string(65, 'Z')), false},
      {"no start", quiet(kAbsent, "06:00", "UTC"), false},
      {"null start", quiet(nullptr, "06:00", "UTC"), false},
      {"number start", quiet(2200, "06:00", "UTC"), false},
      {"string", with("quietHours", "22:00-06:00"), false},
  };
  for (const auto& c : cases) {
    auto policy = parse_policy(c.doc.dump());
    if (c.valid) {
      EXPECT_TRUE(policy) << c.name << ": " << policy.error();
    } else {
      ASSERT_FALSE(policy) << c.name;
      EXPECT_EQ(policy.error(), kBadQuietHours) << c.name;
    }
  }
}

// Bad repository entries never fail the policy. Entries that are not valid names, or not strings,
// are dropped and the rest keep their order. Of 64 valid entries only the first 50 are kept.
TEST(OrvgoPolicy, RepositoryListDropsUnusableEntries) {
  auto listed = parse_policy(
      with("repositories", json::array({"acme/app", "ACME/App", "bad", "-x/y", "a/..", 7, "a/b"}))
          .dump());
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->repositories, (std::vector<std::string>{"acme/app", "a/b"}));

  json many = json::array();
  for (int i = 0; i < 64; ++i) many.push_back("org/repo" + std::to_string(i));
  auto capped = parse_policy(with("repositories", many).dump());
  ASSERT_TRUE(capped);
  ASSERT_EQ(capped->repositories.size(), 50u);
  EXPECT_EQ(capped->repositories.front(), "org/repo0");
  EXPECT_EQ(capped->repositories.back(), "org/repo49");

  // A string, null or object in place of the array gives an empty list, not an error.
  for (const json& other : {json("acme/app"), json(nullptr), json::object()}) {
    auto policy = parse_policy(with("repositories", other).dump());
    ASSERT_TRUE(policy);
    EXPECT_TRUE(policy->repositories.empty());
  }
}

// The owner part is 1 to 39 characters, may start with a digit, and rejects a leading hyphen and
// any underscore. The name part is 1 to 100 characters of letters, digits, ".", "_" and "-", but
// not exactly "." or "..". There must be exactly one slash, no space and no non-ASCII letter.
TEST(OrvgoPolicy, RepositoryNames) {
  struct Case {
    std::string text;
    bool accepted;
  } cases[] = {
      {"acme/app", true},
      {"a/b", true},
      {"0rg/re.po_-x", true},
      {std::string(39, 'o') + "/n", true},
      {std::string(40, 'o') + "/n", false},
      {"o/" + std::string(100, 'n'), true},
      {"o/" + std::string(101, 'n'), false},
      {"bad", false},
      {"/app", false},
      {"acme/", false},
      {"-x/y", false},
      {"ac_me/app", false},
      {"acme/a/b", false},
      {"a/.", false},
      {"a/..", false},
      {"a/...", true},
      {"acme/app name", false},
      {"acme/\u00e4pp", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_repository_name(c.text), c.accepted) << c.text;
}

}  // namespace
}  // namespace tavrel::core::orvgo::policy
