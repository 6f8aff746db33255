/*
 * Tests the usage tracker, which turns a session's cumulative usage reports into per-turn figures,
 * and the decoder for the session-update notifications that carry those reports. A turn is driven
 * as begin_turn for a session, any number of record calls, then take. The tracker keeps one
 * snapshot per session holding the last totals and turn number, and each taken turn's deltas are
 * measured against that snapshot. The decoding test fixes which JSON shapes are accepted and the
 * exact error text for each rejected member.
 */
#include "usage.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace tavrel::usage {
namespace {

using nlohmann::json;

// Only input and output are required; cost, total and cached stay absent unless passed, which lets
// the delta cases leave a figure unknown on either side.
UsageUpdatePayload totals(std::uint64_t input, std::uint64_t output,
                          std::optional<double> cost = std::nullopt,
                          std::optional<std::uint64_t> total = std::nullopt,
                          std::optional<std::uint64_t> cached = std::nullopt) {
  UsageUpdatePayload p;
  p.accumulated_input_tokens = input;
  p.accumulated_output_tokens = output;
  p.accumulated_cost = cost;
  p.accumulated_total_tokens = total;
  p.accumulated_cached_input_tokens = cached;
  return p;
}

// One turn of `session` that receives the given reports.
std::optional<TurnUsage> turn(UsageTracker& tracker, const std::string& session,
                              std::initializer_list<UsageUpdatePayload> reports) {
  // Runs the begin_turn, record, take order the tracker expects; the result is empty when no
  // report for the session arrived during the turn.
  tracker.begin_turn(session);
  for (const auto& r : reports) tracker.record(session, r);
  return tracker.take();
}

TEST(UsageTracker, TurnsAreNumberedAndMeasuredFromThePreviousTurnsTotals) {
  UsageTracker tracker;
  // Turn 1 has no earlier totals to subtract from, so every delta is absent and delta_reliable is
  // false.
  auto first = turn(tracker, "a", {totals(100, 10, 0.5, 110, 5)});
  ASSERT_TRUE(first);
  EXPECT_EQ(first->turn, 1u);
  EXPECT_FALSE(first->input_tokens_delta || first->output_tokens_delta || first->cost_delta ||
               first->total_tokens_delta || first->cached_input_tokens_delta);
  EXPECT_FALSE(first->delta_reliable);

  // Two reports in one turn: the later one alone counts, measured against turn 1's totals.
  auto second = turn(tracker, "a", {totals(120, 15, 0.6, 135, 6), totals(150, 20, 0.75, 170, 9)});
  ASSERT_TRUE(second);
  // From turn 1's 100 input, 10 output, 0.5 cost, 110 total and 5 cached, the later report gives
  // 150-100=50, 20-10=10, 0.75-0.5=0.25, 170-110=60 and 9-5=4; the earlier 120 is replaced, not
  // summed.
  EXPECT_EQ(second->turn, 2u);
  EXPECT_EQ(second->input_tokens, 150u);
  EXPECT_EQ(second->input_tokens_delta, 50u);
  EXPECT_EQ(second->output_tokens_delta, 10u);
  EXPECT_DOUBLE_EQ(second->cost_delta.value(), 0.25);
  EXPECT_EQ(second->total_tokens_delta, 60u);
  EXPECT_EQ(second->cached_input_tokens_delta, 4u);
  EXPECT_TRUE(second->delta_reliable);

  // A turn without a report returns none and leaves the numbering where it was.
  EXPECT_FALSE(turn(tracker, "a", {}));
  // The report-less turn left the count at 2, so this turn is numbered 3.
  EXPECT_EQ(turn(tracker, "a", {totals(150, 20)})->turn, 3u);
}

TEST(UsageTracker, DeltaRules) {
  struct Case {
    const char* name;
    UsageUpdatePayload before, after;
    std::optional<std::uint64_t> input, output, total, cached;
    std::optional<double> cost;
  };
  // Input falling from 100 to 90 withholds the input, output, cached and cost deltas, yet total
  // still gives 120-110=10. A falling cost withholds every delta, even input's rise of 20. An
  // unknown cost on either side leaves only the cost delta out, and a figure unknown before gives
  // no delta for that figure.
  const Case cases[] = {
      {"input went down", totals(100, 10, 1.0, 110, 50), totals(90, 20, 2.0, 120, 40), std::nullopt,
       std::nullopt, 10, std::nullopt, std::nullopt},
      {"cost went down", totals(100, 10, 1.0), totals(120, 20, 0.5), std::nullopt, std::nullopt,
       std::nullopt, std::nullopt, std::nullopt},
      {"cost unknown now", totals(100, 10, 1.0), totals(120, 20), 20, 10, std::nullopt,
       std::nullopt, std::nullopt},
      {"cost unknown before", totals(100, 10), totals(120, 20, 1.0), 20, 10, std::nullopt,
       std::nullopt, std::nullopt},
      {"totals unknown before", totals(100, 10, 1.0), totals(120, 20, 1.5, 140, 3), 20, 10,
       std::nullopt, std::nullopt, 0.5},
  };
  for (const auto& c : cases) {
    UsageTracker tracker;
    turn(tracker, "s", {c.before});
    auto usage = turn(tracker, "s", {c.after});
    ASSERT_TRUE(usage) << c.name;
    EXPECT_EQ(usage->input_tokens_delta, c.input) << c.name;
    EXPECT_EQ(usage->output_tokens_delta, c.output) << c.name;
    EXPECT_EQ(usage->total_tokens_delta, c.total) << c.name;
    EXPECT_EQ(usage->cached_input_tokens_delta, c.cached) << c.name;
    EXPECT_EQ(usage->cost_delta, c.cost) << c.name;
    // In every case here, delta_reliable follows whether the input delta was given.
    EXPECT_EQ(usage->delta_reliable, c.input.has_value()) << c.name;
  }
}

TEST(UsageTracker, ReportsOutsideTheTurnsSession) {
  UsageTracker tracker;
  turn(tracker, "b", {totals(10, 1)});

  // Another session's report during a turn changes nothing, not even its snapshot.
  tracker.begin_turn("a");
  tracker.record("b", totals(500, 50));
  tracker.record("a", totals(7, 7));
  EXPECT_EQ(tracker.take()->session_id, "a");
  EXPECT_EQ(tracker.snapshots.at("b").input_tokens, 10u);

  // Between turns a report refreshes the snapshot and keeps its turn number; a session first
  // seen that way starts its turns at 1.
  tracker.record("b", totals(40, 4));
  tracker.record("c", totals(5, 5));
  EXPECT_EQ(tracker.snapshots.at("b").turn, 1u);
  EXPECT_EQ(tracker.snapshots.at("c").turn, 0u);
  auto b = turn(tracker, "b", {totals(45, 6)});
  EXPECT_EQ(b->turn, 2u);
  // b's turn is measured from the refreshed 40, not from turn 1's 10, so 45 gives a delta of 5.
  EXPECT_EQ(b->input_tokens_delta, 5u);
  EXPECT_EQ(turn(tracker, "c", {totals(6, 6)})->turn, 1u);

  // begin_turn during a turn starts over: the earlier pending usage is lost.
  tracker.begin_turn("a");
  tracker.record("a", totals(100, 100));
  tracker.begin_turn("a");
  EXPECT_FALSE(tracker.take());
}

TEST(GooseUsageNotification, Decoding) {
  // An explicit null for the cached count reads as absent, an integer cost is read as a double,
  // and the unrecognised member is ignored.
  const json good = {{"sessionId", "s"},
                     {"update",
                      {{"sessionUpdate", "usage_update"},
                       {"used", 1},
                       {"contextLimit", 2},
                       {"accumulatedInputTokens", 3},
                       {"accumulatedOutputTokens", 4},
                       {"accumulatedCachedInputTokens", nullptr},
                       {"accumulatedCost", 1},
                       {"model", "m"},
                       {"unknown", true}}}};
  auto decoded = decode_goose_session_update(good);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->session_id, "s");
  const auto& payload = std::get<UsageUpdatePayload>(decoded->update);
  EXPECT_EQ(payload.accumulated_input_tokens, 3u);
  EXPECT_FALSE(payload.accumulated_cached_input_tokens);
  EXPECT_EQ(payload.accumulated_cost, 1.0);
  EXPECT_EQ(payload.model, "m");

  // Kinds other than "usage_update" (case included) are accepted and ignored.
  for (const char* kind : {"Usage_Update", "other"}) {
    json other = {{"sessionId", "s"}, {"update", {{"sessionUpdate", kind}}}};
    auto ignored = decode_goose_session_update(other);
    ASSERT_TRUE(ignored) << kind;
    EXPECT_TRUE(std::holds_alternative<OtherUpdate>(ignored->update));
  }

  struct Bad {
    const char* member;
    json value;  // null: the member is removed
    const char* error;
  };
  const Bad bad[] = {
      {"used", json(nullptr), "invalid type: null, expected u64"},
      {"accumulatedInputTokens", json(), "missing field `accumulatedInputTokens`"},
      {"accumulatedOutputTokens", -1, "invalid value: integer `-1`, expected u64"},
      {"accumulatedTotalTokens", 1.5, "invalid type: floating point `1.5`, expected u64"},
      {"accumulatedCost", "1", "invalid type: string \"1\", expected f64"},
      {"sessionUpdate", json(), "missing field `sessionUpdate`"},
  };
  for (const auto& b : bad) {
    json params = good;
    // Null means removal for every member except used, where the null stays in place; that is why
    // used gets a type error rather than a missing-field one.
    if (b.value.is_null() && std::string(b.member) != "used") {
      params["update"].erase(b.member);
    } else {
      params["update"][b.member] = b.value;
    }
    auto decoded_bad = decode_goose_session_update(params);
    ASSERT_FALSE(decoded_bad) << b.member;
    EXPECT_EQ(decoded_bad.error(), b.error);
  }
  // A missing sessionId at the top level is reported the same way as a missing member inside
  // update.
  EXPECT_EQ(decode_goose_session_update(json{{"update", good["update"]}}).error(),
            "missing field `sessionId`");
}

}  // namespace
}  // namespace tavrel::usage
