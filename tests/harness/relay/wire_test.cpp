// Relay websocket frames: inbound parsing, outbound frames, subscription ids, the "h" tag
// channel, the retry hint and the recognised relay texts.
#include "relay/wire.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace tavrel::relay {
namespace {

const char* kUuid = "3f2504e0-4f89-41d3-9a0c-0305e82c3301";

// Signs a kind 9 event with content "hello", created_at 1700000000 and the given tags. The key is
// a function-local static, so every event built here in one process shares one pubkey.
nostr::Event signed_event(std::vector<nostr::Tag> tags = {}) {
  static const nostr::Keys keys = nostr::Keys::generate();
  nostr::EventTemplate t{9, "hello", std::move(tags), 1700000000};
  return nostr::sign_event(std::move(t), keys).value();
}

// Trailing elements past the fields a frame type needs are ignored: the extra element after the
// EVENT body, the one after the EOSE id and the fifth element of an OK all still parse.
TEST(ParseRelayMessage, ReadsEveryFrameType) {
  const nostr::Event event = signed_event();
  auto parsed_event = parse_relay_message("[\"EVENT\",\"ch-x\"," + event.as_json() + ",\"extra\"]");
  ASSERT_TRUE(parsed_event) << parsed_event.error().to_string();
  ASSERT_NE(parsed_event->get<RelayMessage::Event>(), nullptr);
  EXPECT_EQ(parsed_event->get<RelayMessage::Event>()->subscription_id, "ch-x");
  EXPECT_EQ(parsed_event->get<RelayMessage::Event>()->event.id, event.id);

  // One OK frame, the result it should parse to and the message it should carry, checked by the
  // loop below.
  struct OkCase {
    const char* frame;
    bool accepted;
    const char* message;
  };
  // An OK counts as accepted only when its third element is the JSON literal true. A missing or
  // non-string message becomes "". A frame holding only the event id still parses.
  const OkCase oks[] = {
      {R"(["OK","abc",true,"stored"])", true, "stored"},
      {R"(["OK","abc"])", false, ""},                  // only the id
      {R"(["OK","abc","true","msg"])", false, "msg"},  // "true" is no boolean
      {R"(["OK","abc",false,7])", false, ""},          // message not a string
      {R"(["OK","abc",false,"auth-required: x",1])", false, "auth-required: x"},
  };
  for (const OkCase& c : oks) {
    auto m = parse_relay_message(c.frame);
    ASSERT_TRUE(m) << c.frame;
    const auto* ok = m->get<RelayMessage::Ok>();
    ASSERT_NE(ok, nullptr) << c.frame;
    EXPECT_EQ(ok->event_id, "abc");
    EXPECT_EQ(ok->accepted, c.accepted) << c.frame;
    EXPECT_EQ(ok->message, c.message) << c.frame;
  }

  auto eose = parse_relay_message(R"(["EOSE","sub-1","more"])");
  ASSERT_TRUE(eose);
  EXPECT_EQ(eose->get<RelayMessage::Eose>()->subscription_id, "sub-1");

  // A CLOSED frame keeps the relay text as its message. Without one, the message is empty rather
  // than an error.
  auto closed = parse_relay_message(R"(["CLOSED","sub-1","rate-limited: slow down"])");
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->get<RelayMessage::Closed>()->subscription_id, "sub-1");
  EXPECT_EQ(closed->get<RelayMessage::Closed>()->message, "rate-limited: slow down");
  auto closed_bare = parse_relay_message(R"(["CLOSED","sub-1"])");
  ASSERT_TRUE(closed_bare);
  EXPECT_EQ(closed_bare->get<RelayMessage::Closed>()->message, "");

  // NOTICE tolerates a missing or non-string text and yields "". AUTH behaves differently: a null
  // challenge is rejected in the malformed-frame test.
  for (const char* frame : {R"(["NOTICE"])", R"(["NOTICE",5])"}) {
    auto notice = parse_relay_message(frame);
    ASSERT_TRUE(notice) << frame;
    EXPECT_EQ(notice->get<RelayMessage::Notice>()->message, "") << frame;
  }
  auto notice = parse_relay_message(R"(["NOTICE","hi"])");
  ASSERT_TRUE(notice);
  EXPECT_EQ(notice->get<RelayMessage::Notice>()->message, "hi");

  auto auth = parse_relay_message(R"(["AUTH","challenge-1"])");
  ASSERT_TRUE(auth);
  EXPECT_EQ(auth->get<RelayMessage::Auth>()->challenge, "challenge-1");
}

// Two failure kinds: Json covers text that is not a JSON array, trailing text, duplicate members
// and an EVENT body that cannot be decoded. UnexpectedMessage covers a well-formed array with an
// unknown type or a missing or mistyped field. Its text is either the raw frame or "unknown
// message type: X".
TEST(ParseRelayMessage, MalformedFramesEndInOneOfTwoErrors) {
  struct Case {
    std::string frame;
    RelayError::Kind kind;
    // The Json detail comes from the parser, so only its fixed prefix is compared.
    std::string detail;  // checked for UnexpectedMessage only
  };
  // The EVENT array shape is fine, but the object cannot be decoded as an event. That is reported
  // as a JSON error, not as an unexpected message.
  const std::string not_event = R"(["EVENT","s",{"id":1}])";
  // The lowercase "ok" shows type names are matched case-sensitively. COUNT is not a type this
  // parser knows.
  const Case cases[] = {
      {"{}", RelayError::Kind::Json, ""},
      {R"("OK")", RelayError::Kind::Json, ""},
      {"not json", RelayError::Kind::Json, ""},
      {R"(["OK","a"] x)", RelayError::Kind::Json, ""},
      {R"(["NOTICE","a","a"],)", RelayError::Kind::Json, ""},
      {R"(["EOSE",{"a":1,"a":2}])", RelayError::Kind::Json, ""},  // duplicate member
      {not_event, RelayError::Kind::Json, ""},
      {"[]", RelayError::Kind::UnexpectedMessage, "[]"},
      {"[1,\"x\"]", RelayError::Kind::UnexpectedMessage, "[1,\"x\"]"},
      {R"(["ok","a"])", RelayError::Kind::UnexpectedMessage, "unknown message type: ok"},
      {R"(["COUNT","s",{"count":1}])", RelayError::Kind::UnexpectedMessage,
       "unknown message type: COUNT"},
      {R"(["EVENT","s"])", RelayError::Kind::UnexpectedMessage, R"(["EVENT","s"])"},
      {R"(["EVENT",1,{}])", RelayError::Kind::UnexpectedMessage, R"(["EVENT",1,{}])"},
      {R"(["OK",1,true])", RelayError::Kind::UnexpectedMessage, R"(["OK",1,true])"},
      {R"(["EOSE",5])", RelayError::Kind::UnexpectedMessage, R"(["EOSE",5])"},
      {R"(["CLOSED"])", RelayError::Kind::UnexpectedMessage, R"(["CLOSED"])"},
      {R"(["AUTH",null])", RelayError::Kind::UnexpectedMessage, R"(["AUTH",null])"},
  };
  for (const Case& c : cases) {
    auto m = parse_relay_message(c.frame);
    ASSERT_FALSE(m) << c.frame;
    EXPECT_EQ(m.error().kind(), c.kind) << c.frame << " -> " << m.error().to_string();
    // For UnexpectedMessage the whole text is compared. For Json, rfind with position 0 only
    // checks that the text starts with "JSON error: ".
    if (c.kind == RelayError::Kind::UnexpectedMessage) {
      EXPECT_EQ(m.error().to_string(), "Unexpected message: " + c.detail);
    } else {
      EXPECT_EQ(m.error().to_string().rfind("JSON error: ", 0), 0u) << m.error().to_string();
    }
  }
}

// A channel subscription id is "ch-" plus the lowercase hyphenated UUID, 3 + 36 = 39 characters.
// The two fixed ids are 16 and 22 characters long.
TEST(SubscriptionIds, ChannelIdsRoundTripAndOtherIdsHaveNoChannel) {
  const base::Uuid channel = base::Uuid::parse(kUuid).value();
  EXPECT_EQ(channel_sub_id(channel), std::string("ch-") + kUuid);
  EXPECT_EQ(channel_sub_id(channel).size(), 39u);
  EXPECT_EQ(kMembershipSubId.size(), 16u);
  EXPECT_EQ(kObserverControlSubId.size(), 22u);

  // After an exact lowercase "ch-" prefix, any form the UUID parser takes is mapped back:
  // uppercase, compact, braced and "urn:uuid:".
  const std::string upper = "3F2504E0-4F89-41D3-9A0C-0305E82C3301";
  const std::string compact = "3f2504e04f8941d39a0c0305e82c3301";
  for (const std::string& id :
       {"ch-" + std::string(kUuid), "ch-" + upper, "ch-" + compact,
        "ch-{" + std::string(kUuid) + "}", "ch-urn:uuid:" + std::string(kUuid)}) {
    EXPECT_EQ(channel_id_from_sub_id(id), channel) << id;
  }
  // Rejected forms: an empty remainder, an uppercase prefix, a trailing extra character, braces
  // around the compact form, an uppercase URN prefix, the two fixed subscription ids and a string
  // shorter than the prefix.
  for (const std::string& id :
       {std::string("ch-"), std::string("CH-") + kUuid, "ch-" + std::string(kUuid) + "x",
        "ch-{" + compact + "}", "ch-URN:UUID:" + std::string(kUuid),
        std::string(kMembershipSubId), std::string(kObserverControlSubId), std::string("c")}) {
    EXPECT_FALSE(channel_id_from_sub_id(id)) << id;
  }
}

// The tags are scanned in order. An "h" with no value, a capital "H" and the non-UUID "general"
// are skipped. The first valid "h" wins, so the later second UUID is never used.
TEST(ExtractHTagUuid, TakesTheFirstHTagThatIsAUuid) {
  const base::Uuid channel = base::Uuid::parse(kUuid).value();
  EXPECT_EQ(extract_h_tag_uuid(signed_event(
                {nostr::Tag{"h"}, nostr::Tag{"H", kUuid}, nostr::Tag{"h", "general"},
                 nostr::Tag{"h", kUuid}, nostr::Tag{"h", "5b2f0b6e-1d0a-4c59-8a53-3a3a1b2c9e11"}})),
            channel);
  // Only "h" tags count: a UUID in a "p" tag, or no tags at all, yields nothing.
  EXPECT_FALSE(extract_h_tag_uuid(signed_event({nostr::Tag{"p", kUuid}})));
  EXPECT_FALSE(extract_h_tag_uuid(signed_event()));
}

// The hint is read only right after the first exact, case-sensitive "retry in ". Leading zeros are
// allowed ("007" gives 7). The value must fit in uint64, so 2^64 fails. An extra space, a sign or
// no digits gives nothing. A trailing "s" just ends the number.
TEST(RetryHint, DigitsRightAfterTheFirstRetryIn) {
  struct Case {
    std::string text;
    std::optional<std::uint64_t> hint;
  };
  // Each case pairs a relay text with the hint expected from it, or nothing.
  const Case cases[] = {
      {"rate-limited: too many requests, retry in 30s", 30},
      {"rate-limited: retry in 007", 7},
      {"rate-limited: retry in 0", 0},
      {"retry in 18446744073709551615", std::numeric_limits<std::uint64_t>::max()},
      {"retry in 18446744073709551616", std::nullopt},  // 2^64
      {"rate-limited: retry in  5", std::nullopt},
      {"rate-limited: Retry in 5", std::nullopt},
      {"rate-limited: retry in -5", std::nullopt},
      {"rate-limited: retry in", std::nullopt},
      {"rate-limited: retry in s", std::nullopt},
      {"rate-limited: slow down", std::nullopt},
      {"retry in 12, later retry in 99", 12},
      {"retry in x then retry in 9", std::nullopt},  // only the first occurrence counts
  };
  for (const Case& c : cases) EXPECT_EQ(parse_rate_limit_retry_secs(c.text), c.hint) << c.text;
}

// Access-revoked matches only the two exact texts, so a trailing space fails it. The same text
// still counts as an auth error. Rate-limit needs the exact "rate-limited:" prefix.
TEST(RelayTexts, ComparedExactlyAndCaseSensitively) {
  EXPECT_TRUE(is_rate_limit_message("rate-limited: slow down"));
  EXPECT_FALSE(is_rate_limit_message("rate-limited slow down"));
  EXPECT_FALSE(is_rate_limit_message("Rate-limited: slow down"));

  EXPECT_TRUE(is_access_revoked_message("restricted: channel access revoked"));
  EXPECT_TRUE(is_access_revoked_message("restricted: not a channel member"));
  EXPECT_FALSE(is_access_revoked_message("restricted: channel access revoked "));
  EXPECT_TRUE(is_auth_error_message("restricted: channel access revoked "));

  EXPECT_TRUE(is_auth_error_message("auth-required: please authenticate"));
  EXPECT_TRUE(is_auth_error_message("error: bad auth token"));
  EXPECT_TRUE(is_auth_error_message("restricted"));
  EXPECT_FALSE(is_auth_error_message("error: Auth failed"));
  EXPECT_FALSE(is_auth_error_message("error: shutting down"));

  // A rejection is an auth rejection only when the event was not accepted and the text is an auth
  // error. Mentioning "auth" later in a "blocked:" text does not count.
  EXPECT_TRUE(is_auth_rejection(false, "auth-required: x"));
  EXPECT_FALSE(is_auth_rejection(true, "auth-required: x"));
  EXPECT_FALSE(is_auth_rejection(false, "blocked: spam, auth later"));
}

// Frames are compact JSON, and filter keys come out in sorted order: "#h", "#p", "kinds", "since".
TEST(OutboundFrames, CompactWithSortedFilterKeys) {
  const base::Uuid channel = base::Uuid::parse(kUuid).value();
  const nostr::PublicKey agent = nostr::Keys::generate().public_key();
  const std::uint64_t now = 1700000000;

  const std::string plain =
      req_frame(channel_sub_id(channel),
                channel_filter(channel, std::nullopt, std::nullopt, std::nullopt, now));
  EXPECT_EQ(plain, std::string(R"(["REQ","ch-)") + kUuid + R"(",{"#h":[")" + kUuid +
                       R"("],"since":1700000000}])");

  // Kinds keep the order given (9, 7, 40002), not a sorted one. The given since 1000 becomes 995
  // under the since rule, and now is not used.
  const std::string full =
      req_frame(channel_sub_id(channel),
                channel_filter(channel, std::vector<std::uint16_t>{9, 7, 40002}, agent, 1000, now));
  EXPECT_EQ(full, std::string(R"(["REQ","ch-)") + kUuid + R"(",{"#h":[")" + kUuid +
                      R"("],"#p":[")" + agent.to_hex() + R"("],"kinds":[9,7,40002],"since":995}])");

  // The membership filter asks for kinds 44100 and 44101. The observer-control filter asks for
  // kind 24200. Both use the agent's "#p".
  EXPECT_EQ(req_frame(kMembershipSubId, membership_filter(agent, std::nullopt, now)),
            R"(["REQ","membership-notif",{"#p":[")" + agent.to_hex() +
                R"("],"kinds":[44100,44101],"since":1700000000}])");
  EXPECT_EQ(req_frame(kObserverControlSubId, observer_control_filter(agent, now)),
            R"(["REQ","agent-observer-control",{"#p":[")" + agent.to_hex() +
                R"("],"kinds":[24200],"since":1700000000}])");

  EXPECT_EQ(close_frame("ch-x"), R"(["CLOSE","ch-x"])");
  const nostr::Event event = signed_event({nostr::Tag{"h", kUuid}});
  EXPECT_EQ(event_frame(event), "[\"EVENT\"," + event.as_json() + "]");
  // The AUTH frame embeds the signed event with its keys sorted: content, created_at, id, kind,
  // pubkey, sig, tags.
  EXPECT_EQ(auth_frame(event), R"(["AUTH",{"content":"hello","created_at":1700000000,"id":")" +
                                   event.id.to_hex() + R"(","kind":9,"pubkey":")" +
                                   event.pubkey.to_hex() + R"(","sig":")" + event.sig.to_hex() +
                                   R"(","tags":[["h",")" + kUuid + R"("]]}])");
}

// A given since is moved back 5 seconds and floored at 0. So 6 gives 1, while 5, 4 and 0 give 0,
// and uint64 max gives max - 5. Only an absent since takes the now argument.
TEST(OutboundFrames, SinceRule) {
  EXPECT_EQ(req_since(std::nullopt, 1234), 1234u);
  EXPECT_EQ(req_since(5, 1234), 0u);
  EXPECT_EQ(req_since(4, 1234), 0u);
  EXPECT_EQ(req_since(0, 1234), 0u);
  EXPECT_EQ(req_since(6, 1234), 1u);
  EXPECT_EQ(req_since(std::numeric_limits<std::uint64_t>::max(), 1),
            std::numeric_limits<std::uint64_t>::max() - 5);
  // Without a given since, the clock decides.
  const std::uint64_t before = now_unix_seconds();
  // Reading the clock before and after building the filter brackets the since it picked.
  const std::uint64_t since =
      *membership_filter(nostr::Keys::generate().public_key(), std::nullopt).since;
  EXPECT_GE(since, before);
  EXPECT_LE(since, now_unix_seconds());
}

// Each variant has a fixed prefix. The websocket variant nests the inner error's own text, and
// auth_failed keeps ": " even with an empty detail.
TEST(RelayErrorText, EveryVariantRendersItsFixedText) {
  struct Case {
    RelayError error;
    const char* text;
  };
  const Case cases[] = {
      {RelayError::websocket(
           ws_client::Error::io(std::make_error_code(std::errc::connection_reset), "reset")),
       "WebSocket error: I/O error: reset"},
      {RelayError::json("expected value"), "JSON error: expected value"},
      {RelayError::auth_failed(""), "Auth failed: "},
      {RelayError::no_auth_challenge(), "No auth challenge received"},
      {RelayError::connection_closed(), "Connection closed"},
      {RelayError::timeout(), "Timeout"},
      {RelayError::http("failed to build HTTP client: no store"),
       "HTTP error: failed to build HTTP client: no store"},
      {RelayError::unexpected_message("[]"), "Unexpected message: []"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.error.to_string(), c.text);
}

}  // namespace
}  // namespace tavrel::relay
