/*
 * Covers sealing of observer payloads and the agent turn metric record. encrypt_observer_payload
 * writes any JSON value as compact text and seals it with NIP-44 for a recipient key.
 * decrypt_observer_payload takes a signed event and first checks that its content length is
 * plausible. It then opens the content with the reader's secret and the event's author as the
 * other side, and parses the plaintext. Errors are typed as NIP-44 or JSON, and their text must
 * never echo decrypted content. The metric tests pin which fields print as null and which are
 * omitted, and check that costs are validated before sealing.
 */
#include "core/observer.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "core/agent_turn_metric.hpp"
#include "nostr/nip44.hpp"

namespace tavrel::core {
namespace {

using observer::ObserverPayloadError;

struct Pair {
  nostr::Keys agent = nostr::Keys::generate();
  nostr::Keys owner = nostr::Keys::generate();

  // An event authored by `author` carrying `content`.
  static nostr::Event event_from(const nostr::Keys& author, std::string content) {
    // Signs a minimal template so that only the author and content vary between cases.
    return nostr::sign_event(nostr::EventTemplate{24200, std::move(content), {}, 1}, author)
        .value();
  }
};

TEST(ObserverPayload, ContentLengthBounds) {
  // Accepted content lengths run from 132 to 87472 inclusive. One byte outside on either side is
  // refused.
  for (std::size_t n : {131u, 87473u})
    EXPECT_FALSE(observer::content_looks_like_nip44(std::string(n, 'A')));
  for (std::size_t n : {132u, 87472u})
    EXPECT_TRUE(observer::content_looks_like_nip44(std::string(n, 'A')));

  // Out-of-bounds content is refused before any decryption, with its length.
  const Pair p;
  for (std::size_t n : {131u, 87473u}) {
    auto out =
        observer::decrypt_observer_payload(p.agent, Pair::event_from(p.owner, std::string(n, 'A')));
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().to_string(), "invalid NIP-44 ciphertext length: " + std::to_string(n));
  }
}

TEST(ObserverPayload, SealsForTheRecipientAndOpensAnyJsonValue) {
  const Pair p;
  // An object, an array, a string and a number all round-trip, so the payload need not be an
  // object.
  for (const nlohmann::json& value :
       {nlohmann::json{{"type", "turn"}, {"n", 1}}, nlohmann::json::array({1, "x"}),
        nlohmann::json("text"), nlohmann::json(42)}) {
    auto sealed = observer::encrypt_observer_payload(p.agent, p.owner.public_key(), value);
    ASSERT_TRUE(sealed) << sealed.error().to_string();
    // The owner answers with the same sealing in the other direction.
    auto opened = observer::decrypt_observer_payload(p.owner, Pair::event_from(p.agent, *sealed));
    ASSERT_TRUE(opened) << opened.error().to_string();
    EXPECT_EQ(*opened, value);
  }
  // Declared field order is kept in the sealed text.
  nlohmann::ordered_json ordered;
  ordered["z"] = 1;
  ordered["a"] = 2;
  auto sealed = observer::encrypt_observer_payload(p.agent, p.owner.public_key(), ordered).value();
  auto key = nostr::nip44::get_conversation_key(p.owner.secret_key(), p.agent.public_key()).value();
  EXPECT_EQ(nostr::nip44::decrypt_to_string(key, sealed)->expose(), "{\"z\":1,\"a\":2}");
}

TEST(ObserverPayload, PlaintextLimitIsExact) {
  const Pair p;
  // "\"" + n chars + "\"" : a JSON string whose compact text is n + 2 bytes.
  const nlohmann::json at_limit = std::string(observer::kMaxPlaintextBytes - 2, 'x');
  EXPECT_TRUE(observer::encrypt_observer_payload(p.agent, p.owner.public_key(), at_limit));
  const nlohmann::json over = std::string(observer::kMaxPlaintextBytes - 1, 'x');
  auto out = observer::encrypt_observer_payload(p.agent, p.owner.public_key(), over);
  ASSERT_FALSE(out);
  // The over case holds 65534 characters plus two quotes, giving 65536 bytes, one past the limit.
  EXPECT_EQ(out.error().to_string(), "observer plaintext exceeds 65535 bytes (got 65536)");
}

TEST(ObserverPayload, OpeningFailures) {
  const Pair p;
  const nostr::Keys stranger = nostr::Keys::generate();
  const std::string sealed =
      observer::encrypt_observer_payload(p.agent, p.owner.public_key(), nlohmann::json{{"a", 1}})
          .value();
  // Sealed for the owner, opened by someone else; or claimed by another author.
  auto wrong_recipient =
      observer::decrypt_observer_payload(stranger, Pair::event_from(p.agent, sealed));
  ASSERT_FALSE(wrong_recipient);
  EXPECT_EQ(wrong_recipient.error().to_string().rfind("NIP-44 error: ", 0), 0u);
  auto wrong_author =
      observer::decrypt_observer_payload(p.owner, Pair::event_from(stranger, sealed));
  ASSERT_FALSE(wrong_author);
  EXPECT_TRUE(std::holds_alternative<ObserverPayloadError::Nip44>(wrong_author.error().value));

  auto key = nostr::nip44::get_conversation_key(p.agent.secret_key(), p.owner.public_key()).value();
  auto not_json = observer::decrypt_observer_payload(
      p.owner, Pair::event_from(p.agent, nostr::nip44::encrypt(key, "{not json").value()));
  ASSERT_FALSE(not_json);
  EXPECT_EQ(not_json.error().to_string().rfind("JSON error: ", 0), 0u);

  // The reader's complaint names where and why, never the opened text itself.
  struct Case {
    std::string plaintext;
    std::string ending;  // how the error text ends
  };
  // Each plaintext contains the marker "s3cr3t". The error must end with the reader's reason but
  // never include the marker.
  const std::vector<Case> excerpt_cases = {
      {"{\"token\":\"s3cr3t-value", "invalid string: missing closing quote"},
      {"s3cr3t", "invalid literal"},
      {"{\"a\":s3cr3t}", "invalid literal"},
      {"{s3cr3t:1}", "invalid literal; expected string literal"},
  };
  for (const auto& c : excerpt_cases) {
    auto out = observer::decrypt_observer_payload(
        p.owner, Pair::event_from(p.agent, nostr::nip44::encrypt(key, c.plaintext).value()));
    ASSERT_FALSE(out) << c.plaintext;
    const std::string text = out.error().to_string();
    EXPECT_TRUE(std::holds_alternative<ObserverPayloadError::Json>(out.error().value)) << text;
    EXPECT_EQ(text.find("s3cr3t"), std::string::npos) << text;
    EXPECT_TRUE(text.ends_with(c.ending)) << text;
  }

  auto not_utf8 = observer::decrypt_observer_payload(
      p.owner, Pair::event_from(p.agent, nostr::nip44::encrypt(key, "\"\xff\"").value()));
  ASSERT_FALSE(not_utf8);
  // Invalid UTF-8 inside the decrypted text fails during decryption to a string, before any JSON
  // parse, so it reports as a NIP-44 error.
  EXPECT_EQ(not_utf8.error().to_string(), "NIP-44 error: Error while encoding to UTF-8");

  // A record that cannot be written as JSON (invalid UTF-8 in a string) fails before sealing.
  auto bad_record =
      observer::encrypt_observer_payload(p.agent, p.owner.public_key(), nlohmann::json("\xff"));
  ASSERT_FALSE(bad_record);
  EXPECT_EQ(bad_record.error().to_string().rfind("JSON error: ", 0), 0u);
}

using agent_turn_metric::AgentTurnMetricPayload;
using agent_turn_metric::StopReason;
using agent_turn_metric::TokenCounts;
using agent_turn_metric::TurnTiming;

TEST(AgentTurnMetric, JsonNullVersusOmittedMembers) {
  // Only the two required fields are set. Every other core field prints as JSON null,
  // deltaReliable defaults to false, and an absent timing is omitted entirely.
  AgentTurnMetricPayload m;
  m.harness = "tavrel-acp";
  m.timestamp = "2026-01-01T00:00:00+00:00";
  EXPECT_EQ(agent_turn_metric::to_json(m).dump(),
            "{\"harness\":\"tavrel-acp\",\"model\":null,\"channelId\":null,\"sessionId\":null,"
            "\"turnId\":null,\"turnSeq\":null,\"timestamp\":\"2026-01-01T00:00:00+00:00\","
            "\"turn\":null,\"cumulative\":null,\"deltaReliable\":false,\"stopReason\":null}");

  m.model = "m";
  m.turn_seq = 3;
  // The four main counts print even when absent (as null). The two cache counts appear only when
  // set, as the expected cumulative text shows.
  m.turn = TokenCounts{10, std::nullopt, 30, 0.25, std::nullopt, std::nullopt};
  m.cumulative = TokenCounts{std::nullopt, std::nullopt, std::nullopt, std::nullopt, 5, 6};
  m.delta_reliable = true;
  m.stop_reason = StopReason::kMaxTurnRequests;
  // Timing that is present but empty prints as {} rather than being dropped.
  m.timing = TurnTiming{};
  const auto j = agent_turn_metric::to_json(m);
  EXPECT_EQ(j["turn"].dump(),
            "{\"inputTokens\":10,\"outputTokens\":null,\"totalTokens\":30,\"costUsd\":0.25}");
  EXPECT_EQ(j["cumulative"].dump(),
            "{\"inputTokens\":null,\"outputTokens\":null,\"totalTokens\":null,\"costUsd\":null,"
            "\"cacheReadTokens\":5,\"cacheWriteTokens\":6}");
  EXPECT_EQ(j["timing"].dump(), "{}");
  EXPECT_EQ(j["stopReason"], "max_turn_requests");

  TurnTiming full{"route", 1, "brief", 2, 3, 4, 5};
  EXPECT_EQ(agent_turn_metric::to_json(full).dump(),
            "{\"semanticRoute\":\"route\",\"semanticRouteMs\":1,\"brief\":\"brief\",\"briefMs\":2,"
            "\"briefBytes\":3,\"agentStartMs\":4,\"totalMs\":5}");

  const std::vector<std::pair<StopReason, const char*>> reasons = {
      {StopReason::kEndTurn, "end_turn"},
      {StopReason::kMaxTokens, "max_tokens"},
      {StopReason::kMaxTurnRequests, "max_turn_requests"},
      {StopReason::kCancelled, "cancelled"},
      {StopReason::kError, "error"},
      {StopReason::kUnknown, "unknown"}};
  for (const auto& [reason, text] : reasons) {
    EXPECT_STREQ(agent_turn_metric::stop_reason_text(reason), text);
  }
}

TEST(AgentTurnMetric, CostValidation) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    std::optional<double> turn_cost;
    std::optional<double> cumulative_cost;
    std::string error;  // empty: valid
  };
  // Negative zero counts as non-negative. The number in the message prints without a trailing
  // ".0", and inf, -inf and NaN print by name. When both costs are bad the turn cost is reported
  // first.
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, ""},
      {0.0, 12.5, ""},
      {-0.0, -0.0, ""},
      {-1.5, std::nullopt,
       "invalid payload field: turn.costUsd must be finite and non-negative (got -1.5)"},
      {-1.0, std::nullopt,
       "invalid payload field: turn.costUsd must be finite and non-negative (got -1)"},
      {inf, std::nullopt,
       "invalid payload field: turn.costUsd must be finite and non-negative (got inf)"},
      {nan, std::nullopt,
       "invalid payload field: turn.costUsd must be finite and non-negative (got NaN)"},
      {std::nullopt, -2.0,
       "invalid payload field: cumulative.costUsd must be finite and non-negative (got -2)"},
      {-inf, -2.0,
       "invalid payload field: turn.costUsd must be finite and non-negative (got -inf)"},
  };
  const nostr::Keys agent = nostr::Keys::generate();
  const nostr::Keys owner = nostr::Keys::generate();
  for (const auto& c : cases) {
    AgentTurnMetricPayload m;
    m.harness = "h";
    m.timestamp = "t";
    if (c.turn_cost) m.turn = TokenCounts{.cost_usd = c.turn_cost};
    if (c.cumulative_cost) m.cumulative = TokenCounts{.cost_usd = c.cumulative_cost};
    auto sealed = agent_turn_metric::encrypt_agent_turn_metric(agent, owner.public_key(), m);
    if (c.error.empty()) {
      ASSERT_TRUE(sealed) << sealed.error().to_string();
      auto opened = observer::decrypt_observer_payload(
          owner, nostr::sign_event(nostr::EventTemplate{44200, *sealed, {}, 1}, agent).value());
      ASSERT_TRUE(opened);
      EXPECT_EQ((*opened)["harness"], "h");
    } else {
      ASSERT_FALSE(sealed);
      EXPECT_EQ(sealed.error().to_string(), c.error);
    }
  }
  // Large and tiny magnitudes print as plain decimals without exponent notation.
  EXPECT_EQ(agent_turn_metric::decimal_text(-1e21), "-1000000000000000000000");
  EXPECT_EQ(agent_turn_metric::decimal_text(-1e-7), "-0.0000001");
}

}  // namespace
}  // namespace tavrel::core
