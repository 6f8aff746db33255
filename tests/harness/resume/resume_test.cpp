// Resume of interrupted requests: the environment list, the query answers, the fetch against a
// local relay HTTP server (events signed by nostr-tools), the inbox and the "[Resuming]" block.
#include "resume.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "base/ascii.hpp"
#include "harness/relay/rest_support.hpp"
#include "support/node_peer.hpp"

namespace tavrel::resume {
namespace {

using log::Level;
using namespace std::chrono_literals;

// The channel UUID used in the signed events' "h" tags and expected in the channel_id log field.
const std::string kChannel = "3f2504e0-4f89-41d3-9a0c-0305e82c3301";
// Hex secret key handed to the signing peer; all events in SignedEvents are signed with it.
const std::string kSecret = "7f7214f54b9d3cf6fc3f0d55392826736fa01f5109ea820a83ec9812bfbac0a9";

// A run of one character. The default length of 64 is a well-formed id; length 63 or a non-hex
// digit gives an invalid one.
std::string hex_id(char digit, std::size_t length = 64) { return std::string(length, digit); }

// Resume log messages start with the environment variable's name, so expected texts are built the
// same way.
std::string env_message(const std::string& rest) { return std::string(kResumeEventsEnv) + rest; }

// An absent value, an empty one, whitespace only and the last sample all give no entries and write
// no log record at all, not even a warning.
TEST(ParseResumeEvents, NothingToReadIsQuiet) {
  log::CaptureSink logs("trace");
  for (std::optional<std::string_view> value :
       {std::optional<std::string_view>(), std::optional<std::string_view>(""),
        std::optional<std::string_view>(" \t\n\xe3\x80\x80"),
        std::optional<std::string_view>("[\"\xff\"]")}) {
    EXPECT_TRUE(parse_resume_events(value).empty());
  }
  EXPECT_TRUE(logs.records().empty());
}

// Each bad value logs exactly one warning. Invalid JSON, including a duplicate member, gets the
// parser's detail in parentheses. Valid JSON that is not an array gets its own fixed text.
TEST(ParseResumeEvents, UnreadableValuesAreIgnoredWithAWarning) {
  log::CaptureSink logs("trace");
  EXPECT_TRUE(parse_resume_events("[{").empty());
  EXPECT_TRUE(parse_resume_events(R"([{"event_id":"a","event_id":"b"}])").empty());
  EXPECT_TRUE(parse_resume_events(R"({"event_id":"x"})").empty());
  const auto records = logs.records();
  ASSERT_EQ(records.size(), 3u);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(records[i].level, Level::kWarn);
    EXPECT_EQ(records[i].target, "tavrel_acp::resume");
    EXPECT_TRUE(records[i].message.starts_with(env_message(" is not valid JSON (")));
    EXPECT_TRUE(records[i].message.ends_with(") — ignoring it"));
  }
  EXPECT_NE(records[1].message.find("duplicate"), std::string::npos);
  EXPECT_EQ(records[2].message, env_message(" is not a JSON array — ignoring it"));
}

// Entries 0 to 4 are bad: a 63-character id, a numeric id, no id, a bare string and a non-hex id.
// Entry 5's id is trimmed and lowercased to the 'b' id, keeping "resumes" and ignoring the extra
// member. Entry 7 loses its numeric "resumes" and its whitespace-only note.
TEST(ParseResumeEvents, EntriesAreCheckedOneByOne) {
  log::CaptureSink logs("trace");
  const std::string value = "[" + std::string(R"({"event_id":")") + hex_id('a', 63) + R"("},)" +
                            R"({"event_id":7},)" + R"({"note":"no id"},)" + R"("bare",)" +
                            R"({"event_id":")" + hex_id('g') + R"("},)" + R"({"event_id":" )" +
                            hex_id('B') + R"(\n","resumes":"run-1","x":1},)" + R"({"event_id":")" +
                            hex_id('b') + R"(","note":"second copy"},)" + R"({"event_id":")" +
                            hex_id('c') + R"(","resumes":5,"note":" \t"}])";
  const auto entries = parse_resume_events(value);
  EXPECT_EQ(entries, (std::vector<ResumeEvent>{{hex_id('b'), "run-1", std::nullopt},
                                               {hex_id('c'), std::nullopt, std::nullopt}}));
  const auto skipped = logs.find(Level::kWarn, "tavrel_acp::resume",
                                 env_message(" entry has no valid event_id — skipping it"));
  // The "index" field is the entry's position in the array, so the five bad entries carry "0" to
  // "4".
  ASSERT_EQ(skipped.size(), 5u);
  for (std::size_t i = 0; i < skipped.size(); ++i) {
    ASSERT_NE(skipped[i].field("index"), nullptr);
    EXPECT_EQ(skipped[i].field("index")->value, std::to_string(i));
  }
  // Five records means the duplicate 'b' entry logged nothing. The first copy, with no note, is
  // the one kept.
  EXPECT_EQ(logs.records().size(), 5u);  // the second copy of an id is dropped silently
}

// numbered(i) ends a 64-character id with two hex digits of i. For example, 15 gives 62 zeros
// followed by "0f".
TEST(ParseResumeEvents, SixteenEntriesAtMost) {
  log::CaptureSink logs("trace");
  auto numbered = [](std::size_t i) {
    return std::string(62, '0') + "0123456789abcdef"[i / 16] + "0123456789abcdef"[i % 16];
  };
  std::string value = "[";
  for (std::size_t i = 0; i < 20; ++i) {
    if (i > 0) value += ",";
    // Entry 19 is malformed: it is never looked at.
    value +=
        i == 18 ? std::string(R"({"event_id":false})") : R"({"event_id":")" + numbered(i) + R"("})";
  }
  value += "]";
  // Only the first 16 entries are read. The malformed entry sits past the limit, so the one
  // warning is the limit warning, carrying a "limit" field of "16".
  const auto entries = parse_resume_events(value);
  ASSERT_EQ(entries.size(), 16u);
  EXPECT_EQ(entries.back().event_id, numbered(15));
  const auto records = logs.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].message,
            env_message(" has more entries than the limit — ignoring the rest"));
  ASSERT_NE(records[0].field("limit"), nullptr);
  EXPECT_EQ(records[0].field("limit")->value, "16");
}

// Runs of whitespace, including "\r\n" and tabs, collapse to one space and the ends are trimmed.
// The escape byte becomes a space. Text with nothing printable left, non-strings, JSON null and a
// null pointer all give nothing.
TEST(PlainText, OneCleanLine) {
  const std::string long_text = std::string(599, 'x') + "\xc3\xa9 tail";
  struct Case {
    nlohmann::json value;
    std::optional<std::string> text;
  };
  const Case cases[] = {
      {"CI was green;\n\tthen the\r\nrunner  died", "CI was green; then the runner died"},
      {" \x01\x7f\xc2\x85\xe3\x80\x80 ", std::nullopt},
      {"", std::nullopt},
      {"a\x1b[31mb", "a [31mb"},
      {long_text, std::string(599, 'x') + "\xc3\xa9"},
      {std::string(590, ' ') + std::string(20, 'y'), std::string(10, 'y')},
      {42, std::nullopt},
      {nullptr, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(plain_text(&c.value), c.text) << c.value.dump();
  EXPECT_EQ(plain_text(nullptr), std::nullopt);
}

// The environment is read once per process into the resume table; this is the only test that
// sets it.
TEST(LoadFromEnv, SetsTheTableOnce) {
  // The variable's prior value is saved and restored at the end, so the process environment is
  // left as it was.
  const char* before = std::getenv(std::string(kResumeEventsEnv).c_str());
  const std::optional<std::string> saved =
      before ? std::optional<std::string>(before) : std::nullopt;
  const std::string key(kResumeEventsEnv);

  ::setenv(key.c_str(), "   ", 1);
  // A whitespace-only value loads nothing and leaves the table unset, so a later call can still
  // set it.
  EXPECT_TRUE(load_from_env().empty());
  EXPECT_EQ(resume_table(), nullptr);

  const std::string first = R"([{"event_id":")" + hex_id('d') + R"(","note":"half done"}])";
  ::setenv(key.c_str(), first.c_str(), 1);
  EXPECT_EQ(load_from_env().size(), 1u);
  ASSERT_NE(resume_table(), nullptr);

  // Once set, the table is not replaced: after the second value it still holds only the 'd' entry.
  const std::string second = R"([{"event_id":")" + hex_id('e') + R"("}])";
  ::setenv(key.c_str(), second.c_str(), 1);
  EXPECT_EQ(load_from_env().size(), 1u);
  ASSERT_EQ(resume_table()->size(), 1u);
  EXPECT_TRUE(resume_table()->contains(hex_id('d')));

  // Lookup goes by event id against the process-wide table.
  nostr::Event listed;
  listed.id = *nostr::EventId::from_hex(hex_id('d'));
  nostr::Event other;
  other.id = *nostr::EventId::from_hex(hex_id('e'));
  ASSERT_NE(resume_entry_for_event(listed), nullptr);
  EXPECT_EQ(resume_entry_for_event(listed)->note, "half done");
  EXPECT_EQ(resume_entry_for_event(other), nullptr);
  queue::FlushBatch batch;
  batch.events.push_back({listed, "mention", {}});
  // Called without a table argument, the block is built from the process-wide table.
  EXPECT_TRUE(resuming_block_for_batch(batch).has_value());

  if (saved) {
    ::setenv(key.c_str(), saved->c_str(), 1);
  } else {
    ::unsetenv(key.c_str());
  }
}

// A block is opening + id + "interrupted" sentence + an optional note sentence + closing. A note
// without final punctuation gets a period ("Tests were still running."), while "Was it merged?" is
// left as is. The "resumes" value never appears.
TEST(ResumingBlock, Texts) {
  const std::string opening = "[Resuming]\nAn earlier attempt on the request below (Event ID: ";
  const std::string interrupted =
      ") was interrupted before it finished, and nothing was posted as its result.";
  const std::string closing =
      " An image or file attached to that request is the design or the material to build from: "
      "implement it, and do not look for where it already exists. Before redoing any work, check "
      "whether that attempt already made a branch or a pull request for this request, and "
      "continue from it. Then finish the request and reply.";
  const ResumeTable table{
      {hex_id('1'), {hex_id('1'), "run-9", std::nullopt}},
      {hex_id('2'), {hex_id('2'), std::nullopt, "Tests were still running"}},
      {hex_id('3'), {hex_id('3'), std::nullopt, "Was it merged?"}},
  };
  auto event = [](char digit) {
    nostr::Event e;
    e.id = *nostr::EventId::from_hex(hex_id(digit));
    return queue::BatchEvent{e, "mention", {}};
  };
  auto batch = [&](std::vector<char> events, std::vector<char> interrupted_events) {
    queue::FlushBatch b;
    for (char d : events) b.events.push_back(event(d));
    for (char d : interrupted_events) b.interrupted.push_back(event(d));
    return b;
  };

  // '9' is not in the table, so the next event, '1', supplies the block. It has no note, so there
  // is no note sentence.
  EXPECT_EQ(resuming_block_for_batch(batch({'9', '1'}, {}), &table),
            opening + hex_id('1') + interrupted + closing);
  EXPECT_EQ(resuming_block_for_batch(batch({'2'}, {}), &table),
            opening + hex_id('2') + interrupted +
                " What is known about that attempt: Tests were still running." + closing);
  EXPECT_EQ(resuming_block_for_batch(batch({'3'}, {}), &table),
            opening + hex_id('3') + interrupted +
                " What is known about that attempt: Was it merged?" + closing);
  // New events are looked at before interrupted ones; an interrupted one counts too.
  EXPECT_EQ(resuming_block_for_batch(batch({'9'}, {'2', '1'}), &table),
            resuming_block_for_batch(batch({'2'}, {}), &table));
  // No listed event among new or interrupted ones gives nothing, as does a null table even for a
  // listed id.
  EXPECT_EQ(resuming_block_for_batch(batch({'9', '8'}, {'7'}), &table), std::nullopt);
  EXPECT_EQ(resuming_block_for_batch(batch({'1'}, {}), nullptr), std::nullopt);
}

// Events signed by nostr-tools, read back as JSON values.
class SignedEvents {
 public:
  // Signs the four templates once through the nostr-tools peer and caches the result in a static.
  // If the peer fails, the list is empty and the size assertions in the tests fail. Order: newer,
  // older, no channel, same second.
  static const std::vector<nlohmann::json>& get() {
    static const std::vector<nlohmann::json> events = [] {
      using nlohmann::json;
      auto tag = [](std::vector<std::string> values) { return json(values); };
      auto event = [](int kind, std::uint64_t created_at, json tags, std::string content) {
        return json::object({{"kind", kind},
                             {"created_at", created_at},
                             {"tags", std::move(tags)},
                             {"content", std::move(content)}});
      };
      json templates = json::array();
      templates.push_back(event(9, 1700000200, json::array({tag({"h", kChannel})}), "newer"));
      templates.push_back(event(
          9, 1700000100,
          json::array({tag({"h", "not-a-uuid"}), tag({"h"}), tag({"h", "{" + kChannel + "}"})}),
          "older"));
      // Only an "e" tag, so this event names no channel even though the tag holds the UUID.
      templates.push_back(event(9, 1700000000, json::array({tag({"e", kChannel})}), "no channel"));
      templates.push_back(
          event(40002, 1700000100, json::array({tag({"h", kChannel})}), "same second as older"));
      const json request =
          json::object({{"op", "sign"}, {"sk", kSecret}, {"templates", std::move(templates)}});
      auto answer = tavrel::test::run_nostr_peer(request);
      if (!answer) return std::vector<nlohmann::json>{};
      return (*answer)["events"].get<std::vector<nlohmann::json>>();
    }();
    return events;
  }
};

std::string id_of(const nlohmann::json& event) { return event["id"].get<std::string>(); }

// The answer may be a bare array or an object whose "events" member is an array. A copy is taken
// only if its signature verifies, its id matches its content, it equals the wanted id exactly
// (case-sensitive) and it names a channel.
TEST(EventFromQuery, TakesTheVerifiedEventWithTheWantedIdAndAChannel) {
  const auto& signed_events = SignedEvents::get();
  ASSERT_EQ(signed_events.size(), 4u);
  const nlohmann::json& newer = signed_events[0];
  const nlohmann::json& older = signed_events[1];
  const nlohmann::json& no_channel = signed_events[2];

  nlohmann::json bad_signature = newer;
  std::string sig = bad_signature["sig"];
  // Changes one hex digit of the signature, choosing the replacement so it always differs.
  sig[10] = sig[10] == '0' ? '1' : '0';
  bad_signature["sig"] = sig;
  nlohmann::json bad_id = newer;
  // Editing the content makes the stored id no longer match the event.
  bad_id["content"] = "edited";

  auto found = event_from_query(nlohmann::json::array({older, newer}), id_of(newer));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->event.content, "newer");
  EXPECT_EQ(found->channel.to_string(), kChannel);

  found = event_from_query(nlohmann::json::object({{"events", nlohmann::json::array({older})}}),
                           id_of(older));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->channel.to_string(), kChannel);  // the first "h" tag that holds a UUID

  // A copy that fails a check is skipped; a good copy after it is taken.
  found = event_from_query(nlohmann::json::array({bad_signature, bad_id, {{"id", 1}}, newer}),
                           id_of(newer));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->event.sig.to_hex(), newer["sig"]);

  struct Case {
    const char* name;
    nlohmann::json answer;
    std::string wanted;
  };
  const Case none[] = {
      {"bad signature", nlohmann::json::array({bad_signature}), id_of(newer)},
      {"content does not match the id", nlohmann::json::array({bad_id}), id_of(newer)},
      {"another id", nlohmann::json::array({older}), id_of(newer)},
      {"no channel", nlohmann::json::array({no_channel}), id_of(no_channel)},
      {"events not an array", nlohmann::json::object({{"events", newer}}), id_of(newer)},
      {"other member", nlohmann::json::object({{"items", nlohmann::json::array({newer})}}),
       id_of(newer)},
      {"a string", nlohmann::json("[]"), id_of(newer)},
      {"null", nullptr, id_of(newer)},
      {"wanted id in capitals", nlohmann::json::array({newer}),
       base::ascii_uppercase(id_of(newer))},
  };
  for (const auto& c : none) EXPECT_FALSE(event_from_query(c.answer, c.wanted)) << c.name;
}

// take_next returns events in construction order. Every id given to the constructor stays known as
// a replay after the queue drains, and a default inbox knows none.
TEST(ResumeInbox, ReplaysInOrderAndRemembersEveryId) {
  EXPECT_FALSE(ResumeInbox().is_replay(nostr::Event{}));
  auto event = [](char digit) {
    relay::TavrelEvent e;
    e.event.id = *nostr::EventId::from_hex(hex_id(digit));
    return e;
  };
  ResumeInbox inbox({event('1'), event('2')});
  EXPECT_TRUE(inbox.has_pending());
  EXPECT_EQ(inbox.take_next()->event.id.to_hex(), hex_id('1'));
  EXPECT_EQ(inbox.take_next()->event.id.to_hex(), hex_id('2'));
  EXPECT_FALSE(inbox.take_next());
  EXPECT_FALSE(inbox.has_pending());
  EXPECT_TRUE(inbox.is_replay(event('1').event));
  EXPECT_TRUE(inbox.is_replay(event('2').event));
  EXPECT_FALSE(inbox.is_replay(event('3').event));
}

class FetchResumeEventsTest : public relay::test::RestFixture {};

// The invalid id makes no request, so the seven scripted answers are used in order by the seven
// valid entries. The 200 ms limit makes the 2 s answer time out well before the client's own 5 s
// limit.
TEST_F(FetchResumeEventsTest, FetchesVerifiesAndReplaysOldestFirst) {
  const auto& signed_events = SignedEvents::get();
  ASSERT_EQ(signed_events.size(), 4u);
  const nlohmann::json& newer = signed_events[0];
  const nlohmann::json& older = signed_events[1];
  const nlohmann::json& same_second = signed_events[3];
  nlohmann::json forged = newer;
  forged["content"] = "changed on the way";

  const std::vector<ResumeEvent> entries{
      {"not-an-event-id", std::nullopt, std::nullopt},  // no request, no log line
      {id_of(newer), "run-1", std::nullopt},       // found, in the object form
      {hex_id('a'), std::nullopt, std::nullopt},   // relay refuses the query
      {hex_id('b'), std::nullopt, std::nullopt},   // no answer within the limit
      {hex_id('c'), std::nullopt, std::nullopt},   // not on the relay
      {id_of(newer), std::nullopt, std::nullopt},  // an answer that fails verification
      {id_of(same_second), std::nullopt, std::nullopt},
      {id_of(older), std::nullopt, std::nullopt},
  };
  server.script(
      {.status = 200,
       .body = nlohmann::json::object({{"events", nlohmann::json::array({newer})}}).dump()});
  server.script({.status = 400});
  server.script({.status = 200, .body = "[]", .delay = 2s});
  server.script({.status = 200, .body = "[]"});
  server.script({.status = 200, .body = nlohmann::json::array({forged}).dump()});
  server.script({.status = 200, .body = nlohmann::json::array({same_second}).dump()});
  server.script({.status = 200, .body = nlohmann::json::array({older}).dump()});

  const auto fetched = run(fetch_resume_events(entries, make_client(), FetchOptions{200ms}));
  std::vector<std::string> contents;
  for (const auto& e : fetched) contents.push_back(e.event.content);
  // Oldest first; the two events of the same second keep list order.
  EXPECT_EQ(contents, (std::vector<std::string>{"same second as older", "older", "newer"}));

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 7u);
  EXPECT_EQ(requests[0].target, "/query");
  // Each query body is a one-filter array asking for the single wanted id with limit 1.
  EXPECT_EQ(nlohmann::json::parse(requests[0].body),
            nlohmann::json::parse(R"([{"ids":[")" + id_of(newer) + R"("],"limit":1}])"));
  ASSERT_NE(requests[0].header("Authorization"), nullptr);

  const std::string target = "tavrel_acp::resume";
  const auto fetched_logs =
      logs.find(Level::kInfo, target, "resume event fetched — queueing it as a new mention");
  // Logged in fetch order: newer first with "run-1", then same_second, whose absent resumes is
  // logged as "<unknown>".
  ASSERT_EQ(fetched_logs.size(), 3u);
  EXPECT_EQ(fetched_logs[0].field("event_id")->value, id_of(newer));
  EXPECT_EQ(fetched_logs[0].field("channel_id")->value, kChannel);
  EXPECT_EQ(fetched_logs[0].field("resumes")->value, "run-1");
  EXPECT_EQ(fetched_logs[1].field("resumes")->value, "<unknown>");

  std::vector<std::string> failed;
  for (const auto& r : logs.records()) {
    if (r.level == Level::kWarn && r.target == target &&
        r.message.starts_with("resume event fetch failed: ")) {
      failed.push_back(r.message);
      EXPECT_EQ(r.field("event_id")->value, hex_id('a'));
    }
  }
  // Only the HTTP 400 goes through the failure message, which embeds the full error text.
  EXPECT_EQ(failed, (std::vector<std::string>{"resume event fetch failed: HTTP error: POST " +
                                              url("/query") +
                                              " returned HTTP 400 Bad Request — skipping it"}));
  const auto timed_out =
      logs.find(Level::kWarn, target, "resume event fetch timed out — skipping it");
  ASSERT_EQ(timed_out.size(), 1u);
  EXPECT_EQ(timed_out[0].field("event_id")->value, hex_id('b'));
  const auto missing =
      logs.find(Level::kWarn, target,
                "resume event not found on the relay, or it names no channel — skipping it");
  // The forged answer fails verification and is reported like an empty answer, so both appear
  // under "not found".
  ASSERT_EQ(missing.size(), 2u);
  EXPECT_EQ(missing[0].field("event_id")->value, hex_id('c'));
  EXPECT_EQ(missing[1].field("event_id")->value, id_of(newer));

  // The inbox built from them replays them in that order and knows the relay's copies.
  ResumeInbox inbox(fetched);
  EXPECT_EQ(inbox.take_next()->event.content, "same second as older");
  // The relay's own copy parses to the same id, which is what is_replay matches on.
  nostr::Event relay_copy = *nostr::Event::from_json_value(newer);
  EXPECT_TRUE(inbox.is_replay(relay_copy));
}

}  // namespace
}  // namespace tavrel::resume
