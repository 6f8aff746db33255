// Token and cost bookkeeping of an agent client's sessions. Agents report running totals per
// session; the tracker keeps, per session, the totals at the end of its last turn, so that the
// usage of one prompt turn (its number in the session, the tokens and cost it added) can be
// worked out. Each agent client owns one tracker for its whole life; plain values, no locking.
//
// The only source of usage is Goose's notification "_goose/unstable/session/update" with the
// update kind "usage_update"; `decode_goose_session_update` reads its "params". A turn is framed
// by `begin_turn` (just before the prompt is sent) and `take` (once the turn has ended); every
// matching report in between replaces the turn's pending usage, measured against the session's
// snapshot from the end of its previous turn. Reports while no turn runs refresh that snapshot.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <variant>

#include "base/expected.hpp"

namespace tavrel::usage {

// A session's counters at the end of its last turn (or at its last report outside a turn).
struct UsageSnapshot {
  std::uint64_t turn = 0;  // the session's last finished turn; 0 when first seen outside a turn
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  std::optional<std::uint64_t> total_tokens;
  std::optional<double> cost;
  std::optional<std::uint64_t> cached_input_tokens;
};

// The usage of one prompt turn: the session totals at its end and what the turn added.
struct TurnUsage {
  std::string session_id;
  std::optional<std::string> model;
  std::uint64_t turn = 0;  // 1 for a session without a snapshot, else the snapshot's turn + 1
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  std::optional<std::uint64_t> total_tokens;
  std::optional<double> cost;
  std::optional<std::uint64_t> cached_input_tokens;
  std::optional<std::uint64_t> input_tokens_delta;
  std::optional<std::uint64_t> output_tokens_delta;
  std::optional<double> cost_delta;
  std::optional<std::uint64_t> total_tokens_delta;
  std::optional<std::uint64_t> cached_input_tokens_delta;
  bool delta_reliable = false;  // both token deltas are known
};

// The "update" object of kind "usage_update": the session's running totals.
struct UsageUpdatePayload {
  std::uint64_t used = 0;           // validated, not used
  std::uint64_t context_limit = 0;  // validated, not used
  std::uint64_t accumulated_input_tokens = 0;
  std::uint64_t accumulated_output_tokens = 0;
  std::optional<std::uint64_t> accumulated_cached_input_tokens;
  std::optional<double> accumulated_cost;
  std::optional<std::uint64_t> accumulated_total_tokens;
  std::optional<std::string> model;
};

// Any other "sessionUpdate" kind: accepted and ignored.
struct OtherUpdate {};

using GooseSessionUpdateVariant = std::variant<UsageUpdatePayload, OtherUpdate>;

struct GooseSessionUpdateNotification {
  std::string session_id;
  GooseSessionUpdateVariant update;
};

// Reads the "params" of a Goose session-update notification. Fails with a reader's message
// ("missing field `sessionId`", "invalid type: null, expected u64", ...) when a required member
// is missing or a member has the wrong type; unknown members are ignored.
expected<GooseSessionUpdateNotification, std::string> decode_goose_session_update(
    const nlohmann::json& params);

class UsageTracker {
 public:
  // Starts a turn of `session_id`, dropping any pending usage.
  void begin_turn(const std::string& session_id);
  // Applies one usage report of `session_id`.
  void record(const std::string& session_id, const UsageUpdatePayload& payload);
  // Ends the turn: its pending usage (none when no matching report came) becomes the session's
  // snapshot and is returned.
  std::optional<TurnUsage> take();

  std::optional<std::string> turn_session;         // the session of the turn in progress
  std::optional<TurnUsage> pending;                // that turn's usage from its latest report
  std::map<std::string, UsageSnapshot> snapshots;  // one per session seen; never removed
};

}  // namespace tavrel::usage
